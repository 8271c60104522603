// Faults at every boundary the library crosses: each exported function runs
// with the n-th allocation, host call, scheduling call or futex call failing
// (n = 0, 1, ... until the call completes untouched), and once with every
// control-group and trace-marker write failing.  Each run must report one of
// the codes that fault allows, and leave the tables as an ordinary host's
// clean-up finds them; AddressSanitizer checks the leaks at exit.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <set>

#include "ControlGroups.h"
#include "pxalarms.h"
#include "allocationProbe.h"
#include "convertLStr.h"
#include "hostRuntime.h"
#include "platformSeams.h"
#include "priorityMapper.h"
#include "schedExceptions.h"
#include "testSupport.h"
#include "threadRunner.h"

using namespace pxalarms;
using testsupport::FailingAllocation;

namespace {

// One value per boundary. All but kFiles are counted crossing by crossing. kFiles is a single run
// with every task, cpus and marker file pointing at /dev/full.
enum class Fault { kAllocation, kHostCall, kSetScheduler, kSetAffinity, kFutex, kFiles };

// The tick timer every Host creates, and the timing source of a structure whose loop source is not
// a trigger or the scanned I/O source.
const char kClock[] = "a name long enough to need its own heap block";
// The clock names Host's clean-up deletes and expectCleanTables checks. "m", "u" and "n" are
// created only by the TSrcNew cases.
const char* const kClocks[] = {kClock, "m", "u", "n"};
// The name Host's trigger 9 is looked up by. kNewTrigger belongs to trigger 8, which
// CreateSoftwareTriggerTimingSource makes.
const char kTrigger[] = "___SwTrigTSrc_9";
const char kNewTrigger[] = "___SwTrigTSrc_8";
// The cpus file is included so that pool-mask writes fail under kFiles too.
const char* const kTaskFiles[] = {"/dev/cgroup/cpuset/tasks", "/dev/cgroup/cpuset/Plexavo_tl_set/tasks",
                                  "/dev/cgroup/cpuset/Plexavo_tl_set/cpus"};
const char kMarker[] = "/sys/kernel/debug/tracing/trace_dr_ptk_marker";

// The hooks below are lambdas without captures, so the counts they read live at namespace scope. A
// value of -1 means no failure is pending.
std::atomic<long> hostCallsBeforeFailure{-1};
// Which host call was refused, as an int, so Host's destructor can tell whether it was
// RTSetCleanupProc. -1 means none.
std::atomic<int> refusedHostCall{-1};
std::atomic<long> futexCallsBeforeFailure{-1};

// Counting down past 0 leaves a negative count: the failure comes once.
bool countDown(std::atomic<long>& left)
{
    // With left = 1: the first call sees 1 and leaves 0, the second sees 0, returns true and
    // leaves -1, and a third sees -1 and returns false.
    return left.load() >= 0 && left.fetch_sub(1) == 0;
}

// The n-th crossing of one boundary fails while it lives; fired() says
// whether the call reached it.
class Injection {
public:
    Injection(Fault fault, long n, const testsupport::TempTree& tree) : fault_(fault), tree_(tree)
    {
        // Only the chosen boundary is armed. The destructor disarms it, so Host setup and clean-up
        // outside the Injection run unharmed.
        switch (fault) {
        case Fault::kAllocation:
            allocation_ = std::make_unique<FailingAllocation>(n);
            break;
        case Fault::kHostCall:
            hostCallsBeforeFailure = n;
            refusedHostCall = -1;
            // The hook returns true to refuse the call and records which call it refused.
            hostsub::setFaultHook([](hostsub::HostCall call) {
                const bool refuse = countDown(hostCallsBeforeFailure);
                if (refuse)
                    refusedHostCall = static_cast<int>(call);
                return refuse;
            });
            break;
        case Fault::kSetScheduler:
        case Fault::kSetAffinity:
            pxalarms::testing::failSchedulingCall(schedulingCall(), n);
            break;
        case Fault::kFutex:
            futexCallsBeforeFailure = n;
            // Every other futex call goes through to the real system call unchanged, except that
            // no second word is passed.
            pxalarms::testing::setFutexHook([](long number, void* word, int op, int32_t value, const void* timeout,
                                     uint32_t bitset) -> long {
                if (!countDown(futexCallsBeforeFailure))
                    return syscall(number, word, op, value, timeout, nullptr, bitset);
                // The chosen crossing fails with EINVAL instead of reaching the kernel.
                errno = EINVAL;
                return -1;
            });
            break;
        case Fault::kFiles:
            // Opened, but every write or close reports ENOSPC.
            for (const char* file : kTaskFiles)
                pointAtFull(file);
            pointAtFull(kMarker);
            // Mode 2 switches tracing on, so the marker file is actually written during the run.
            SetLogMode__DRAVICON_pxalarms(2);
            break;
        }
    }
    ~Injection()
    {
        // The allocation fault needs no case here: destroying allocation_ with the Injection ends
        // it.
        switch (fault_) {
        case Fault::kHostCall:
            hostsub::setFaultHook(nullptr);
            break;
        case Fault::kSetScheduler:
        case Fault::kSetAffinity:
            pxalarms::testing::failSchedulingCall(schedulingCall(), -1);
            break;
        case Fault::kFutex:
            pxalarms::testing::setFutexHook(nullptr);
            break;
        case Fault::kFiles:
            // Tracing is switched off before the marker file is made a plain file again.
            SetLogMode__DRAVICON_pxalarms(0);
            for (const char* file : kTaskFiles)
                restore(file);
            restore(kMarker);
            break;
        default:
            break;
        }
    }
    // The outer loop keeps raising n while this is true. It stops at the first n the call
    // completes without reaching.
    bool fired() const
    {
        switch (fault_) {
        case Fault::kAllocation:
            return allocation_->fired();
        case Fault::kHostCall:
            // The count goes negative only after countDown reached zero, so a negative count means
            // the n-th call happened.
            return hostCallsBeforeFailure < 0;
        case Fault::kSetScheduler:
        case Fault::kSetAffinity:
            // A failure still pending was never consumed, so the call did not get that far.
            return !pxalarms::testing::schedulingFailurePending(schedulingCall());
        case Fault::kFutex:
            return futexCallsBeforeFailure < 0;
        case Fault::kFiles:
            return true;  // one run: the state has no order
        }
        // Reached only for a value outside the enumeration.
        return false;
    }

private:
    pxalarms::testing::SchedulingCall schedulingCall() const
    {
        return fault_ == Fault::kSetScheduler ? pxalarms::testing::SchedulingCall::kSetScheduler
                                              : pxalarms::testing::SchedulingCall::kSetAffinity;
    }
    // Opening /dev/full succeeds but writing to it fails with ENOSPC, so the code under test gets
    // past the open and meets the failure later.
    void pointAtFull(const char* file) const
    {
        unlink(tree_.path(file).c_str());
        EXPECT_EQ(symlink("/dev/full", tree_.path(file).c_str()), 0);
    }
    // Replaces the link with an empty regular file, so the next Host and run see the tree as it
    // was.
    void restore(const char* file) const
    {
        unlink(tree_.path(file).c_str());
        tree_.write(file, "");
    }

