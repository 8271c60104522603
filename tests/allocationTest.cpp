// The paths a running loop takes every period, and the ticket bookkeeping,
// must not touch the heap: an allocation there can block on the allocator's
// lock behind a lower-priority thread.
#include "allocationProbe.h"
#include "highResTiming.h"
#include "testSupport.h"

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
