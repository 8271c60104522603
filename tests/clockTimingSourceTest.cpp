// Clock timing sources: tick arithmetic, sleeps, time-outs and aborts.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "highResTiming.h"
#include "platformSeams.h"
#include "testSupport.h"

using namespace pxalarms;
using testsupport::RunningRecord;

TEST(ClockTimingSource, TicksCountFromStartAndTruncateTowardZero)
{
    ResettableTimingSource ms(Clock::kMilliseconds);
    EXPECT_EQ(ms.getTick(12345), 0) << "a source that has not started is at tick 0";
    const int64_t start = 1700000000LL * kNsPerSecond;
    ms.reset(start);
    EXPECT_EQ(ms.getTick(start + 2999999), 2);
    EXPECT_EQ(ms.getTick(start - 1), 0) << "just before tick 0 is not tick -1";
    EXPECT_EQ(absoluteMsSource->getTick(1), 2082844800000LL) << "1970 in ms since 1904";
    EXPECT_EQ(absoluteUsSource->getTick(1), 2082844800000000LL);
}

// A wait ends at its tick or its time-out (none when 0 or less), never
// earlier.  A past tick returns at once, even one before 1970 that the
// kernel would refuse; one beyond the kernel's range waits for the time-out.
TEST(ClockTimingSource, WaitsEndAtTheTickOrTheTimeOutNeverEarlier)
{
    constexpr int64_t kMs = 1000000;
    RunningRecord current;
    ResettableTimingSource ms(Clock::kMilliseconds);
    EXPECT_EQ(ms.waitUntilTick(current.record, 0, 0), kTickReached);
    EXPECT_TRUE(ms.started()) << "the first wait starts the count";
    const struct {
        ClockTimingSource* source;
        int64_t tick;
        int32_t timeoutMs, result;
    } cases[] = {
        {&ms, 50, 10, kTimedOut},
        {&ms, 40, 1000, kTickReached},
        {&ms, 60, 0, kTickReached},
        {&ms, 80, -3, kTickReached},
        {&*absoluteMsSource, 1000, 0, kTickReached},  // 1904 plus a second
        {&*absoluteMsSource, 9300000000000LL, 20, kTimedOut},  // a host's "never"
        {&*absoluteUsSource, INT64_MAX, 20, kTimedOut},
        {&*absoluteUsSource, INT64_MIN, 0, kTickReached},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick);
        const int64_t beforeNs = nowNs(CLOCK_REALTIME);
        EXPECT_EQ(c.source->waitUntilTick(current.record, c.tick, c.timeoutMs), c.result);
        const int64_t sleptNs = nowNs(CLOCK_REALTIME) - beforeNs;
        EXPECT_GE(sleptNs, c.result == kTimedOut ? c.timeoutMs * kMs : 0);
        EXPECT_LT(sleptNs, (std::max(c.timeoutMs, 0) + 1000) * kMs);
        if (c.result == kTickReached) {
            EXPECT_GE(c.source->getTick(0), c.tick) << "woke before its tick";
        }
    }
}

// An aborted structure's wait ends as aborted before anything else is
// looked at, even for tick 0 or a tick long past; an aborted source fails
// the wait of a structure that is not.
TEST(ClockTimingSource, AbortedStructureOrSourceEndsTheWaitAtOnce)
{
    RunningRecord current;
    ClockTimingSource source(Clock::kMicroseconds, "line 3");
    ResettableTimingSource fresh(Clock::kMilliseconds);
    const struct {
        ClockTimingSource* source;
        int64_t tick;
        StructureState state;
        int32_t result;
    } cases[] = {
        {&fresh, 0, StructureState::kAborted, kStructureWasAborted},
        {&*absoluteMsSource, 1000, StructureState::kAborted, kStructureWasAborted},
        {&source, 5, StructureState::kAborted, kStructureWasAborted},
        {&source, 5, StructureState::kRunning, kSourceFailed},
    };
    source.abort();
    for (const auto& c : cases) {
        current.record.setState(c.state);
        EXPECT_EQ(c.source->waitUntilTick(current.record, c.tick, 10), c.result) << c.tick;
    }
    EXPECT_FALSE(fresh.started()) << "an aborted wait started the count";
    testsupport::HostError error;
    source.reportError(error.get());
    EXPECT_EQ(error.cluster.code, kNoSuchTimingSource);
    EXPECT_EQ(error.text(), std::string("<append>\n\r<b>Timing source:</b> line 3") + '\0');
}