    Fault fault_;
    // Held by reference: the tree must outlive the Injection.
    const testsupport::TempTree& tree_;
    std::unique_ptr<FailingAllocation> allocation_;
};

// A host with one structure, brought to a stage with ordinary calls, and
// cleaned up as an ordinary host cleans up.  Every call runs on the
// structure's thread, which activation and the period wait require.
struct Host {
    // Stages are cumulative: each one also does everything the earlier ones do.
    enum Stage { kNothing, kBought, kActive, kRunning };

    testsupport::ThreadRunner thread;
    TimeParamRec rec{};
    AlarmRef ref{0, 0, -1};
    ErrorCluster error{};
    LStr** group = nullptr;
    // Set by activate even when activation fails, and cleared only once the loop has been
    // deactivated.
    bool active = false;

    Host(Stage stage, TSrcType loopSource)
    {
        StringToLStr(&rec.name, "faulted");
        StringToLStr(&group, "G");
        // -3 selects the software trigger, -4 the scanned I/O source, and any other value kClock.
        const char* source = loopSource == -3 ? kTrigger : loopSource == -4 ? kScannedIOTSrcName : kClock;
        StringToLStr(&rec.timingSourceName, source);
        // Long enough that a later wait sleeps in the kernel.
        testsupport::setRunnable(rec, 5, 1, 100);
        // The tick timer, trigger 9 and scanned I/O source are created on every Host, so each call
        // under test finds them whatever its stage.
        thread.run([&] {
            TSrcRef tref{};
            ErrorCluster e{};
            TSrcNewTickTimer__DRAVICON_pxalarms(kClock, &tref, &e);
            // Each create call starts with a zero status, which the death tests show these entry
            // points require.
            int32_t status = 0;
            CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(9, &status);
            status = 0;
            CreateScannedIOTSrc__DRAVICON_pxalarms(&status);
            if (stage >= kBought)
                AlarmNew__DRAVICON_pxalarms("faulted", 0, &ref, &e);
            if (stage >= kActive)
                activate(loopSource < -2 ? 0 : loopSource, 4);
            if (stage >= kRunning) {
                EXPECT_EQ(Wait80__DRAVICON_pxalarms(&rec, 1), 0);
            }
            // This setup cluster's text, if any, is never reported, so its handle goes straight
            // back to the host.
            hostsub::disposeHandle(e.source);
        });
    }
    int32_t activate(TSrcType loop, TSrcType frame)
    {
        AlarmActivate80__DRAVICON_pxalarms(&ref, &rec, loop, frame, 0, 0);
        active = true;  // a failed activation leaves nothing to deactivate
        // AlarmActivate80 reports through rec.error, so its code is what the host would see.
        return rec.error.code;
    }
    ~Host()
    {
        thread.run([&] {
            ErrorCluster e{};
            if (active)
                DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ref.ticket), &e);
            // The ref starts at -1. Only a ticket that is non-negative when read as 16 bits is
            // given back.
            if (static_cast<int16_t>(ref.ticket) >= 0)
                AlarmDeleteRef__DRAVICON_pxalarms(&ref, &e);
            ResetGroup__DRAVICON_pxalarms(group, &e);
            // Three rounds, because a clock can hold more than one reference: the
            // TSrcNewTickTimerPX case names kClock again after Host created it. Errors from
            // deleting a name that is gone land in e.
            for (int k = 0; k < 3; ++k) {
                for (const char* name : kClocks) {
                    TSrcRef tref{};
                    TSrcDeleteName__DRAVICON_pxalarms(name, &tref, &e);
                }
                int32_t status = 0;
                DestroyScannedIOTSrc__DRAVICON_pxalarms(&status);
            }
            hostsub::disposeHandle(e.source);
        });
        hostsub::runCleanupProcs();  // the triggers go with the program
        // The library cannot tell a refused registration from a kept one
        // (hosts answer either way), so a trigger whose cleanup the host
        // refused stays; this host knows it refused and removes it.
        if (refusedHostCall.exchange(-1) == static_cast<int>(hostsub::HostCall::kRTSetCleanupProc)) {
            for (const char* trigger : {kTrigger, kNewTrigger})
                if (g_timingSourceManager->referenceCount(trigger) > 0)
                    g_timingSourceManager->releaseTSrc(trigger);
        }
        // Every host handle this Host made or received is returned here.
        for (LStr** h : {rec.name, rec.timingSourceName, rec.error.source, error.source, group})
            hostsub::disposeHandle(h);
    }
    // Runs a status-style entry point from a zero status and returns what it wrote.
    int32_t status(void (*call)(int32_t*))
    {
        int32_t code = 0;
        call(&code);
        return code;
    }
};

