// highResTiming.h - time conversions shared by every timing source, and the
// plain waits on CLOCK_MONOTONIC exported to generated code.
//
// All internal times are signed 64-bit nanoseconds.  The waits sleep to an
// absolute time, so repeated waits for the next multiple never drift.
#pragma once

#include <time.h>

#include <cstdint>

namespace pxalarms {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerUs = 1000;

inline int64_t toNanoseconds(const timespec& ts)
{
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + static_cast<int64_t>(ts.tv_nsec);
}

// Keeps the full 64-bit seconds where time_t has them, so deadlines after
// 2038 survive on 32-bit targets built with 64-bit time_t.  The one path
// from nanoseconds to a timespec; callers pass times after 1970.  Inline,
// like nowNs, because every period wait converts and reads the clock.
inline timespec toTimespec(const int64_t& ns)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return ts;
}

// Deadline arithmetic saturates instead of wrapping: a host's "never"
// (a tick count near the end of int64) must become the latest possible
// time, not a time in the past.
inline int64_t saturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

inline int64_t saturatingSub(int64_t a, int64_t b)
{
    int64_t difference;
    if (!__builtin_sub_overflow(a, b, &difference))
        return difference;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

inline int64_t saturatingMul(int64_t a, int64_t b)
{
    int64_t product;
    if (!__builtin_mul_overflow(a, b, &product))
        return product;
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

// The absolute time timeoutMs after nowNs (same clock); a negative
// time-out gives a deadline that has already passed.
inline int64_t deadlineAfterMs(int64_t nowNs, int32_t timeoutMs)
{
    return saturatingAdd(nowNs, static_cast<int64_t>(timeoutMs) * 1000000);
}

// The microsecond waits widen before multiplying: 5,000,000 us is 5 s, not
// 5 s modulo 2^32 ns.
inline uint64_t microsecondsToNanoseconds(uint32_t us)
{
    return static_cast<uint64_t>(us) * kNsPerUs;
}

// Current time of the given clock in nanoseconds.
inline int64_t nowNs(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return toNanoseconds(ts);
}

// Sleeps until now + ns, or until the next multiple of ns on CLOCK_MONOTONIC,
// and returns the absolute target.  Signals do not shorten the wait.
int64_t relWaitNS(const uint64_t& ns, bool toNextMultiple);

}  // namespace pxalarms
