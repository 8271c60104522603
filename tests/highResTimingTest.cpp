// Time conversions and the exported CLOCK_MONOTONIC waits.  The waits are
// checked only for the lower bound they promise: a loaded machine may wake
// them late, never early.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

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

TEST(HighResTiming, ConversionsWidenBeforeScalingAndSurvive2038)
{
    EXPECT_EQ(toNanoseconds(timespec{2147483647, 999999999}), 2147483647999999999LL);
    const timespec minus = toTimespec(-1500000000LL);
    EXPECT_EQ(minus.tv_sec, -1) << "negative times truncate toward zero";
    EXPECT_EQ(minus.tv_nsec, -500000000);
    EXPECT_EQ(microsecondsToNanoseconds(5000000), 5000000000ULL) << "not 5 s modulo 2^32 ns";
    EXPECT_EQ(microsecondsToNanoseconds(UINT32_MAX), 4294967295000ULL);

#ifdef __arm__
    // The product build pairs a 32-bit long with a 64-bit time_t.
    static_assert(sizeof(long) == 4 && sizeof(time_t) == 8, "ARM build needs 64-bit time_t");
#endif
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "32-bit time_t cannot express the year 2100";
    const timespec t = toTimespec(4102444800LL * kNsPerSecond + 250);
    EXPECT_EQ(static_cast<int64_t>(t.tv_sec), 4102444800LL);
    EXPECT_EQ(t.tv_nsec, 250);
    EXPECT_EQ(toNanoseconds(t), 4102444800LL * kNsPerSecond + 250);
}

TEST(HighResTiming, WaitsReturnTheirTargetAndNeverWakeBeforeIt)
{
    int64_t entry = monotonicNs();
    const int64_t multipleNs = iTSC_WaitUntilNextMultipleClocks_C(1000000);
    EXPECT_EQ(multipleNs % 1000000, 0);
    EXPECT_GE(multipleNs, entry);
    EXPECT_GE(monotonicNs(), multipleNs) << "returned before its target";

    entry = monotonicNs();
    const int64_t multipleUs = iTSC_WaitUntilNextMultipleMicroSeconds_C(2500);
    EXPECT_EQ(multipleUs % 2500, 0);
    EXPECT_GE(multipleUs * 1000, entry);
    EXPECT_GE(monotonicNs(), multipleUs * 1000);

    entry = monotonicNs();
    const int64_t targetNs = iTSC_WaitClocks_C(200000);
    EXPECT_GE(targetNs, entry + 200000);
    EXPECT_GE(monotonicNs(), targetNs);

    entry = monotonicNs();
    const int64_t targetUs = iTSC_WaitMicroSeconds_C(1500);
    EXPECT_GT(targetUs * 1000 + 1000, entry + 1500000) << "target in whole microseconds";
    EXPECT_GE(monotonicNs(), targetUs * 1000);
    EXPECT_EQ(iTSC_WaitUntilNextMultipleClocks_C(0), 0);
}

TEST(HighResTiming, SignalDoesNotShortenTheWait)
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);  // no SA_RESTART
    int64_t target = 0;
    int64_t woke = 0;
    std::thread sleeper([&] {
        target = iTSC_WaitClocks_C(50000000);
        woke = monotonicNs();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(woke, target);
}