// Nothing is left behind that the next host would meet.
void expectCleanTables()
{
    // Every name any run may create must be back to no references.
    for (const char* name : {kClock, "m", "u", "n", kTrigger, kNewTrigger, kScannedIOTSrcName})
        EXPECT_EQ(g_timingSourceManager->referenceCount(name), 0u) << name;
    // A slot is free when its priority is -1 and it lists no threads.
    g_priorityMapper->inspect([](const tPrioSlot(&slots)[kNumPrioSlots]) {
        for (const tPrioSlot& slot : slots)
            EXPECT_TRUE(slot.tlPrio == -1 && slot.threads.empty());
    });
    EXPECT_EQ(hostsub::pendingCleanupProcs(), 0);
    // Every seat can be sold again.
    AlarmRef refs[128];
    for (AlarmRef& r : refs) {
        testsupport::HostError e;
        AlarmNew__DRAVICON_pxalarms("again", 0, &r, e.get());
        EXPECT_EQ(e.cluster.code, 0);
    }
    for (AlarmRef& r : refs) {
        testsupport::HostError e;
        AlarmDeleteRef__DRAVICON_pxalarms(&r, e.get());
    }
}

// One exported function to run: the stage its Host must reach first, and the loop source that
// Host's structure uses.
struct Call {
    const char* name;
    Host::Stage stage;
    int32_t (*run)(Host&);  // on the structure's thread; the code the host sees
    TSrcType loopSource = 1;  // a resettable clock: a later wait sleeps
};

