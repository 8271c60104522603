// Time conversions and the exported CLOCK_MONOTONIC waits.  The waits are
// checked only for the lower bound they promise: a loaded machine may wake
// them late, never early.  A signal during a wait: clockTimingSourceTest.cpp.
#include <cstdint>

#include "highResTiming.h"
#include "testSupport.h"

using namespace pxalarms;

TEST(HighResTiming, ConversionsWidenBeforeScalingAndSurvive2038)
{
    EXPECT_EQ(toNanoseconds(timespec{2147483647, 999999999}), 2147483647999999999LL);
    const timespec minus = toTimespec(-1500000000LL);
    EXPECT_EQ(minus.tv_sec, -1) << "negative times truncate toward zero";
    EXPECT_EQ(minus.tv_nsec, -500000000);
    EXPECT_EQ(microsecondsToNanoseconds(UINT32_MAX), 4294967295000ULL) << "not modulo 2^32 ns";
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
    const struct {
        int64_t (*wait)(uint32_t);
        uint32_t amount;
        int64_t nsPerUnit;
        bool toNextMultiple;
    } cases[] = {
        {iTSC_WaitUntilNextMultipleClocks_C, 1000000, 1, true},
        {iTSC_WaitUntilNextMultipleMicroSeconds_C, 2500, 1000, true},
        {iTSC_WaitClocks_C, 200000, 1, false},
        {iTSC_WaitMicroSeconds_C, 1500, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        const int64_t entryNs = nowNs(CLOCK_MONOTONIC);
        const int64_t targetNs = c.wait(c.amount) * c.nsPerUnit;
        const int64_t amountNs = c.amount * c.nsPerUnit;
        if (c.toNextMultiple) {
            EXPECT_EQ(targetNs % amountNs, 0);
            EXPECT_GE(targetNs, entryNs);
        } else {
            EXPECT_GT(targetNs + c.nsPerUnit, entryNs + amountNs) << "target in whole units";
        }
        EXPECT_GE(nowNs(CLOCK_MONOTONIC), targetNs) << "returned before its target";
    }
    EXPECT_EQ(iTSC_WaitUntilNextMultipleClocks_C(0), 0);
}
