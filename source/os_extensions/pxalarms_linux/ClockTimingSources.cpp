// ClockTimingSources.cpp - clock timing sources.
#include "ClockTimingSources.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "PerThreadData.h"
#include "TimingSourceManager.h"
#include "highResTiming.h"
#include "platformSeams.h"
#include "processObjects.h"
#include "pxAssert.h"
#include "schedExceptions.h"

namespace pxalarms {

namespace {

constexpr char kWakeUpSyscallPath[] = "/sys/kernel/dr_syscall_sched_wake_up";

// Written only while the library loads; read by aborting threads.
std::atomic<int32_t> g_wakeUpSyscallNumber{0};

void readWakeUpSyscallNumber()
{
    int32_t number = -1;
    if (FILE* file = std::fopen(platformPath(kWakeUpSyscallPath).c_str(), "r")) {
        if (std::fscanf(file, "%d", &number) != 1)
            number = -1;
        std::fclose(file);
    }
    g_wakeUpSyscallNumber.store(number, std::memory_order_release);
}

#if defined(__NR_futex_time64)
// Set once a kernel older than 5.1 answered the 64-bit-time entry point with
// ENOSYS, so every later call goes straight to the old one.
std::atomic<bool> g_futexTime32Only{false};

// The old entry point's timespec: 32-bit fields on this target.
struct Timespec32 {
    int32_t tv_sec;
    int32_t tv_nsec;
};
static_assert(sizeof(long) == 4, "the old futex call takes a 32-bit long");

// A deadline past 2038 becomes the last second the old call can express:
// a sleep that long ends by abort or signal long before it anyway.
Timespec32 toTimespec32(const timespec& t)
{
    const int64_t sec = t.tv_sec;
    return sec > INT32_MAX ? Timespec32{INT32_MAX, 0}
                           : Timespec32{static_cast<int32_t>(sec), static_cast<int32_t>(t.tv_nsec)};
}
#endif

// 32-bit targets built with 64-bit time_t use the time64 entry point, or
// the kernel would read half of the deadline; kernels before 5.1 lack it.
long futexCall(std::atomic<int32_t>* word, int op, int32_t value, const timespec* deadline,
               uint32_t bitset)
{
#if defined(__NR_futex_time64)
    static_assert(sizeof(deadline->tv_sec) == 8, "ARM builds use 64-bit time_t");
    if (!g_futexTime32Only.load(std::memory_order_relaxed)) {
        const long rc = futexSyscall(__NR_futex_time64, word, op, value, deadline, bitset);
        if (rc != -1 || errno != ENOSYS)
            return rc;
        g_futexTime32Only.store(true, std::memory_order_relaxed);
    }
    const Timespec32 old = deadline != nullptr ? toTimespec32(*deadline) : Timespec32{};
    return futexSyscall(__NR_futex, word, op, value, deadline != nullptr ? &old : nullptr, bitset);
#else
    return futexSyscall(SYS_futex, word, op, value, deadline, bitset);
#endif
}

// Sleeps while `state` still holds `expected`, until the absolute
// CLOCK_REALTIME deadline.  Returns 0 when woken or the word changed,
// ETIMEDOUT at the deadline, EINTR on a signal, another errno on failure.
int sleepOnState(std::atomic<int32_t>& state, int32_t expected, const timespec& deadline)
{
    const long rc = futexCall(&state, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME,
                              expected, &deadline, FUTEX_BITSET_MATCH_ANY);
    if (rc == 0)
        return 0;
    return errno == EAGAIN ? 0 : errno;
}

// CLOCK_REALTIME ns at which tick `tick` begins.  Ticks are counted from
// startNs, which may lie far before 1970 (the 1904 clocks), so the product
// is taken in whole ticks from the epoch first: a tick whose time fits in
// int64 never overflows on the way, and one that does not fit saturates.
int64_t tickStartNs(int64_t tick, int64_t nsPerTick, int64_t startNs)
{
    const int64_t ticksToStart = startNs / nsPerTick;
    const int64_t remainderNs = startNs % nsPerTick;
    return saturatingAdd(saturatingMul(saturatingAdd(tick, ticksToStart), nsPerTick),
                         remainderNs);
}

// Sleeps until `wake` unless the structure is aborted first; the abort
// check and the sleep are one step for the kernel, so an abort stored at
// any moment ends the sleep.
int32_t sleepUntil(std::atomic<int32_t>& state, const timespec& wake, int32_t result)
{
    const int32_t aborted = static_cast<int32_t>(StructureState::kAborted);
    for (;;) {
        const int32_t seen = state.load(std::memory_order_acquire);
        if (seen == aborted)
            return kStructureWasAborted;
        const int rc = sleepOnState(state, seen, wake);
        if (rc == ETIMEDOUT)
            break;
        if (rc != 0 && rc != EINTR)
            return kSourceFailed;  // the kernel refused the sleep itself
        // Woken or interrupted: the loop head tells an abort from a signal.
    }
    return state.load(std::memory_order_acquire) == aborted ? kStructureWasAborted : result;
}

}  // namespace

int32_t scaleUnits(Clock clock)
{
    switch (clock) {
    case Clock::kMilliseconds:
        return 1000000;
    case Clock::kMicroseconds:
        return 1000;
    }
    PX_ASSERT(0);
}

void forgetWakeUpSyscallNumber()
{
    g_wakeUpSyscallNumber.store(0, std::memory_order_release);
}

void testing::forgetFutexFallback()
{
#if defined(__NR_futex_time64)
    g_futexTime32Only.store(false, std::memory_order_relaxed);
#endif
}

ClockTimingSource::ClockTimingSource(Clock clock, const std::string& name)
    : TimingSource(name), nsPerTick(scaleUnits(clock))
{
    if (g_wakeUpSyscallNumber.load(std::memory_order_acquire) == 0)
        readWakeUpSyscallNumber();
}

int64_t ClockTimingSource::startTimeStartingNow()
{
    int64_t start = startTime.load(std::memory_order_acquire);
    if (start == kNotStarted) {
        const int64_t now = nowNs(CLOCK_REALTIME);
        // Losing the race means another first waiter started the count.
        start = startTime.compare_exchange_strong(start, now, std::memory_order_acq_rel) ? now
                                                                                         : start;
    }
    return start;
}

int64_t ClockTimingSource::getTick(const int64_t& timeNs)
{
    const int64_t start = startTime.load(std::memory_order_acquire);
    if (start == kNotStarted)
        return 0;
    const int64_t t = timeNs == 0 ? nowNs(CLOCK_REALTIME) : timeNs;
    return (t - start) / nsPerTick;
}

int32_t ClockTimingSource::waitUntilTick(PerThreadData& record, int64_t tick, int32_t timeoutMs)
{
    // The abort first: it wins over a tick that is already reached.
    std::atomic<int32_t>& state = record.state;
    if (state.load(std::memory_order_acquire) == static_cast<int32_t>(StructureState::kAborted))
        return kStructureWasAborted;
    if (aborted.load(std::memory_order_acquire))
        return kSourceFailed;
    // Tick k begins at an absolute time fixed by startTime, so periods never
    // drift however late a wake-up was.
    const int64_t deadlineRealtimeNs = tickStartNs(tick, nsPerTick, startTimeStartingNow());
    if (tick == 0)
        return kTickReached;

    // A wake-up time at or before now is reached without asking the kernel,
    // which refuses times before 1970 (ticks of the 1904 clocks).
    const int64_t nowRealtimeNs = nowNs(CLOCK_REALTIME);
    int64_t wakeRealtimeNs = deadlineRealtimeNs;
    int32_t result = kTickReached;
    if (timeoutMs > 0) {
        const int64_t timeoutRealtimeNs = deadlineAfterMs(nowRealtimeNs, timeoutMs);
        if (timeoutRealtimeNs < deadlineRealtimeNs) {
            wakeRealtimeNs = timeoutRealtimeNs;
            result = kTimedOut;
        }
    }
    if (wakeRealtimeNs <= nowRealtimeNs)
        return result;
    return sleepUntil(state, toTimespec(wakeRealtimeNs), result);
}

void ClockTimingSource::wakeThread(PerThreadData& record)
{
    // The aborting thread stored the aborted state first; waking every
    // waiter on the word is enough, whatever kernel this is.
    const long rc = futexCall(&record.state, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, 0);
    if (rc < 0)
        logMessage(LOG_ERR, "sched_wake_up system call failed (%d), cannot abort timed loop",
                   -errno);
}

void ClockTimingSource::release(PerThreadData&)
{
    g_timingSourceManager->releaseStructureReference(name);
}

void ClockTimingSource::reportError(ErrorCluster* error)
{
    SetErrorCluster(error, CTimingSourceException(aborted.load(std::memory_order_acquire)
                                                      ? kNoSuchTimingSource
                                                      : kTimingSourceFailed,
                                                  name.c_str()));
}

AbsoluteTimingSource::AbsoluteTimingSource(Clock clock) : ClockTimingSource(clock, "<absolute>")
{
    startTime.store(kEpoch1904Ns, std::memory_order_release);
}

ResettableTimingSource::ResettableTimingSource(Clock clock)
    : ClockTimingSource(clock, "<resettable>")
{
}

}  // namespace pxalarms