// Every entry is run under every fault and every crossing count.
const Call kCalls[] = {
    {"AlarmNew", Host::kNothing,
     [](Host& h) { AlarmNew__DRAVICON_pxalarms("faulted", 0, &h.ref, &h.error); return h.error.code; }},
    {"AlarmDeleteRef", Host::kBought,
     [](Host& h) { AlarmDeleteRef__DRAVICON_pxalarms(&h.ref, &h.error); return h.error.code; }},
    {"AlarmActivate80 on a 1904 clock", Host::kBought, [](Host& h) { return h.activate(-2, 4); }},
    {"AlarmActivate80 on a named clock, frames on a resettable one", Host::kBought,
     [](Host& h) { return h.activate(0, 1); }},
    {"AlarmActivate80 on a resettable clock", Host::kBought, [](Host& h) { return h.activate(2, 3); }},
    {"AlarmActivate80 on a software trigger", Host::kBought, [](Host& h) { return h.activate(0, 4); }, -3},
    {"AlarmActivate80 on the scanned I/O source", Host::kBought,
     [](Host& h) { return h.activate(0, 4); }, -4},
    {"Wait80, the first", Host::kActive,
     [](Host& h) { return Wait80__DRAVICON_pxalarms(&h.rec, 1) == 0 ? 0 : h.rec.error.code; }},
    {"Wait80, a later one", Host::kRunning,
     [](Host& h) { return Wait80__DRAVICON_pxalarms(&h.rec, 1) == 0 ? 0 : h.rec.error.code; }},
    {"Wait80 with a new priority and processor", Host::kRunning,
     [](Host& h) {
         // A priority and processor for this wait to apply, so it crosses both the scheduling and
         // affinity calls.
         h.rec.priority = 200;
         h.rec.processor = 0;
         return Wait80__DRAVICON_pxalarms(&h.rec, 1) == 0 ? 0 : h.rec.error.code;
     }},
    {"Wait80, the last", Host::kRunning,
     [](Host& h) { return Wait80__DRAVICON_pxalarms(&h.rec, 8) == 0 ? 0 : h.rec.error.code; }},
    {"DeactivateAlarm", Host::kRunning,
     [](Host& h) {
         DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(h.ref.ticket), &h.error);
         h.active = h.error.code != 0;  // the host tries again
         return h.error.code;
     }},
    {"AbortAlarm", Host::kActive,
     [](Host& h) {
         int32_t status = 0;
         // AbortAlarm reports through a status, not an error cluster.
         AbortAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(h.ref.ticket), &status);
         return status;
     }},
    {"AlarmAbort", Host::kActive,
     [](Host& h) { AlarmAbort__DRAVICON_pxalarms("faulted", 0, &h.error); return h.error.code; }},
    {"no-op entry points", Host::kNothing,
     [](Host&) {
         // These take no arguments and report nothing. Under a fault they must simply return.
         SetInstanceMutex__DRAVICON_pxalarms();
         WaitForInstanceMutex__DRAVICON_pxalarms();
         GetAlarmName__DRAVICON_pxalarms();
         GetLoggedData__DRAVICON_pxalarms();
         return 0;
     }},
    {"TSrcNewTickTimer", Host::kNothing,
     [](Host& h) { TSrcRef r{}; TSrcNewTickTimer__DRAVICON_pxalarms("m", &r, &h.error);
         return h.error.code; }},
    {"TSrcNewTSC", Host::kNothing,
     [](Host& h) { TSrcRef r{}; TSrcNewTSC__DRAVICON_pxalarms("u", &r, &h.error);
         return h.error.code; }},
    {"TSrcNewTickTimerPX", Host::kNothing,
     [](Host& h) {
         TSrcRef r{};
         // kClock already exists from Host setup, so this adds to an existing source.
         TSrcNewTickTimerPX__DRAVICON_pxalarms(const_cast<char*>(kClock), &r, 1, &h.error);
         return h.error.code;
     }},
    {"TSrcNewTSCPX", Host::kNothing,
     [](Host& h) {
         TSrcRef r{};
         TSrcNewTSCPX__DRAVICON_pxalarms(const_cast<char*>("n"), &r, 1, &h.error);
         return h.error.code;
     }},
    {"TSrcDeleteName with abort", Host::kActive,
     [](Host& h) {
         // The loop source is 0, so the active structure is waiting on kClock, the very source
         // being deleted.
         TSrcRef r{0, 0, 1};
         TSrcDeleteName__DRAVICON_pxalarms(kClock, &r, &h.error);
         return h.error.code;
     }, 0},
    {"CreateSoftwareTriggerTimingSource", Host::kNothing,
     [](Host& h) { return h.status([](int32_t* s) { CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(8, s); }); }},
    {"FireSoftwareTriggerTimingSource", Host::kActive,
     [](Host&) {
         int32_t status = 0;
         // Fires trigger 9, the source the active structure's loop waits on.
         FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(9, 2, &status);
         return status;
     }, -3},
    {"DestroyScannedIOTSrc", Host::kNothing,
     [](Host& h) { return h.status(DestroyScannedIOTSrc__DRAVICON_pxalarms); }},
    {"StartIterationOfScannedIOTSrc", Host::kActive,
     [](Host& h) { return h.status(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms); }, -4},
    {"SetDeadlineForScannedIOTSrc", Host::kActive,
     [](Host& h) { return h.status(SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms); }, -4},
    {"high-resolution waits", Host::kNothing,
     [](Host&) {
         // The && stops at the first false result, so a wait that returns zero or less skips the
         // rest and the case reports kOtherFailure.
         const bool ran = SupportsTSC__DRAVICON_pxalarms() == 1 && iTSC_WaitUntilNextMultipleMicroSeconds_C(50) > 0 &&
                          iTSC_WaitUntilNextMultipleClocks_C(50000) > 0 && iTSC_WaitMicroSeconds_C(50) > 0 &&
                          iTSC_WaitClocks_C(50000) > 0;
         return ran ? 0 : kOtherFailure;
     }},
    {"AlarmAddToGroup", Host::kBought,
     [](Host& h) {
         PXBoolean allowMove = 0;
         AlarmAddToGroup__DRAVICON_pxalarms("faulted", h.group, 100, &allowMove, &h.error);
         return h.error.code;
     }},
    {"GetGroupMember and ResetGroup", Host::kBought,
     [](Host& h) {
         PXBoolean allowMove = 0;
         int32_t index = 0;
         LStr** name = nullptr;
         // Each step runs only if the one before succeeded, so the first failing step's code is
         // the one returned.
         AlarmAddToGroup__DRAVICON_pxalarms("faulted", h.group, 100, &allowMove, &h.error);
         if (h.error.code == 0)
             GetGroupMember__DRAVICON_pxalarms(h.group, &index, &name, &h.error);
         hostsub::disposeHandle(name);
         if (h.error.code == 0)
             ResetGroup__DRAVICON_pxalarms(h.group, &h.error);
         return h.error.code;
     }},
    {"AbortGroup", Host::kNothing,
     [](Host& h) {
         AbortGroup__DRAVICON_pxalarms(h.group, nullptr, &h.error);
         // AbortGroup reports kGroupAborted even when nothing fails, so that code counts as
         // success here.
         return h.error.code == kGroupAborted ? 0 : h.error.code;  // its one report
     }},
    {"SetPoolAffinityMask and SetLogMode", Host::kNothing,
     [](Host&) {
         // Mask 3 names processors 0 and 1. The pool mask has no report, so this case can only
         // return 0.
         SetPoolAffinityMask__DRAVICON_pxalarms(kTimedLoopPool, 3);
         SetLogMode__DRAVICON_pxalarms(2);
         SetLogMode__DRAVICON_pxalarms(0);
         return 0;
     }},
};

