// ClockTimingSources.h - timing sources paced by CLOCK_REALTIME.
//
//   ClockTimingSource       a named clock, owned by the registry
//   AbsoluteTimingSource    the two process-wide clocks counting from 1904
//   ResettableTimingSource  a private clock owned by one structure
//
// A sleeping thread waits on its record's `state` word with an absolute
// CLOCK_REALTIME deadline (futex).  The kernel compares the word atomically
// with the sleep, so an abort stored before the sleep makes it return at
// once and one stored during it wakes it: no abort is ever slept through.
// The waits hold no lock and allocate nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "TimingSource.h"

namespace pxalarms {

enum class Clock : int32_t {
    kMilliseconds = 0,
    kMicroseconds = 1,
};

class ClockTimingSource : public TimingSource {
public:
    ClockTimingSource(Clock clock, const std::string& name);

    void wakeThread(PerThreadData& record) REQUIRES(alarmTableMutex) override;
    void attachThread(PerThreadData&) override {}
    void abort() REQUIRES(registryMutex) override
    {
        aborted.store(true, std::memory_order_release);
    }
    void release(PerThreadData& record) override;
    void reportError(ErrorCluster* error) override;
    int64_t getTick(const int64_t& timeNs) override;
    int32_t waitUntilTick(PerThreadData& record, int64_t tick, int32_t timeoutMs) override;

    bool started() const { return startTime.load(std::memory_order_acquire) != kNotStarted; }

protected:
    static constexpr int64_t kNotStarted = std::numeric_limits<int64_t>::min();

    const int64_t nsPerTick;
    // CLOCK_REALTIME ns of tick 0, or kNotStarted.  The first waiter on a
    // shared source publishes it with one compare-and-swap, so every other
    // thread sees either nothing or the whole value.
    std::atomic<int64_t> startTime{kNotStarted};
    // Set by the registry's thread, read by every waiter on entry.
    std::atomic<bool> aborted{false};

private:
    int64_t startTimeStartingNow();
};

class AbsoluteTimingSource final : public ClockTimingSource {
public:

    explicit AbsoluteTimingSource(Clock clock);
    void release(PerThreadData&) override {}
};

class ResettableTimingSource final : public ClockTimingSource {
public:
    explicit ResettableTimingSource(Clock clock);
    void release(PerThreadData&) override { delete this; }
    void reset(const int64_t& timeNs) override
    {
        startTime.store(timeNs, std::memory_order_release);
    }
};

// Nanoseconds per tick of a clock; an unknown clock stops the process.
int32_t scaleUnits(Clock clock);

// The kernel's wake-up system call number is read once, while the first
// clock source is built at load; the unload forgets it so a later load reads
// it afresh.  Aborts wake a sleeping loop through the futex on its record,
// which every kernel offers, so the number itself is only recorded.
void forgetWakeUpSyscallNumber();

namespace testing {
// Forgets that the kernel lacks the 64-bit-time futex entry point.
void forgetFutexFallback();
}  // namespace testing

}  // namespace pxalarms
