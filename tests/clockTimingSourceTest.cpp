// Clock timing sources: tick arithmetic, sleeps, time-outs and aborts.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "highResTiming.h"
#include "testSupport.h"

using namespace pxalarms;
using testsupport::CurrentRecord;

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
    CurrentRecord current;
    ResettableTimingSource ms(Clock::kMilliseconds);
    EXPECT_EQ(ms.waitUntilTick(0, 0), kTickReached);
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
        EXPECT_EQ(c.source->waitUntilTick(c.tick, c.timeoutMs), c.result);
        const int64_t sleptNs = nowNs(CLOCK_REALTIME) - beforeNs;
        EXPECT_GE(sleptNs, c.result == kTimedOut ? c.timeoutMs * kMs : 0);
        EXPECT_LT(sleptNs, (std::max(c.timeoutMs, 0) + 1000) * kMs);
        if (c.result == kTickReached) {
            EXPECT_GE(c.source->getTick(0), c.tick) << "woke before its tick";
        }
    }
}

TEST(ClockTimingSource, AbortedSourceFailsTheWaitAndReportsItsName)
{
    CurrentRecord current;
    ClockTimingSource source(Clock::kMicroseconds, "line 3");
    source.abort();
    EXPECT_EQ(source.waitUntilTick(5, 10), kSourceFailed);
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
            currentStructureKey->set(&record);
            ready = true;
            result = absoluteUsSource->waitUntilTick(absoluteUsSource->getTick(0) + 10000000, 0);
        });
        while (!ready)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        const auto abortTime = std::chrono::steady_clock::now();
        record.setState(StructureState::kAborted);
        absoluteUsSource->wakeThread(&record);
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
            CurrentRecord current;
            const int64_t tick = source.getTick(0) + 60;
            return source.waitUntilTick(tick, 0) == kTickReached && source.getTick(0) >= tick;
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
