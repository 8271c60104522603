// Clock timing sources: tick arithmetic, sleeps, time-outs and aborts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "ClockTimingSources.h"
#include "highResTiming.h"
#include "processObjects.h"
#include "testSupport.h"

using namespace pxalarms;

namespace {

constexpr int64_t kMs = 1000000;

// Gives the calling thread a structure record, as activation would.
struct CurrentRecord {
    PerThreadData record;
    CurrentRecord()
    {
        record.setState(StructureState::kRunning);
        currentStructureKey->set(&record);
    }
    ~CurrentRecord() { currentStructureKey->set(nullptr); }
};

}  // namespace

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

TEST(ClockTimingSource, WaitsUntilTheTickOrTheTimeoutNeverEarlier)
{
    CurrentRecord current;
    ResettableTimingSource source(Clock::kMilliseconds);
    EXPECT_EQ(source.waitUntilTick(0, 0), kTickReached);
    EXPECT_TRUE(source.started()) << "the first wait starts the count";

    const auto t0 = std::chrono::steady_clock::now();
    source.reset(nowNs(CLOCK_REALTIME) - 1000 * kMs);
    EXPECT_EQ(source.waitUntilTick(10, 5), kTickReached);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500))
        << "a past tick returns at once";

    source.reset(nowNs(CLOCK_REALTIME));
    const int64_t before = nowNs(CLOCK_REALTIME);
    EXPECT_EQ(source.waitUntilTick(source.getTick(0) + 50, 10), kTimedOut);
    EXPECT_GE(nowNs(CLOCK_REALTIME) - before, 10 * kMs);
    for (int32_t timeoutMs : {1000, 0, -3}) {
        const int64_t tick = source.getTick(0) + 20;
        EXPECT_EQ(source.waitUntilTick(tick, timeoutMs), kTickReached) << timeoutMs;
        EXPECT_GE(source.getTick(0), tick) << "woke before its tick, timeout " << timeoutMs;
    }
}

TEST(ClockTimingSource, TicksBefore1970OrBeyondTheKernelsRangeAreSafe)
{
    CurrentRecord current;
    struct Case {
        ClockTimingSource* source;
        int64_t tick;
        int32_t timeoutMs;
        int32_t result;
    };
    const Case cases[] = {
        {&*absoluteMsSource, 1000, 0, kTickReached},  // 1904 plus a second: long past
        {&*absoluteMsSource, 9300000000000LL, 20, kTimedOut},  // a host's "never"
        {&*absoluteUsSource, INT64_MAX, 20, kTimedOut},
        {&*absoluteUsSource, INT64_MIN, 0, kTickReached},
    };
    for (const Case& c : cases) {
        const int64_t before = nowNs(CLOCK_REALTIME);
        EXPECT_EQ(c.source->waitUntilTick(c.tick, c.timeoutMs), c.result) << c.tick;
        EXPECT_GE(nowNs(CLOCK_REALTIME) - before, c.timeoutMs * kMs) << c.tick;
    }
}

TEST(ClockTimingSource, AbortedSourceOrStructureFailsTheWaitAtOnce)
{
    CurrentRecord current;
    ClockTimingSource source(Clock::kMicroseconds, "line 3");
    source.abort();
    EXPECT_EQ(source.waitUntilTick(5, 10), kSourceFailed);
    testsupport::HostError error;
    source.reportError(error.get());
    EXPECT_EQ(error.cluster.code, kNoSuchTimingSource);
    EXPECT_EQ(error.text(), std::string("<append>\n\r<b>Timing source:</b> line 3") + '\0');

    current.record.setState(StructureState::kAborted);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(absoluteMsSource->waitUntilTick(absoluteMsSource->getTick(0) + 10000, 0),
              kStructureWasAborted);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(ClockTimingSource, AbortAtAnyMomentIsNeverSleptThrough)
{
#ifdef __arm__
    constexpr int kRounds = 60;
#else
    constexpr int kRounds = 400;
#endif
    std::mt19937 random(20261206);
    std::uniform_int_distribution<int> delayUs(0, 300);
    for (int round = 0; round < kRounds; ++round) {
        PerThreadData record;
        record.setState(StructureState::kRunning);
        std::atomic<bool> ready{false};
        std::atomic<int32_t> result{-1};
        std::thread loop([&] {
            currentStructureKey->set(&record);
            ready.store(true);
            result = absoluteUsSource->waitUntilTick(absoluteUsSource->getTick(0) + 10000000, 0);
            currentStructureKey->set(nullptr);
        });
        while (!ready.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        const auto t0 = std::chrono::steady_clock::now();
        record.setState(StructureState::kAborted);
        absoluteUsSource->wakeThread(&record);
        loop.join();
        ASSERT_EQ(result.load(), kStructureWasAborted) << "round " << round;
        ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5))
            << "round " << round << " slept through its abort";
    }
}

TEST(ClockTimingSource, SignalDoesNotEndTheSleepEarly)
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR2, &action, nullptr);  // no SA_RESTART
    ResettableTimingSource source(Clock::kMilliseconds);
    source.reset(nowNs(CLOCK_REALTIME));
    const int64_t tick = source.getTick(0) + 60;
    int32_t result = -1;
    std::thread loop([&] {
        CurrentRecord current;
        result = source.waitUntilTick(tick, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    pthread_kill(loop.native_handle(), SIGUSR2);
    loop.join();
    EXPECT_EQ(result, kTickReached);
    EXPECT_GE(source.getTick(0), tick);
}

TEST(ClockTimingSource, WakeUpSyscallNumberIsReadOnceAtLoad)
{
    for (const char* content : {"451\n", "", "none\n", static_cast<const char*>(nullptr)}) {
        testsupport::TempTree tree;
        if (content != nullptr)
            tree.write("/sys/kernel/dr_syscall_sched_wake_up", content);
        testsupport::ReloadedLibrary library(tree.root());
        const int expected = content != nullptr && content[0] == '4' ? 451 : -1;
        tree.write("/sys/kernel/dr_syscall_sched_wake_up", "452\n");
        ClockTimingSource later(Clock::kMilliseconds, "later");
        EXPECT_EQ(wakeUpSyscallNumber(), expected) << (content ? content : "no file");
    }
}

TEST(ClockTimingSourceDeathTest, UnknownClockStops)
{
    EXPECT_DEATH(scaleUnits(static_cast<Clock>(7)), "Assertion `0' failed");
}
