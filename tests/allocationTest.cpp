// The paths a running loop takes every period, and the ticket bookkeeping,
// must not touch the heap: an allocation there can block on the allocator's
// lock behind a lower-priority thread.
#include "allocationProbe.h"
#include "convertLStr.h"
#include "hostRuntime.h"
#include "testSupport.h"
#include "threadRunner.h"

using testsupport::allocationsDuring;

TEST(NoAllocation, TicketsTraceEventsAndShortWaitsAllocateNothing)
{
    // Without this a replacement not in effect would pass. A new-expression
    // may be elided by the optimiser; a call may not.
    ASSERT_EQ(allocationsDuring([] { ::operator delete(::operator new(16)); }), 1);

    testsupport::TempTree tree;
    tree.write("/sys/kernel/debug/tracing/trace_dr_ptk_marker", "");
    testsupport::ReloadedLibrary library(tree.root());
    SetLogMode__DRAVICON_pxalarms(2);
    pxalarms::g_traceMarker->writeEvent(pxalarms::TraceEvent::kWaitStart);  // warm-up
    testsupport::HostError error;
    AlarmRef refs[128]{};
    const long made = allocationsDuring([&] {
        // A full table uses every seat and every free-stack slot.
        for (int round = 0; round < 3; ++round) {
            for (AlarmRef& ref : refs)
                AlarmNew__DRAVICON_pxalarms("loop", 0, &ref, error.get());
            for (AlarmRef& ref : refs)
                AlarmDeleteRef__DRAVICON_pxalarms(&ref, error.get());
        }
        for (int i = 0; i < 1000; ++i)
            pxalarms::g_traceMarker->writeEvent(pxalarms::TraceEvent::kFinishedLate);
        iTSC_WaitClocks_C(10000);
        iTSC_WaitUntilNextMultipleMicroSeconds_C(100);
    });
    SetLogMode__DRAVICON_pxalarms(0);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(error.cluster.status, 0);
    EXPECT_EQ(tree.read("/sys/kernel/debug/tracing/trace_dr_ptk_marker").size(), 4u * 1001u);
}

TEST(NoAllocation, SteadyStatePeriodWaitAllocatesNothing)
{
    if (!testsupport::canUseRealTime())
        GTEST_SKIP() << "SCHED_FIFO is refused here: the loop cannot get its priority";
    testsupport::ThreadRunner thread;
    const long made = thread.run([] {
        TimeParamRec rec{};
        pxalarms::StringToLStr(&rec.name, "steady");
        // 1 us periods in mode 4: every wait is due at once, so 10,000 are quick.
        testsupport::setRunnable(rec, 1, 4, 40);
        AlarmRef ref{};
        AlarmNew__DRAVICON_pxalarms("steady", 0, &ref, &rec.error);
        AlarmActivate80__DRAVICON_pxalarms(&ref, &rec, 2, 4, 0, 0);
        for (int i = 0; i < 3; ++i)  // the first calls apply the parameters
            Wait80__DRAVICON_pxalarms(&rec, 1);
        const long steady = allocationsDuring([&] {
            for (int i = 0; i < 10000; ++i)
                Wait80__DRAVICON_pxalarms(&rec, 1);
        });
        EXPECT_EQ(rec.error.status, 0);
        DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ref.ticket), &rec.error);
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, &rec.error);
        for (LStr** handle : {rec.name, rec.error.source})
            hostsub::disposeHandle(handle);
        return steady;
    });
    EXPECT_EQ(made, 0);
}
