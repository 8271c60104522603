// Configuration applicators and processor assignment: real affinity on this
// machine's processors, the CPU-set moves that go with it (on a temporary
// control-group tree), and the steady state that must not reach the system.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "configApplicators.h"
#include "priorityMapper.h"
#include "processObjects.h"
#include "schedExceptions.h"
#include "testSupport.h"
#include "threadRunner.h"

using namespace pxalarms;
using testsupport::ThreadRunner;

namespace {

const char kRootTasks[] = "/dev/cgroup/cpuset/tasks";
const char kTimedLoopTasks[] = "/dev/cgroup/cpuset/Plexavo_tl_set/tasks";

std::vector<int> allowedProcessors(pthread_t thread)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (pthread_getaffinity_np(thread, sizeof set, &set) == 0)
        for (int k = 0; k < CPU_SETSIZE; ++k)
            if (CPU_ISSET(k, &set))
                processors.push_back(k);
    return processors;
}

void pinFromOutside(pthread_t thread, int processor)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    ASSERT_EQ(pthread_setaffinity_np(thread, sizeof set, &set), 0);
}

// A thread of its own on a library loaded over a temporary control-group
// tree, so every CPU-set move can be read back.
class ProcessorAssignmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        online = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
        for (int k = 0; k < online; ++k)
            everyProcessor.push_back(k);
        if (online < 2 || allowedProcessors(pthread_self()) != everyProcessor)
            GTEST_SKIP() << "needs 2 or more online processors, all allowed to this process";
        tree.write("/proc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpuset\t3\t4\t1\n");
        tree.write("/proc/mounts", "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n");
        if (withHierarchy_)
            clearTasksFiles();
        library = std::make_unique<testsupport::ReloadedLibrary>(tree.root());
        thread = std::make_unique<ThreadRunner>();
        tid = thread->run([] { return static_cast<int32_t>(syscall(SYS_gettid)); });
    }

    int32_t assign(int32_t processor)
    {
        return thread->run([&] { return setThreadProcessor(tid, pthread_self(), processor); });
    }
    std::vector<int> allowed() { return allowedProcessors(thread->handle()); }
    void clearTasksFiles()
    {
        tree.write(kRootTasks, "");
        tree.write(kTimedLoopTasks, "");
    }

    bool withHierarchy_ = true;
    testsupport::TempTree tree;
    std::unique_ptr<testsupport::ReloadedLibrary> library;
    std::unique_ptr<ThreadRunner> thread;  // ends before the library
    int32_t tid = 0;
    int32_t online = 0;
    std::vector<int> everyProcessor;
};

class ProcessorAssignmentWithoutHierarchyTest : public ProcessorAssignmentTest {
protected:
    ProcessorAssignmentWithoutHierarchyTest() { withHierarchy_ = false; }
};

}  // namespace

TEST_F(ProcessorAssignmentTest, FixedProcessorPinsInRootSetAndAutomaticAllowsAllInTimedLoopSet)
{
    for (const int processor : {1, 0}) {
        clearTasksFiles();
        EXPECT_EQ(assign(processor), 0);
        EXPECT_EQ(allowed(), std::vector<int>{processor});
        EXPECT_EQ(tree.read(kRootTasks), std::to_string(tid));
        EXPECT_EQ(tree.read(kTimedLoopTasks), "");
    }
    clearTasksFiles();
    EXPECT_EQ(assign(kProcessorAutomatic), 0);
    EXPECT_EQ(allowed(), everyProcessor);
    EXPECT_EQ(tree.read(kTimedLoopTasks), std::to_string(tid));
    EXPECT_EQ(tree.read(kRootTasks), "");
}

TEST_F(ProcessorAssignmentTest, RefusedProcessorsKeepTheAffinity)
{
    ASSERT_EQ(assign(0), 0);
    for (const int32_t processor : {online, 1024, INT32_MAX}) {
        clearTasksFiles();
        EXPECT_EQ(assign(processor), kProcessorFailed) << processor;
        EXPECT_EQ(allowed(), std::vector<int>{0}) << processor;
        EXPECT_EQ(tree.read(kRootTasks), "") << processor << ": refused before anything changes";
    }
    // -1 (not set) is no exception here: only the period wait skips it.
    for (const int32_t processor : {kProcessorUnset, -3, INT32_MIN}) {
        clearTasksFiles();
        EXPECT_EQ(assign(processor), kProcessorFailed) << processor;
        EXPECT_EQ(allowed(), std::vector<int>{0}) << processor;
        EXPECT_EQ(tree.read(kRootTasks), std::to_string(tid))
            << processor << ": moved into the root set before the empty mask is refused";
    }
}