// The codes a run may report under each fault, beside success.
std::set<int32_t> codesFor(Fault fault)
{
    switch (fault) {
    case Fault::kAllocation:  // the control-group module answers it with a failure code
        return {0, kOutOfMemory, kProcessorFailed};
    case Fault::kHostCall:
        return {0, kOutOfMemory};
    case Fault::kSetScheduler:
        return {0, kPriorityFailed};
    case Fault::kSetAffinity:
    case Fault::kFiles:
        return {0, kProcessorFailed};
    case Fault::kFutex:
        return {0, kTimingSourceFailed};
    }
    return {0};
}

}  // namespace

TEST(FaultInjection, EveryExportedFunctionReportsItsFaultAndLeavesCleanTables)
{
    if (!testsupport::canUseRealTime())
        GTEST_SKIP() << "SCHED_FIFO is refused here: structures cannot get their priority";
    testsupport::TempTree tree;
    // A cpuset hierarchy only, with empty task files and marker, so every placement and trace
    // write has a real file to reach.
    tree.write("/proc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpuset\t3\t4\t1\n");
    tree.write("/proc/mounts", "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n");
    for (const char* file : kTaskFiles)
        tree.write(file, "");
    tree.write(kMarker, "");
    testsupport::ReloadedLibrary library(tree.root());

    const Fault faults[] = {Fault::kAllocation, Fault::kHostCall, Fault::kSetScheduler,
                            Fault::kSetAffinity, Fault::kFutex, Fault::kFiles};
    for (const Call& call : kCalls) {
        for (Fault fault : faults) {
            bool fired = true;
            // At n = 0 the first crossing fails. The loop ends at the first n the call completes
            // without reaching, and 200 crossings is the limit.
            for (long n = 0; fired; ++n) {
                SCOPED_TRACE(std::string(call.name) + ", fault " + std::to_string(static_cast<int>(fault)) +
                             " at crossing " + std::to_string(n));
                ASSERT_LT(n, 200) << "the fault never stops firing";
                {
                    // A fresh Host for each run, so every run starts from the same stage. It is
                    // destroyed at the block's end, before the tables are checked.
                    Host host(call.stage, call.loopSource);
                    // The Injection lives only around call.run, on the structure's thread, so Host
                    // setup and clean-up are never faulted.
                    const int32_t code = host.thread.run([&] {
                        Injection injection(fault, n, tree);
                        const int32_t result = call.run(host);
                        // Read before the Injection is destroyed, because the destructor disarms
                        // the counters fired() reads.
                        fired = injection.fired();
                        return result;
                    });
                    EXPECT_EQ(codesFor(fault).count(code), 1u) << code;
                    // A call the fault never reached must succeed.
                    EXPECT_TRUE(fired || code == 0) << "an unharmed call failed: " << code;
                    if (code == kOutOfMemory) {
                        EXPECT_TRUE(host.error.source == nullptr && host.rec.error.source == nullptr)
                            << "no text on exhausted memory";
                    }
                    host.thread.run([&] {
                        // A loop that was left active goes first, as the host ends it.
                        if (host.active) {
                            ErrorCluster e{};
                            DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(host.ref.ticket), &e);
                            host.active = false;
                            hostsub::disposeHandle(e.source);
                        }
                        // Lowering a priority is never refused by a kernel,
                        // but when the seam refuses it nothing can restore it.
                        if (fault != Fault::kSetScheduler || !fired) {
                            // After deactivation the thread must be back to the ordinary policy.
                            EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
                        }
                    });
                }
                expectCleanTables();
                // kFiles has no crossing count, so one run is all it gets.
                if (fault == Fault::kFiles)
                    fired = false;
            }
        }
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
    // Points the control-group module's paths at the temporary tree instead of the system.
    pxalarms::testing::setRootPrefix(tree.root());

    // A snapshot taken before any open, so each failed open can be checked for descriptors left
    // behind.
    const auto descriptors = testsupport::openDescriptors();
    void* handle = nullptr;
    // Stops at the first n that CGroupsOpen gets past. If that never happens within 50 tries, the
    // assertion below fails.
    for (long n = 0; n < 50 && handle == nullptr; ++n) {
        int status = -1;
        {
            FailingAllocation failing(n);
            handle = CGroupsOpen(&status);
        }
        // The status must match the outcome: OK only when a handle came back.
        EXPECT_EQ(status, handle != nullptr ? kCGroupsOK : kCGroupsFailed) << "allocation " << n;
        EXPECT_EQ(testsupport::openDescriptors(), descriptors) << "a list left open after allocation " << n;
    }
    ASSERT_NE(handle, nullptr);
    CGroupsClose(handle);
    {
        testsupport::ReloadedLibrary library(tree.root());
        // Four processors make mask 6 valid, so only the allocations can stop the write.
        CGroupsSetNumCPUsForTesting(4);
        for (long n = 0; n < 10; ++n) {
            FailingAllocation failing(n);
            // The exported function must return normally whichever of its first ten allocations
            // fails.
            EXPECT_NO_THROW(SetPoolAffinityMask__DRAVICON_pxalarms(kTimedLoopPool, 6)) << "allocation " << n;
        }
        CGroupsSetNumCPUsForTesting(0);
    }
    // Mask 6 is bits 1 and 2, written as each processor followed by a comma. A run whose failure
    // came too late, or not at all, wrote it.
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
        // The first allocation, the thread's list node, fails, and bad_alloc reaches the caller.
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
    // Unloads, points the library at the tree, and loads with the failAt-th allocation failing. -1
    // fails none.
    auto reload = [&](long failAt) {
        pxalarms::unloadProcessObjects();
        pxalarms::testing::setRootPrefix(tree.root());
        FailingAllocation failing(failAt);
        pxalarms::loadProcessObjects();
    };
    // Counts a full load's allocations, so the loop below fails each one in turn.
    const long allocations = testsupport::allocationsDuring([&] { reload(-1); });
    int failedLoads = 0;
    for (long n = 0; n < allocations; ++n) {
        reload(n);
        // A load that still succeeded had a fallback for that allocation, so there is nothing to
        // check.
        if (pxalarms::processObjectsLoaded())
            continue;  // that allocation had a fallback
        ++failedLoads;
        testsupport::HostError error;
        // Ticket 7 is a marker value: a failed load must leave the ref untouched.
        AlarmRef ref{0, 0, 7};
        AlarmNew__DRAVICON_pxalarms("loop", 0, &ref, error.get());
        EXPECT_EQ(error.cluster.code, 2) << "allocation " << n;
        EXPECT_EQ(ref.ticket, 7);
        // Neither call reports anything. On a failed load both must return without throwing.
        SetLogMode__DRAVICON_pxalarms(2);
        SetPoolAffinityMask__DRAVICON_pxalarms(kTimedLoopPool, 1);
    }
    // At least one allocation must make the load fail, or the loop above checked nothing.
    EXPECT_GT(failedLoads, 0);
    reload(-1);
    {
        // The first allocation fails while tracing is switched on, yet tracing must still come on.
        FailingAllocation failing(0);
        SetLogMode__DRAVICON_pxalarms(2);
    }
    EXPECT_TRUE(pxalarms::g_traceMarker->isOn());
    // Tracing goes off again so later tests do not write to the marker.
    SetLogMode__DRAVICON_pxalarms(0);
}
