// lateAttribution.h - why a wake-up was late, from what every kernel
// offers: the time the loop's thread waited runnable before it ran (the
// run-delay field of /proc/thread-self/schedstat), its involuntary context
// switches and page faults (getrusage(RUSAGE_THREAD)) and whether it woke on
// another processor (sched_getcpu).
//
// ThreadCounters belongs to one loop thread, which samples them right after
// each period wait has returned: outside the timed path, since the library
// stamped the wake-up before returning.  The difference of two samples,
// between(), covers one period: the iteration's body and the wait.
// LateLog keeps, for that loop, the totals over its late iterations, the
// worst wake-up, the breaking one and the first late ones; only the loop
// thread writes it, and others read it after joining that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pxloop {

struct ThreadSample {
    int64_t runDelayNs = -1; // -1: the kernel keeps no schedstat
    int64_t involuntarySwitches = 0;
    int64_t minorFaults = 0;
    int64_t majorFaults = 0;
    int cpu = -1;
};

struct Attribution {
    int64_t runDelayNs = -1; // -1: not known
    int64_t involuntarySwitches = 0;
    int64_t minorFaults = 0;
    int64_t majorFaults = 0;
    int64_t migrations = 0; // periods that ended on another processor
};

// What happened to the thread from `before` to `after`.
Attribution between(const ThreadSample& before, const ThreadSample& after);
// Adds b's counts to a; run delays add when both are known.
void accumulate(Attribution& a, const Attribution& b);

class ThreadCounters {
public:
    // On the thread to be sampled: opens its schedstat file.
    ThreadCounters();
    ~ThreadCounters();
    ThreadCounters(const ThreadCounters&) = delete;
    ThreadCounters& operator=(const ThreadCounters&) = delete;

    ThreadSample read() const;

private:
    int schedstatFd_ = -1;
};

struct WakeRecord {
    int64_t iteration = 0; // 1 for the first measured wake-up
    int64_t latencyNs = 0;
    bool late = false;     // the iteration that ended at this wait was late
    int cpu = -1;          // the processor it woke on
    Attribution why;
};

class LateLog {
public:
    static constexpr size_t kKeptLate = 256;
    LateLog();

    // Loop thread, once per measured wake-up; never allocates.
    void note(const WakeRecord& wake);
    void noteBreak(const WakeRecord& wake);

    // After the loop thread has been joined.
    int64_t lateCount() const { return lateCount_; }
    const Attribution& lateTotal() const { return lateTotal_; }
    int64_t lateMaxRunDelayNs() const { return lateMaxRunDelayNs_; }
    bool hasWorst() const { return worst_.iteration > 0; }
    const WakeRecord& worst() const { return worst_; }
    bool broke() const { return breaking_.iteration > 0; }
    const WakeRecord& breaking() const { return breaking_; }
    const std::vector<WakeRecord>& firstLate() const { return firstLate_; }
    int64_t lateNotKept() const { return lateCount_ - static_cast<int64_t>(firstLate_.size()); }

private:
    int64_t lateCount_ = 0;
    Attribution lateTotal_{0, 0, 0, 0, 0};
    int64_t lateMaxRunDelayNs_ = -1;
    WakeRecord worst_;
    WakeRecord breaking_;
    std::vector<WakeRecord> firstLate_; // reserved up front
};

}  // namespace pxloop
