// chaosChecks.h - what a chaos run counts and the invariants it holds the
// library to.
//
// ChaosLedger is shared by every thread of the run: the calls of each
// exported function with the codes they reported (each checked against the
// codes that function may report), the aborts and injected host faults, the
// worst latencies, and one line per invariant with its checks and breaches.
// The hot path (a loop thread after each period wait) only touches atomics;
// a breach takes breachMutex_, which no real-time thread holds for long.
// The end-of-run probes (threads at a real-time priority, threads left,
// where a probe loop's priority lands) read the kernel by thread id.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pxloop {

enum class Call {
    kAlarmNew,
    kAlarmDeleteRef,
    kActivate,
    kWait,
    kDeactivate,
    kAbortAlarm,
    kAlarmAbort,
    kTSrcNewTickTimer,
    kTSrcNewTSC,
    kTSrcNewTickTimerPX,
    kTSrcNewTSCPX,
    kTSrcDeleteName,
    kCreateTrigger,
    kFireTrigger,
    kCreateScan,
    kDestroyScan,
    kStartScan,
    kScanDeadline,
    kAddToGroup,
    kGetGroupMember,
    kResetGroup,
    kAbortGroup,
    kSetLogMode,
    kSetPoolAffinityMask,
    kSupportsTSC,
    kHighResWait,
    kNoOpEntries,
    kCount
};

enum class Invariant {
    kCodesListed,
    kAbortBound,
    kNoLostAbort,
    kNoDrift,
    kNoEarlyWake,
    kTicketsReturned,
    kSourcesGone,
    kMapperEmpty,
    kNoRealtimeThread,
    kNoThreadLeft,
    kCount
};

enum class Counter {
    kAbortsByTicket,
    kAbortsByName,
    kAbortsBeforeActivation,
    kAbortsSeen,
    kSourceDeletesWithAbort,
    kSourceDeletesWithoutAbort,
    kSourceFailuresSeen,
    kCycles,
    kIterations,
    kSkippedPeriods,
    kFaultNumericArrayResize,
    kFaultDSNewHandle,
    kFaultDSSetHandleSize,
    kFaultRTSetCleanupProc,
    kCount
};

const char* callName(Call call);
const char* invariantName(Invariant invariant);
const char* counterName(Counter counter);

// A latency maximum any thread may raise.
class Maximum {
public:
    void note(int64_t value);
    int64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

class ChaosLedger {
public:
    static constexpr int kCodeSlots = 12;
    // Any thread: one call of `call` that reported `code` (0 for success);
    // a code the function does not report is a breach.
    void count(Call call, int32_t code);
    void add(Counter counter, uint64_t n = 1);
    uint64_t get(Counter counter) const;
    // Any thread: one check of an invariant; a failed one is a breach with
    // `what` as its text.  Returns ok.
    bool check(Invariant invariant, bool ok, const std::string& what);

    Maximum abortToReturnNs;
    Maximum wakeLatencyNs;

    // After the run (no other thread left).
    uint64_t calls(Call call) const;
    // The non-zero codes `call` reported, with their counts.
    std::vector<std::pair<int32_t, uint64_t>> codes(Call call) const;
    uint64_t checks(Invariant invariant) const;
    uint64_t breaches(Invariant invariant) const;
    uint64_t totalBreaches() const;
    std::string firstBreach() const;

private:
    void breach(Invariant invariant, const std::string& what);

    std::atomic<uint64_t> calls_[static_cast<int>(Call::kCount)]{};
    // Per call, the count of each of its listed codes, in list order.
    std::atomic<uint64_t> codeCounts_[static_cast<int>(Call::kCount)][kCodeSlots]{};
    std::atomic<uint64_t> counters_[static_cast<int>(Counter::kCount)]{};
    std::atomic<uint64_t> checks_[static_cast<int>(Invariant::kCount)]{};
    std::atomic<uint64_t> breaches_[static_cast<int>(Invariant::kCount)]{};
    mutable std::mutex breachMutex_;
    std::string firstBreach_;  // guarded by breachMutex_
};

// The codes `call` may report besides 0, as the library documents them.
const std::vector<int32_t>& listedCodes(Call call);

// The Linux thread ids of this process.
std::vector<int> processThreadIds();
// "tid 123 (chaos-007) SCHED_FIFO 59" for each thread not under
// SCHED_OTHER, read from the kernel by id.
std::vector<std::string> realtimeThreads();

}  // namespace pxloop
