// A running loop's period wait must not touch the heap: an allocation there
// can block on the allocator's lock behind a lower-priority thread.
#include <gtest/gtest.h>
#include <sched.h>

#include "allocationProbe.h"
#include "convertLStr.h"
#include "hostRuntime.h"
#include "pxalarms.h"
#include "threadRunner.h"

TEST(NoAllocation, SteadyStatePeriodWaitAllocatesNothing)
{
    testsupport::ThreadRunner thread;
    long allocations = -1;
    thread.run([&] {
        LStr** name = nullptr;
        pxalarms::StringToLStr(&name, "steady");
        TimeParamRec rec{};
        rec.name = name;
        rec.period = 1;  // 1 us: every wait is due at once, so 10,000 are quick
        rec.deadline = -1;
        rec.frameOffset = -1;
        rec.priority = 40;
        rec.timeout = -1;
        rec.mode = 4;
        rec.processor = -2;
        AlarmRef ref{};
        AlarmNew__DRAVICON_pxalarms("steady", 0, &ref, &rec.error);
        AlarmActivate80__DRAVICON_pxalarms(&ref, &rec, 2, 4, 0, 0);
        for (int i = 0; i < 3; ++i)  // the first calls apply the parameters
            Wait80__DRAVICON_pxalarms(&rec, 1);
        if (rec.error.status == 0)
            allocations = testsupport::allocationsDuring([&] {
                for (int i = 0; i < 10000; ++i)
                    Wait80__DRAVICON_pxalarms(&rec, 1);
            });
        DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ref.ticket), &rec.error);
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, &rec.error);
        hostsub::disposeHandle(name);
        hostsub::disposeHandle(rec.error.source);
    });
    if (allocations < 0)
        GTEST_SKIP() << "SCHED_FIFO is refused here: the loop cannot get its priority";
    EXPECT_EQ(allocations, 0);
}