// An abort stored at any moment of a sleep's entry ends it at once.
TEST(ClockTimingSource, AbortAtAnyMomentIsNeverSleptThrough)
{
    std::mt19937 random(20261206);
    for (int round = 0; round < 400 / testsupport::kEmulatorSlowdown; ++round) {
        PerThreadData record;
        record.setState(StructureState::kRunning);
        std::atomic<bool> ready{false};
        int32_t result = -1;
        std::thread loop([&] {
            ready = true;
            result = absoluteUsSource->waitUntilTick(record, absoluteUsSource->getTick(0) + 10000000, 0);
        });
        while (!ready)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        const auto abortTime = std::chrono::steady_clock::now();
        record.setState(StructureState::kAborted);
        absoluteUsSource->wakeThread(record);
        loop.join();
        ASSERT_EQ(result, kStructureWasAborted) << "round " << round;
        ASSERT_LT(std::chrono::steady_clock::now() - abortTime, std::chrono::seconds(5))
            << "round " << round << " slept through its abort";
    }
}

// A signal handled without SA_RESTART ends neither a source's sleep nor an
// exported wait early.
TEST(ClockTimingSource, SignalDoesNotEndASleepEarly)
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR2, &action, nullptr);
    ResettableTimingSource source(Clock::kMilliseconds);
    source.reset(nowNs(CLOCK_REALTIME));
    const std::function<bool()> sleeps[] = {
        [&] {
            RunningRecord current;
            const int64_t tick = source.getTick(0) + 60;
            return source.waitUntilTick(current.record, tick, 0) == kTickReached &&
                   source.getTick(0) >= tick;
        },
        [] {
            const int64_t targetNs = iTSC_WaitClocks_C(50000000);
            return nowNs(CLOCK_MONOTONIC) >= targetNs;
        },
    };
    for (const auto& sleep : sleeps) {
        bool onTime = false;
        std::thread sleeper([&] { onTime = sleep(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        pthread_kill(sleeper.native_handle(), SIGUSR2);
        sleeper.join();
        EXPECT_TRUE(onTime);
    }
}

#if defined(__NR_futex_time64)
namespace {
std::atomic<int> g_time64Calls{0};
std::atomic<int32_t> g_lastOldSec{0};

// A kernel before 5.1: the 64-bit-time entry point is missing.  A deadline
// at the old call's last second is answered at once instead of slept.
long oldKernelFutex(long number, void* word, int op, int32_t value, const void* timeout,
                    uint32_t bitset)
{
    if (number == __NR_futex_time64) {
        ++g_time64Calls;
        errno = ENOSYS;
        return -1;
    }
    const int32_t sec = timeout != nullptr ? static_cast<const int32_t*>(timeout)[0] : 0;
    g_lastOldSec = sec;
    if (sec == INT32_MAX) {
        errno = ETIMEDOUT;
        return -1;
    }
    return syscall(number, word, op, value, timeout, nullptr, bitset);
}
}  // namespace
#endif

// Waits and abort wake-ups fall back to the 32-bit-time futex call, the
// refusal is asked once, and a deadline past 2038 is clamped, not wrapped.
TEST(ClockTimingSource, KernelWithoutTime64FutexStillSleepsAndWakes)
{
#if !defined(__NR_futex_time64)
    GTEST_SKIP() << "one futex entry point on this target: only 32-bit ones have two";
#else
    pxalarms::testing::setFutexHook(oldKernelFutex);
    pxalarms::testing::forgetFutexFallback();
    RunningRecord current;
    ResettableTimingSource ms(Clock::kMilliseconds);
    ms.waitUntilTick(current.record, 0, 0);
    EXPECT_EQ(ms.waitUntilTick(current.record, 20, 0), kTickReached);
    EXPECT_GE(ms.getTick(0), 20) << "woke before its tick";
    EXPECT_EQ(absoluteMsSource->waitUntilTick(current.record, 6200000000000LL, 0), kTickReached);
    EXPECT_EQ(g_lastOldSec.load(), INT32_MAX) << "a year-2100 deadline";
    int32_t result = -1;
    std::thread loop([&] { result = ms.waitUntilTick(current.record, 600000, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    current.record.setState(StructureState::kAborted);
    ms.wakeThread(current.record);
    loop.join();
    EXPECT_EQ(result, kStructureWasAborted);
    EXPECT_EQ(g_time64Calls.load(), 1);
    pxalarms::testing::setFutexHook(nullptr);
    pxalarms::testing::forgetFutexFallback();
#endif
}
