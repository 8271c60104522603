// Time conversions and the exported CLOCK_MONOTONIC waits.  The waits are
// checked only for the lower bound they promise: a loaded machine may wake
// them late, never early.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "highResTiming.h"
#include "pxalarms.h"

using namespace pxalarms;

namespace {

int64_t monotonicNs()
{
    return nowNs(CLOCK_MONOTONIC);
}

}  // namespace

TEST(HighResTiming, TimespecAndNanosecondsConvertBothWays)
{
    const timespec t = toTimespec(1700000000123456789LL);
    EXPECT_EQ(t.tv_sec, 1700000000);
    EXPECT_EQ(t.tv_nsec, 123456789);
    EXPECT_EQ(toNanoseconds(timespec{3, 7}), 3000000007LL);
    EXPECT_EQ(toNanoseconds(timespec{2147483647, 999999999}), 2147483647999999999LL)
        << "the seconds must be widened before scaling";
    for (int64_t ns : {0LL, 1LL, 999999999LL, 1000000000LL, 1700000000123456789LL})
        EXPECT_EQ(toNanoseconds(toTimespec(ns)), ns) << ns;

    // Negative times truncate toward zero: the remainder keeps the sign.
    const timespec minus = toTimespec(-1500000000LL);
    EXPECT_EQ(minus.tv_sec, -1);
    EXPECT_EQ(minus.tv_nsec, -500000000);
    EXPECT_EQ(toTimespec(-1).tv_sec, 0);
    EXPECT_EQ(toTimespec(-1).tv_nsec, -1);
    EXPECT_EQ(toNanoseconds(minus), -1500000000LL);
}

TEST(HighResTiming, DeadlinesAfter2038SurviveTheConversion)
{
#ifdef __arm__
    // The product build pairs a 32-bit long with a 64-bit time_t.
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_EQ(sizeof(time_t), 8u);
#endif
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "32-bit time_t cannot express the year 2100";
    const int64_t year2100Ns = 4102444800LL * kNsPerSecond + 250;
    const timespec t = toTimespec(year2100Ns);
    EXPECT_EQ(static_cast<int64_t>(t.tv_sec), 4102444800LL);
    EXPECT_EQ(t.tv_nsec, 250);
    EXPECT_EQ(toNanoseconds(t), year2100Ns);
}

TEST(HighResTiming, MicrosecondArgumentsWidenBeforeScaling)
{
    EXPECT_EQ(microsecondsToNanoseconds(5000000), 5000000000ULL) << "not 5 s modulo 2^32 ns";
    EXPECT_EQ(microsecondsToNanoseconds(4294967), 4294967000ULL);
    EXPECT_EQ(microsecondsToNanoseconds(UINT32_MAX), 4294967295000ULL);
    EXPECT_EQ(microsecondsToNanoseconds(0), 0ULL);
}

TEST(HighResTiming, WaitsForTheNextMultipleReturnAMultipleNotBeforeEntry)
{
    EXPECT_EQ(iTSC_WaitUntilNextMultipleClocks_C(0), 0);
    EXPECT_EQ(iTSC_WaitUntilNextMultipleMicroSeconds_C(0), 0);

    int64_t entry = monotonicNs();
    const int64_t targetNs = iTSC_WaitUntilNextMultipleClocks_C(1000000);
    EXPECT_EQ(targetNs % 1000000, 0);
    EXPECT_GE(targetNs, entry);
    EXPECT_GE(monotonicNs(), targetNs) << "returned before its target";

    entry = monotonicNs();
    const int64_t targetUs = iTSC_WaitUntilNextMultipleMicroSeconds_C(2500);
    EXPECT_EQ(targetUs % 2500, 0);
    EXPECT_GE(targetUs * 1000, entry);
    EXPECT_GE(monotonicNs(), targetUs * 1000);

    // Two waits on the same interval wake at successive multiples.
    const int64_t first = iTSC_WaitUntilNextMultipleClocks_C(3000000);
    const int64_t second = iTSC_WaitUntilNextMultipleClocks_C(3000000);
    EXPECT_GE(second, first);
    EXPECT_EQ((second - first) % 3000000, 0);
}

TEST(HighResTiming, RelativeWaitsSleepAtLeastTheirDuration)
{
    int64_t entry = monotonicNs();
    const int64_t targetNs = iTSC_WaitClocks_C(200000);
    EXPECT_GE(targetNs, entry + 200000);
    EXPECT_GE(monotonicNs(), targetNs);

    entry = monotonicNs();
    const int64_t targetUs = iTSC_WaitMicroSeconds_C(1500);
    // The result is the target in whole microseconds, truncated.
    EXPECT_GT(targetUs * 1000 + 1000, entry + 1500000);
    EXPECT_GE(monotonicNs(), targetUs * 1000);

    // A zero duration returns the current time without sleeping.
    entry = monotonicNs();
    const int64_t nowNsResult = iTSC_WaitClocks_C(0);
    const int64_t nowUsResult = iTSC_WaitMicroSeconds_C(0);
    const int64_t exit = monotonicNs();
    EXPECT_GE(nowNsResult, entry);
    EXPECT_LE(nowNsResult, exit);
    EXPECT_GE(nowUsResult, entry / 1000);
    EXPECT_LE(nowUsResult, exit / 1000);
}

TEST(HighResTiming, SignalDoesNotShortenTheWait)
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);  // no SA_RESTART
    std::atomic<bool> started{false};
    int64_t target = 0;
    int64_t woke = 0;
    std::thread sleeper([&] {
        started.store(true);
        target = iTSC_WaitClocks_C(50000000);
        woke = monotonicNs();
    });
    while (!started.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(woke, target);
}

TEST(HighResTiming, SupportsTSCReportsWhetherTheClockCountsSingleNanoseconds)
{
    timespec res{};
    const bool readable = clock_getres(CLOCK_MONOTONIC, &res) == 0;
    EXPECT_EQ(SupportsTSC__DRAVICON_pxalarms(), readable && res.tv_nsec == 1 ? 1 : 0);
}