TEST_F(ProcessorAssignmentTest, FailedCpuSetMoveIsRefusedAndKeepsTheStepAlreadyDone)
{
    ASSERT_EQ(assign(0), 0);
    // The timed-loop set disappears after load.
    ASSERT_EQ(::remove(tree.path(kTimedLoopTasks).c_str()), 0);
    ASSERT_EQ(::remove(tree.path("/dev/cgroup/cpuset/Plexavo_tl_set").c_str()), 0);
    EXPECT_EQ(assign(kProcessorAutomatic), kProcessorFailed);
    EXPECT_EQ(allowed(), everyProcessor) << "automatic sets the affinity before the move";

    // A fixed processor moves first, so a failed move leaves the affinity.
    pinFromOutside(thread->handle(), 0);
    ASSERT_EQ(::remove(tree.path(kRootTasks).c_str()), 0);
    ASSERT_EQ(mkdir(tree.path(kRootTasks).c_str(), 0755), 0);
    EXPECT_EQ(assign(1), kProcessorFailed);
    EXPECT_EQ(allowed(), std::vector<int>{0});
}

TEST_F(ProcessorAssignmentWithoutHierarchyTest, AssignmentIsAffinityAlone)
{
    ASSERT_NE(g_cpuPool->openStatus(), 0);
    EXPECT_EQ(assign(1), 0);
    EXPECT_EQ(allowed(), std::vector<int>{1});
    EXPECT_EQ(assign(kProcessorAutomatic), 0);
    EXPECT_EQ(allowed(), everyProcessor);
    EXPECT_EQ(assign(online), kProcessorFailed);
    EXPECT_EQ(assign(-3), kProcessorFailed);
    EXPECT_EQ(allowed(), everyProcessor);
}

// The period wait applies every parameter every period; a value equal to the
// saved one must not reach the system. The thread is changed behind the
// applicator's back, so a call would show.
TEST_F(ProcessorAssignmentTest, UnchangedProcessorMakesNoSystemCallAndRefusalKeepsTheSavedValue)
{
    int32_t saved = kProcessorUnset;
    const AffinityApplicator applicator(tid);
    auto apply = [&](int32_t processor) {
        return thread->run([&] { return applyIfChanged<int>(applicator, processor, saved); });
    };
    EXPECT_EQ(apply(1), 0);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(allowed(), std::vector<int>{1});

    pinFromOutside(thread->handle(), 0);
    clearTasksFiles();
    EXPECT_EQ(apply(1), 0);
    EXPECT_EQ(allowed(), std::vector<int>{0});
    EXPECT_EQ(tree.read(kRootTasks), "");

    EXPECT_EQ(apply(online), kProcessorFailed);
    EXPECT_EQ(saved, 1) << "a refused processor is not saved, so it is tried again";
}

TEST(PriorityApplicatorTest, UnchangedPriorityMakesNoSystemCallAndChangeLeavesTheSavedSlot)
{
    if (!testsupport::canUseRealTime())
        GTEST_SKIP() << "pthread_setschedparam(SCHED_FIFO) is refused (EPERM) in this process";
    ThreadRunner thread;
    int32_t saved = -1;
    auto apply = [&](bool firstMapping, int32_t tlPrio) {
        return thread.run([&] { return applyIfChanged<int>(PriorityApplicator(firstMapping, saved), tlPrio, saved); });
    };
    auto listed = [&] {
        int count = 0;
        g_priorityMapper->inspect([&](const tPrioSlot(&slots)[kNumPrioSlots]) {
            for (const tPrioSlot& slot : slots)
                for (pthread_t entry : slot.threads)
                    count += pthread_equal(entry, thread.handle()) ? 1 : 0;
        });
        return count;
    };
    auto setFromOutside = [&](int linPrio) {
        sched_param param{};
        param.sched_priority = linPrio;
        ASSERT_EQ(pthread_setschedparam(thread.handle(), SCHED_FIFO, &param), 0);
    };

    // As the first period wait after activation: no earlier mapping to leave.
    EXPECT_EQ(apply(true, 100), 0);
    EXPECT_EQ(saved, 100);
    EXPECT_EQ(thread.linuxPriority(), 59);
    setFromOutside(45);
    EXPECT_EQ(apply(false, 100), 0);
    EXPECT_EQ(thread.linuxPriority(), 45) << "an unchanged priority reached the scheduler";
    setFromOutside(59);

    EXPECT_EQ(apply(false, 65536), kBadPriority);
    EXPECT_EQ(saved, 100);
    EXPECT_EQ(listed(), 1) << "a refused priority must keep the old mapping";
    EXPECT_EQ(apply(false, 65535), 0);
    EXPECT_EQ(saved, 65535);
    EXPECT_EQ(thread.linuxPriority(), 88);
    EXPECT_EQ(listed(), 1) << "the change left the old slot";
    thread.run([&] { releaseThreadPriority(saved); });
    EXPECT_EQ(listed(), 0);
}

TEST(ConfigApplicatorTest, OffsetChangeIsFlaggedOnlyWhenTheValueDiffers)
{
    bool offsetChanged = false;
    const OffsetApplicator offset(&offsetChanged);
    long long savedOffset = 10;
    EXPECT_EQ(applyIfChanged<long long>(offset, 10, savedOffset), 0);
    EXPECT_FALSE(offsetChanged);
    EXPECT_EQ(applyIfChanged<long long>(offset, LLONG_MIN, savedOffset), 0);
    EXPECT_TRUE(offsetChanged);
    EXPECT_EQ(savedOffset, LLONG_MIN);
}
