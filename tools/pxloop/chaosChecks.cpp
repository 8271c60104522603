// chaosChecks.cpp - the ledger of a chaos run and the kernel probes.
#include "chaosChecks.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "pxalarms.h"

namespace pxloop {

namespace {

// Display names indexed by the numeric value of Call. Each name's position must follow the enum's
// order, because the static_assert below only compares counts and callName indexes without a
// bounds check.
constexpr const char* kCallNames[] = {
    "AlarmNew",           "AlarmDeleteRef",
    "AlarmActivate80",    "Wait80",
    "DeactivateAlarm",    "AbortAlarm",
    "AlarmAbort",         "TSrcNewTickTimer",
    "TSrcNewTSC",         "TSrcNewTickTimerPX",
    "TSrcNewTSCPX",       "TSrcDeleteName",
    "CreateSoftwareTriggerTimingSource", "FireSoftwareTriggerTimingSource",
    "CreateScannedIOTSrc", "DestroyScannedIOTSrc",
    "StartIterationOfScannedIOTSrc", "SetDeadlineForScannedIOTSrc",
    "AlarmAddToGroup",    "GetGroupMember",
    "ResetGroup",         "AbortGroup",
    "SetLogMode",         "SetPoolAffinityMask",
    "SupportsTSC",        "iTSC waits",
    "no-op entries",
};
static_assert(sizeof kCallNames / sizeof kCallNames[0] == static_cast<size_t>(Call::kCount),
              "one name per call");

// These names are indexed by Invariant. breach() puts one of them in front of each breach text, so
// the first-breach line and the report read "name: detail".
constexpr const char* kInvariantNames[] = {
    "codes only as listed per function",
    "every abort ended its loop within the bound",
    "no abort lost (a wait begun after it returned aborted)",
    "no drift (iterations + skipped periods = schedule)",
    "no wait returned before its tick",
    "every ticket returned",
    "every named timing source gone",
    "priority mapper empty (probe loop lands where a lone loop does)",
    "no thread left at a real-time priority",
    "no thread outlived the run",
};
static_assert(sizeof kInvariantNames / sizeof kInvariantNames[0] ==
                  static_cast<size_t>(Invariant::kCount),
              "one name per invariant");

// These names are indexed by Counter. The last four are the counters that injectFault in the chaos
// driver raises, one per HostCall, in HostCall order.
constexpr const char* kCounterNames[] = {
    "aborts by ticket",
    "aborts by name",
    "aborts before activation",
    "aborted waits seen",
    "source deletes with abort",
    "source deletes without abort",
    "source failures seen",
    "loop cycles",
    "iterations",
    "skipped periods",
    "NumericArrayResize",
    "DSNewHandle",
    "DSSetHandleSize",
    "RTSetCleanupProc",
};
static_assert(sizeof kCounterNames / sizeof kCounterNames[0] ==
                  static_cast<size_t>(Counter::kCount),
              "one name per counter");

// Out of memory is listed only where a host allocation is the cause: a chaos
// run injects host faults, never an exhausted heap, so any other 2 or a 42
// means the library failed somewhere.
std::vector<std::vector<int32_t>> makeListedCodes()
{
    using namespace pxalarms;
    // One list per Call, and every list starts empty. A call not assigned below (the source
    // constructors, the scan deadline, the log mode and the like) may therefore report nothing but
    // 0, and ChaosLedger::count treats any other code from it as a breach.
    std::vector<std::vector<int32_t>> c(static_cast<size_t>(Call::kCount));
    auto at = [&](Call call) -> std::vector<int32_t>& { return c[static_cast<size_t>(call)]; };
    // Each list must fit in ChaosLedger::kCodeSlots, because count() keeps one counter per list
    // position. The longest list here, the period wait's, has nine.
    at(Call::kAlarmNew) = {kTableFull};
    at(Call::kAlarmDeleteRef) = {kNoSuchStructure};
    at(Call::kActivate) = {kNoSuchStructure, kNoSuchTimingSource, kGroupStartTimedOut};
    // The period wait's results (-1 on a thread without a structure) and
    // the codes it writes into the record.
    at(Call::kWait) = {-1, kNoSuchStructure, kNoSuchTimingSource, kStructureAborted,
                       kTimingSourceFailed, kBadPriority, kParameterNotSet, kProcessorFailed,
                       kPriorityFailed};
    at(Call::kDeactivate) = {kNoSuchStructure};
    at(Call::kAbortAlarm) = {kNoSuchStructure};
    at(Call::kAlarmAbort) = {kNoSuchStructure};
    at(Call::kTSrcDeleteName) = {kNoSuchTimingSource};
    at(Call::kCreateTrigger) = {kTriggerExists, kBadTriggerIndex};
    at(Call::kFireTrigger) = {kNoSuchTimingSource, kBadTriggerIndex, kBadTriggerCount};
    // A name still registered (structures hold an aborted source) refuses
    // a new engine source as an existing trigger does.
    at(Call::kCreateScan) = {kTriggerExists};
    at(Call::kDestroyScan) = {kNoSuchTimingSource};
    at(Call::kStartScan) = {kBadTriggerCount};
    at(Call::kAddToGroup) = {kInOtherGroup, kGroupStarting};
    // Out of memory: the host's allocator refused the member's name, which the library
    // reports rather than leave the previous name in the handle.
    at(Call::kGetGroupMember) = {kNoSuchGroup, kOutOfMemory};
    at(Call::kResetGroup) = {kGroupStarting};
    at(Call::kAbortGroup) = {kGroupAborted};
    return c;
}

// Any policy other than the three named, such as a batch or idle policy, is still reported by
// realtimeThreads, but under the bare word "policy".
const char* policyName(int policy)
{
    switch (policy) {
    case SCHED_OTHER: return "SCHED_OTHER";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    default: return "policy";
    }
}

std::string threadName(int tid)
{
    // A thread that ended after its id was listed has no comm file. The stream then fails, getline
    // reads nothing, and the name comes back empty.
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

const char* callName(Call call)
{
    return kCallNames[static_cast<int>(call)];
}

const char* invariantName(Invariant invariant)
{
    return kInvariantNames[static_cast<int>(invariant)];
}

const char* counterName(Counter counter)
{
    return kCounterNames[static_cast<int>(counter)];
}

const std::vector<int32_t>& listedCodes(Call call)
{
    // Built once, on the first call from whichever thread comes first. A function-local static is
    // initialised exactly once even when loop and host threads call in at the same moment.
    static const std::vector<std::vector<int32_t>> codes = makeListedCodes();
    return codes[static_cast<size_t>(call)];
}

void Maximum::note(int64_t value)
{
    // compare_exchange_weak reloads `seen` when it fails, so the loop retries only while the
    // stored maximum is still below `value`. Example: the stored value is 5 and two threads note 9
    // and 7 at once. If 9 lands first, the thread with 7 reloads 9, finds 7 > 9 false, and stops,
    // leaving 9.
    int64_t seen = value_.load(std::memory_order_relaxed);
    while (value > seen && !value_.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void ChaosLedger::count(Call call, int32_t code)
{
    const int c = static_cast<int>(call);
    // Every call is counted, successful or not. calls() is therefore the total per function, while
    // codes() lists only its failures.
    calls_[c].fetch_add(1, std::memory_order_relaxed);
    if (code == 0)
        return;
    // A nonzero code is looked up in the call's list. Its position in that list is also its slot
    // in codeCounts_, which codes() relies on to pair each count with its code.
    const std::vector<int32_t>& listed = listedCodes(call);
    const auto it = std::find(listed.begin(), listed.end(), code);
    const bool isListed = it != listed.end();
    if (isListed)
        codeCounts_[c][it - listed.begin()].fetch_add(1, std::memory_order_relaxed);
    // Each nonzero code is one check of kCodesListed, listed or not, so that invariant's check
    // count equals the number of failures reported.
    check(Invariant::kCodesListed, isListed,
          std::string(callName(call)) + " reported " + std::to_string(code) +
              ", a code it does not report");
}

void ChaosLedger::add(Counter counter, uint64_t n)
{
    counters_[static_cast<int>(counter)].fetch_add(n, std::memory_order_relaxed);
}

uint64_t ChaosLedger::get(Counter counter) const
{
    return counters_[static_cast<int>(counter)].load(std::memory_order_relaxed);
}

bool ChaosLedger::check(Invariant invariant, bool ok, const std::string& what)
{
    // The check is counted before the outcome is known, so checks() counts passes and failures
    // alike. Returning ok lets callers such as checkAbort stop at a failed check.
    checks_[static_cast<int>(invariant)].fetch_add(1, std::memory_order_relaxed);
    if (!ok)
        breach(invariant, what);
    return ok;
}

void ChaosLedger::breach(Invariant invariant, const std::string& what)
{
    // The counter is raised outside the lock, so totalBreaches sees a breach even while another
    // thread holds breachMutex_.
    breaches_[static_cast<int>(invariant)].fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(breachMutex_);
    // Only the first breach text is kept and printed. Later breaches of any invariant just raise
    // their counters.
    if (firstBreach_.empty()) {
        firstBreach_ = std::string(invariantName(invariant)) + ": " + what;
        // Printed at once too: a run that then hangs still names it.
        std::fprintf(stderr, "pxloop: chaos breach: %s\n", firstBreach_.c_str());
    }
}

uint64_t ChaosLedger::calls(Call call) const
{
    return calls_[static_cast<int>(call)].load(std::memory_order_relaxed);
}

std::vector<std::pair<int32_t, uint64_t>> ChaosLedger::codes(Call call) const
{
    std::vector<std::pair<int32_t, uint64_t>> out;
    const std::vector<int32_t>& listed = listedCodes(call);
    for (size_t i = 0; i < listed.size(); ++i) {
        // Codes that never came up are left out. The output follows the order of the listed codes,
        // not the order in which they occurred.
        const uint64_t n = codeCounts_[static_cast<int>(call)][i].load(std::memory_order_relaxed);
        if (n > 0)
            out.emplace_back(listed[i], n);
    }
    return out;
}

uint64_t ChaosLedger::checks(Invariant invariant) const
{
    return checks_[static_cast<int>(invariant)].load(std::memory_order_relaxed);
}

uint64_t ChaosLedger::breaches(Invariant invariant) const
{
    return breaches_[static_cast<int>(invariant)].load(std::memory_order_relaxed);
}

uint64_t ChaosLedger::totalBreaches() const
{
    // Sums relaxed loads while other threads may still be adding. runChaos polls this during the
    // run, and since the counters only grow, a nonzero total never returns to zero.
    uint64_t total = 0;
    for (int i = 0; i < static_cast<int>(Invariant::kCount); ++i)
        total += breaches(static_cast<Invariant>(i));
    return total;
}

std::string ChaosLedger::firstBreach() const
{
    std::lock_guard<std::mutex> lock(breachMutex_);
    return firstBreach_;
}

std::vector<int> processThreadIds()
{
    std::vector<int> ids;
    // An unreadable task directory yields an empty list rather than an error.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and ".."; every other entry is a decimal thread id.
        if (entry->d_name[0] != '.')
            ids.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
    return ids;
}

std::vector<std::string> realtimeThreads()
{
    std::vector<std::string> found;
    for (const int tid : processThreadIds()) {
        // By id from the kernel: the library moves threads by id, so the
        // C library's per-thread copy of the policy can be stale.
        const int policy = sched_getscheduler(tid);
        sched_param param{};
        // A thread that ended between the listing and these queries makes one of the calls fail
        // and is skipped, as are threads under SCHED_OTHER. Every other policy is reported
        // together with its priority.
        if (policy < 0 || sched_getparam(tid, &param) != 0 || policy == SCHED_OTHER)
            continue;
        found.push_back("tid " + std::to_string(tid) + " (" + threadName(tid) + ") " +
                        policyName(policy) + " " + std::to_string(param.sched_priority));
    }
    return found;
}

}  // namespace pxloop
