// Exhausted memory in the creation paths: every allocation is made to fail
// in turn; the host must see code 2 and nothing may be half-registered or
// leaked (AddressSanitizer checks the leaks at exit).
#include <new>

#include "ControlGroups.h"
#include "allocationProbe.h"
#include "hostRuntime.h"
#include "platformSeams.h"
#include "testSupport.h"

using testsupport::FailingAllocation;

namespace {
const char kClock[] = "a name long enough to need its own heap block";
}  // namespace

// A source or trigger is registered with its cleanup or not at all; only a
// clock whose cleanup was refused stays, for the program to delete.
TEST(OutOfMemory, FailedCreationRegistersNothingHalfway)
{
    const struct {
        const char* name;
        bool cleanup, staysWithoutCleanup;
        void (*create)(ErrorCluster*);  // a trigger's status lands in the record's code
    } cases[] = {
        {kClock, false, false,
         [](ErrorCluster* e) { TSrcNewTickTimer__DRAVICON_pxalarms(kClock, nullptr, e); }},
        {kClock, true, true,
         [](ErrorCluster* e) { TSrcNewTSCPX__DRAVICON_pxalarms(const_cast<char*>(kClock), nullptr, 1, e); }},
        {"___SwTrigTSrc_9", true, false,
         [](ErrorCluster* e) { CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(9, &e->code); }},
    };
    for (const auto& c : cases) {
        auto refs = [&] { return pxalarms::g_timingSourceManager->referenceCount(c.name); };
        int32_t code = -1;
        for (long n = 0; n < 50 && code != 0; ++n) {
            testsupport::HostError error;
            {
                FailingAllocation failing(n);
                c.create(error.get());
            }
            code = error.cluster.code;
            SCOPED_TRACE(std::string(c.name) + (c.cleanup ? ", cleanup" : "") + ", allocation " + std::to_string(n));
            EXPECT_TRUE(code == 0 || code == 2) << code;
            EXPECT_EQ(error.cluster.source, nullptr) << "no text on exhausted memory";
            EXPECT_EQ(hostsub::pendingCleanupProcs(), c.cleanup && code == 0 ? 1 : 0);
            if (!c.staysWithoutCleanup) {
                EXPECT_EQ(refs(), code == 0 ? 1u : 0u) << "half-registered";
            }
            hostsub::runCleanupProcs();
            TSrcRef ref{0, 0, 0};
            if (refs() == 1)
                TSrcDeleteName__DRAVICON_pxalarms(c.name, &ref, nullptr);
            EXPECT_EQ(refs(), 0u);
        }
        EXPECT_EQ(code, 0) << c.name;
    }
}

// The control-group module has a C interface and the pool mask an exported
// one with no report: exhausted memory must come back as a failure code, and
// must not leave the subsystem list or mount table open.
TEST(OutOfMemory, ControlGroupsAnswerWithFailureCodes)
{
    testsupport::TempTree tree;
    tree.write("/proc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpuset\t3\t4\t1\n");
    tree.write("/proc/mounts", "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n");
    tree.write("/dev/cgroup/cpuset/tasks", "");
    tree.write("/dev/cgroup/cpuset/Plexavo_tl_set/cpus", "0\n");
    pxalarms::testing::setRootPrefix(tree.root());

    const auto descriptors = testsupport::openDescriptors();
    void* handle = nullptr;
    for (long n = 0; n < 50 && handle == nullptr; ++n) {
        int status = -1;
        {
            FailingAllocation failing(n);
            handle = CGroupsOpen(&status);
        }
        EXPECT_EQ(status, handle != nullptr ? kCGroupsOK : kCGroupsFailed) << "allocation " << n;
        EXPECT_EQ(testsupport::openDescriptors(), descriptors) << "a list left open after allocation " << n;
    }
    ASSERT_NE(handle, nullptr);
    CGroupsClose(handle);
    {
        testsupport::ReloadedLibrary library(tree.root());
        CGroupsSetNumCPUsForTesting(4);
        for (long n = 0; n < 10; ++n) {
            FailingAllocation failing(n);
            EXPECT_NO_THROW(SetPoolAffinityMask__DRAVICON_pxalarms(0x12345403, 6)) << "allocation " << n;
        }
        CGroupsSetNumCPUsForTesting(0);
    }
    EXPECT_EQ(tree.read("/dev/cgroup/cpuset/Plexavo_tl_set/cpus"), "1,2,");
    pxalarms::testing::setRootPrefix("");
}

// The thread's list node is the mapper's only allocation: when it fails the
// slot must not be left occupied with nobody in it.
TEST(OutOfMemory, FailedRegistrationLeavesNoEmptyOccupiedSlot)
{
    pxalarms::PriorityMapper mapper;
    {
        FailingAllocation failing(0);
        EXPECT_THROW(mapper.setThreadPriority(100, true, -1), std::bad_alloc);
    }
    mapper.inspect([](const pxalarms::tPrioSlot(&slots)[pxalarms::kNumPrioSlots]) {
        for (const auto& slot : slots)
            EXPECT_TRUE(slot.tlPrio == -1 && slot.threads.empty());
    });
}

// Exhausted memory while the library loads must not throw out of the loader
// (the host would terminate in dlopen): the library answers every call with
// code 2 instead, and the next load that finds memory works.  Switching
// tracing on needs no memory at all.
TEST(OutOfMemory, FailedLoadAnswersEveryCallAndTracingNeverThrows)
{
    testsupport::TempTree tree;
    tree.write("/sys/kernel/debug/tracing/trace_dr_ptk_marker", "");
    testsupport::ReloadedLibrary library(tree.root());  // loads afresh at the end
    auto reload = [&](long failAt) {
        pxalarms::unloadProcessObjects();
        pxalarms::testing::setRootPrefix(tree.root());
        FailingAllocation failing(failAt);
        pxalarms::loadProcessObjects();
    };
    const long allocations = testsupport::allocationsDuring([&] { reload(-1); });
    int failedLoads = 0;
    for (long n = 0; n < allocations; ++n) {
        reload(n);
        if (pxalarms::processObjectsLoaded())
            continue;  // that allocation had a fallback
        ++failedLoads;
        testsupport::HostError error;
        AlarmRef ref{0, 0, 7};
        AlarmNew__DRAVICON_pxalarms("loop", 0, &ref, error.get());
        EXPECT_EQ(error.cluster.code, 2) << "allocation " << n;
        EXPECT_EQ(ref.ticket, 7);
        SetLogMode__DRAVICON_pxalarms(2);
        SetPoolAffinityMask__DRAVICON_pxalarms(0x12345403, 1);
    }
    EXPECT_GT(failedLoads, 0);
    reload(-1);
    {
        FailingAllocation failing(0);
        SetLogMode__DRAVICON_pxalarms(2);
    }
    EXPECT_TRUE(pxalarms::g_traceMarker->isOn());
    SetLogMode__DRAVICON_pxalarms(0);
}
