// Timed loops end to end through the exported functions: the period wait's
// schedule on a fake timing source whose ticks and wait results the test
// sets, then real loops on real clocks, and aborts from other threads.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>

#include "convertLStr.h"
#include "platformSeams.h"
#include "hostRuntime.h"
#include "schedExceptions.h"
#include "schedule.h"
#include "testSupport.h"
#include "threadRunner.h"

using namespace pxalarms;
using testsupport::ThreadRunner;

namespace {

// Ticks and wait results chosen by the test; registered as "fake".
class FakeSource : public TimingSource {
public:
    FakeSource() : TimingSource("fake") {}
    void wakeThread(PerThreadData&) override {}
    void attachThread(PerThreadData&) override {}
    void abort() override {}
    void release(PerThreadData&) override { g_timingSourceManager->releaseStructureReference(name); }
    void reportError(ErrorCluster* e) override { SetErrorCluster(e, CTimingSourceException(-817, "fake")); }
    int64_t getTick(const int64_t&) override { return tick; }
    int32_t waitUntilTick(PerThreadData& record, int64_t target, int32_t) override
    {
        lastTarget = target;
        ++waits;
        // Like every source, a wait of an aborted structure ends as aborted.
        return record.currentState() == StructureState::kAborted ? kStructureWasAborted : result;
    }

    int64_t tick = 0;
    int32_t result = 0;
    int64_t lastTarget = -1;
    int waits = 0;
};

// One structure, run on a thread of its own as the host runs it.
class Loop {
public:
    explicit Loop(const std::string& name, const std::string& source = "fake")
    {
        StringToLStr(&rec.name, name);
        StringToLStr(&rec.timingSourceName, source);
        testsupport::setRunnable(rec, 10, 1, 50);
        ErrorCluster error{};
        AlarmNew__DRAVICON_pxalarms(name.c_str(), 0, &ref, &error);
    }
    ~Loop()
    {
        deactivate();
        testsupport::HostError error;
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, error.get());
        for (LStr** h : {rec.name, rec.timingSourceName, rec.error.source, deactivation.source})
            hostsub::disposeHandle(h);
    }
    void activate(TSrcType loop = kNamedSource, TSrcType frame = kNoFrameSource, StructType type = 0)
    {
        thread.run([&] { AlarmActivate80__DRAVICON_pxalarms(&ref, &rec, loop, frame, type, 0); });
    }
    int32_t wait(FrameType frame = kIterationEnd)
    {
        return thread.run([&] { return Wait80__DRAVICON_pxalarms(&rec, frame); });
    }
    void deactivate()
    {
        thread.run([&] { DeactivateAlarm__DRAVICON_pxalarms(ticket(), &deactivation); });
    }
    uint32_t ticket() const { return static_cast<uint32_t>(ref.ticket); }

    TimeParamRec rec{};
    AlarmRef ref{};
    ErrorCluster deactivation{};
    ThreadRunner thread;
};

const std::string kStructure = "<append>\n\r<b>Timed structure(s):</b> ";

class TimedLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::canUseRealTime())
            GTEST_SKIP() << "SCHED_FIFO is refused here: timed loops cannot get their priority";
        auto source = std::make_unique<FakeSource>();
        fake = source.get();
        g_timingSourceManager->addTSrc("fake", std::move(source));
    }
    void TearDown() override
    {
        if (fake != nullptr)
            g_timingSourceManager->releaseTSrc("fake");
    }
    FakeSource* fake = nullptr;
};

}  // namespace

// The schedule after a call at tick `now`, given what the host passed back.
TEST_F(TimedLoop, PeriodWaitFollowsTheScheduleOfEachMode)
{
    struct Case {
        const char* what;
        uint32_t mode;
        int64_t deadline, expectedStartIn;
        int32_t wakeReasonIn;
        int64_t now;
        int64_t expectedStart, target, expectedEnd;
        int late;
        int64_t offset = 0;
    };
    const Case cases[] = {
        {"on time at the last tick", 1, -1, 90, 0, 99, 100, 100, 99, 0},
        {"one tick late", 1, -1, 90, 0, 100, 100, 100, 99, 1},
        {"mode 1 runs every missed period", 1, -1, 90, 0, 125, 100, 125, 99, 1},
        {"mode 3 moves onto today's phase", 3, -1, 90, 0, 125, 105, 125, 99, 1},
        {"mode 4 starts a new phase", 4, -1, 90, 0, 125, 125, 125, 99, 1},
        {"mode 2 keeps the grid", 2, -1, 90, 0, 125, 130, 130, 99, 1},
        {"mode 2 on a shifted grid", 2, -1, 90, 0, 122, 125, 125, 99, 1, 5},
        {"a timed-out wait keeps the schedule", 1, -1, 90, 5, 85, 90, 90, 99, 0},
        {"deadline 4", 1, 4, 90, 0, 95, 100, 100, 93, 1},
        {"deadline 0", 1, 0, 90, 0, 95, 100, 100, 90, 1},
        {"a huge deadline never wraps", 1, INT64_MAX, 90, 0, 95, 100, 100, INT64_MAX, 0},
        {"a new offset moves the schedule", 1, -1, 90, 0, 85, 120, 120, 99, 0, 120},
        {"an unchanged offset does not", 1, -1, 90, 0, 85, 100, 100, 99, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop("modes");
        loop.rec.mode = c.mode;
        loop.rec.deadline = c.deadline;
        loop.activate();
        fake->tick = 0;
        ASSERT_EQ(loop.wait(), 0);
        EXPECT_EQ(fake->lastTarget, 0) << "the first iteration waits for the offset";
        loop.rec.expectedStart = c.expectedStartIn;
        loop.rec.wakeReason = c.wakeReasonIn;
        loop.rec.offset = c.offset;
        fake->tick = c.now;
        EXPECT_EQ(loop.wait(), 0);
        EXPECT_EQ(loop.rec.expectedStart, c.expectedStart);
        EXPECT_EQ(fake->lastTarget, c.target);
        EXPECT_EQ(loop.rec.expectedEnd, c.expectedEnd);
        EXPECT_EQ(loop.rec.actualEnd, c.now);
        EXPECT_EQ(loop.rec.finishedLate, c.late);
        EXPECT_EQ(loop.rec.iterationDuration, c.now - c.expectedStartIn);
        EXPECT_EQ(loop.rec.error.status, 0);
    }
}

// Each mode's arithmetic alone, from (mode, now, expectedStart, period,
// offset); mode 2's grid passes through the offset whatever its size.
TEST(Schedule, EveryModeReschedulesAsDocumented)
{
    constexpr int64_t k2026 = 3973881600000LL;  // ms since 1904: a real absolute offset
    const struct {
        uint32_t mode;
        int64_t now, start, period, offset;
        bool ignoresOffset;
        int64_t target, newStart;
    } cases[] = {
        {1, 125, 100, 10, 0, false, 125, 100},
        {3, 125, 100, 10, 0, false, 125, 105},
        {4, 125, 100, 10, 0, false, 125, 125},
        {2, 125, 100, 10, 0, false, 130, 130},
        {9, 125, 100, 10, 0, false, 100, 100},
        {2, 40, 0, 10, 120, false, 120, 120},  // waits for its offset
        {3, 140, 0, 0, 5, false, 140, 140},    // period 0
        {2, 0, 0, 10, 0, false, 0, 0},
        {2, 205, 150, 100, 50, false, 250, 250},
        {2, 205, 200, 100, 100, false, 300, 300},
        {2, 405, 350, 100, 250, false, 450, 450},
        {2, 405, 350, 100, 250, true, 500, 500},
        {2, k2026 + 12345, k2026, 10, k2026, false, k2026 + 12350, k2026 + 12350},
        {2, INT64_MAX - 3, 0, 10, 0, false, INT64_MAX, INT64_MAX},
    };
    for (const auto& c : cases) {
        const Schedule next = reschedule(c.mode, c.now, c.start, c.period, c.offset, c.ignoresOffset);
        EXPECT_EQ(next.target, c.target) << "mode " << c.mode << " at " << c.now;
        EXPECT_EQ(next.expectedStart, c.newStart) << "mode " << c.mode << " at " << c.now;
    }
}

// What each call reports: its result, the wake reason, the error code and
// whether it waited; on the first call, or on a later one after a first call
// that set every parameter.
TEST_F(TimedLoop, EachCallReportsItsOutcome)
{
    using Prepare = void (*)(Loop&, FakeSource&);
    struct Case {
        const char* what;
        Prepare prepare;
        FrameType frame;
        int32_t result, wakeReason, code;
        bool waited, onFirstCall = false;
    };
    const Case cases[] = {
        {"no time-out on the first call", [](Loop& l, FakeSource&) { l.rec.timeout = 0; }, 1,
         -1, 4, -820, false, true},
        {"no mode on the first call", [](Loop& l, FakeSource&) { l.rec.mode = 0; }, 1, -1, 4,
         -820, false, true},
        {"no priority on the first call", [](Loop& l, FakeSource&) { l.rec.priority = -1; }, 1,
         -1, 4, -820, false, true},
        {"unchanged fields are filled in", [](Loop& l, FakeSource&) { l.rec.period = -1; }, 1,
         0, 0, 0, true},
        {"an out-of-range priority", [](Loop& l, FakeSource&) { l.rec.priority = 70000; }, 1, 0,
         4, -818, false},
        {"a processor that does not exist", [](Loop& l, FakeSource&) { l.rec.processor = 4096; },
         1, 0, 4, -825, false},
        {"aborted while waiting", [](Loop&, FakeSource& f) { f.result = 1; }, 1, 0, 1, -816,
         true},
        {"the source failed while waiting", [](Loop&, FakeSource& f) { f.result = 3; }, 1, 0, 3,
         -817, true},
        {"a timed-out wait", [](Loop&, FakeSource& f) { f.result = 5; }, 1, 0, 5, 0, true},
        {"the previous wait was aborted", [](Loop& l, FakeSource&) { l.rec.wakeReason = 1; }, 1,
         -816, 1, -816, false},
        {"the previous wait failed", [](Loop& l, FakeSource&) { l.rec.wakeReason = 3; }, 1,
         -817, 3, -817, false},
        {"the end of the structure", [](Loop&, FakeSource& f) { f.result = 1; }, 8, 0, 0, 0,
         false},
        {"a frame starting at once", [](Loop&, FakeSource& f) { f.tick = 7; }, 2, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loop loop("outcome");
        loop.activate(0, 3);
        fake->result = 0;
        if (!c.onFirstCall) {
            ASSERT_EQ(loop.wait(), 0);
        }
        const int waits = fake->waits;
        c.prepare(loop, *fake);
        EXPECT_EQ(loop.wait(c.frame), c.result);
        EXPECT_EQ(loop.rec.wakeReason, c.wakeReason);
        EXPECT_EQ(loop.rec.error.code, c.code);
        EXPECT_EQ(fake->waits, waits + (c.waited ? 1 : 0));
        EXPECT_EQ(loop.rec.period, 10) << "a saved value is written back";
        if (c.onFirstCall) {
            EXPECT_EQ(loop.wait(), 0) << "an error still set makes the call return at once";
        }
        if (c.code == -816) {
            EXPECT_EQ(hostsub::text(loop.rec.error.source), kStructure + "outcome" + '\0');
        }
        if (c.frame == 2) {
            EXPECT_EQ(fake->lastTarget, 7);
        }
    }
}

bool isListedAt(pthread_t thread, int32_t tlPrio)
{
    bool listed = false;
    g_priorityMapper->inspect([&](const tPrioSlot(&slots)[kNumPrioSlots]) {
        for (const tPrioSlot& slot : slots)
            for (const MappedThread& t : slot.threads)
                listed |= pthread_equal(t.handle, thread) && (tlPrio < 0 || slot.tlPrio == tlPrio);
    });
    return listed;
}

// A failed start reports its cause and gives back what it took: no
// reference on the source, no mapping, no real-time priority.
TEST_F(TimedLoop, FailedActivationReportsAndGivesEverythingBack)
{
    PXBoolean noMove = 0;
    AlarmAddToGroup__DRAVICON_pxalarms("grouped", nullptr, 20, &noMove, nullptr);
    AlarmAddToGroup__DRAVICON_pxalarms("absent", nullptr, 20, &noMove, nullptr);
    struct Case {
        const char* name;
        const char* source;
        TSrcType loop, frame;
        int32_t code;
        std::string named;
    };
    const std::string source = "<append>\n\r<b>Timing source:</b> ";
    const Case cases[] = {
        {"unknown", "nowhere", 0, 4, -805, source + "nowhere"},
        {"code3", "fake", 3, 4, -805, source + "fake"},
        {"code9", "fake", 9, 4, -805, source + "fake"},
        {"frame0", "fake", 0, 0, -805, source + "secondary"},
        {"grouped", "fake", 0, 4, -821, kStructure + "grouped"},
        {"ticket", "fake", 0, 4, -804, kStructure + "ticket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop(c.name, c.source);
        const int32_t ticket = loop.ref.ticket;
        if (c.code == -804)
            loop.ref.ticket = 200;
        loop.activate(c.loop, c.frame);
        EXPECT_EQ(loop.rec.error.code, c.code);
        EXPECT_EQ(hostsub::text(loop.rec.error.source), c.named + '\0');
        EXPECT_EQ(g_timingSourceManager->referenceCount("fake"), 1u);
        EXPECT_EQ(loop.thread.policy(), SCHED_OTHER);
        EXPECT_FALSE(isListedAt(loop.thread.handle(), -1)) << "a mapping was left behind";
        EXPECT_EQ(loop.wait(), 0);
        EXPECT_EQ(loop.rec.wakeReason, 4);
        loop.ref.ticket = ticket;
    }
    ResetGroup__DRAVICON_pxalarms(nullptr, nullptr);
}

// A record is used only by the thread it is active on: a thread that
// activated nothing, or whose structure ended and whose seat another
// structure holds now, gets -804 and touches nothing of it.
TEST_F(TimedLoop, OnlyTheThreadAStructureIsActiveOnUsesItsRecord)
{
    Loop loop("twice");
    loop.activate();
    loop.activate();
    EXPECT_EQ(g_timingSourceManager->referenceCount("fake"), 2u);
    ThreadRunner stranger;
    stranger.run([&] { DeactivateAlarm__DRAVICON_pxalarms(loop.ticket(), &loop.deactivation); });
    EXPECT_EQ(loop.deactivation.code, -804) << "another thread's running loop";
    hostsub::disposeHandle(std::exchange(loop.deactivation, ErrorCluster{}).source);
    testsupport::HostError error;
    AlarmDeleteRef__DRAVICON_pxalarms(&loop.ref, error.get());
    Loop held("held");
    EXPECT_NE(held.ref.ticket, loop.ref.ticket) << "an active structure's seat was sold";
    loop.deactivate();
    EXPECT_EQ(loop.thread.policy(), SCHED_OTHER);
    EXPECT_EQ(g_timingSourceManager->referenceCount("fake"), 1u);
    EXPECT_EQ(stranger.run([&] { return Wait80__DRAVICON_pxalarms(&loop.rec, 1); }), -1);
    EXPECT_EQ(loop.rec.error.code, -804);
    Loop next("next");
    ASSERT_EQ(next.ref.ticket, loop.ref.ticket) << "the seat is sold again";
    loop.ref.ticket = -1;
    next.activate();
    ASSERT_EQ(next.wait(), 0);
    const int64_t schedule = next.rec.expectedStart;
    loop.rec.error.status = 0;
    loop.rec.period = 77;
    EXPECT_EQ(loop.wait(), -1) << "a stray wait on the ended structure's thread";
    EXPECT_EQ(loop.rec.error.code, -804);
    EXPECT_EQ(next.wait(), 0);
    EXPECT_EQ(next.rec.expectedStart, schedule + 10) << "the stray wait moved another loop";
    // Its ticket returned while it runs, a structure activated again ends
    // its run and refuses the new one, so the seat cannot be lost.
    AlarmDeleteRef__DRAVICON_pxalarms(&next.ref, error.get());
    next.activate();
    EXPECT_EQ(next.rec.error.code, -804);
    EXPECT_EQ(next.thread.policy(), SCHED_OTHER);
    EXPECT_EQ(g_timingSourceManager->referenceCount("fake"), 1u);
    Loop again("again");
    EXPECT_EQ(again.ref.ticket, std::exchange(next.ref.ticket, -1)) << "the seat is free";
}

// A structure belongs to the thread activating it from the first step: an
// activation from another thread meanwhile is refused, and gives back none
// of the first thread's mapping when it fails.
TEST_F(TimedLoop, AStructureBeingActivatedBelongsToItsThread)
{
    PXBoolean noMove = 0;
    const int32_t startMs = 300 * testsupport::kEmulatorSlowdown;
    AlarmAddToGroup__DRAVICON_pxalarms("slow", nullptr, startMs, &noMove, nullptr);
    AlarmAddToGroup__DRAVICON_pxalarms("absent", nullptr, startMs, &noMove, nullptr);
    Loop slow("slow");
    std::thread starting([&] { slow.activate(); });  // waits in vain for "absent"
    EXPECT_TRUE(testsupport::eventually([&] {
        return g_alarmTable->withObject(static_cast<short>(slow.ticket()),
                                        [](PerThreadData& r) { return r.activeOwner.load() != 0; });
    }));
    Loop intruder("intruder");
    AlarmRef ref = slow.ref;
    intruder.thread.run([&] { AlarmActivate80__DRAVICON_pxalarms(&ref, &intruder.rec, 0, 4, 0, 0); });
    EXPECT_EQ(intruder.rec.error.code, -804);
    starting.join();
    EXPECT_EQ(slow.rec.error.code, -821);
    for (Loop* loop : {&slow, &intruder}) {
        EXPECT_EQ(loop->thread.policy(), SCHED_OTHER);
        EXPECT_FALSE(isListedAt(loop->thread.handle(), -1)) << "a mapping was left behind";
    }
    EXPECT_EQ(g_timingSourceManager->referenceCount("fake"), 1u);
    ResetGroup__DRAVICON_pxalarms(nullptr, nullptr);
}

// An abort by name reaches only a structure of that name, even while the
// seat passes from it to the next: lookup and abort are one step.
TEST_F(TimedLoop, AbortByNameNeverReachesTheSeatsNextStructure)
{
    Loop loop("X");
    std::atomic<bool> done{false};
    std::thread aborter([&] {
        while (!done) {
            testsupport::HostError error;
            AlarmAbort__DRAVICON_pxalarms("X", 0, error.get());
        }
    });
    int wrongAborts = 0;
    for (int i = 0; i < 600 / testsupport::kEmulatorSlowdown; ++i) {
        hostsub::disposeHandle(std::exchange(loop.rec.error, ErrorCluster{}).source);
        StringToLStr(&loop.rec.name, i % 2 == 0 ? "X" : "Y");
        loop.rec.wakeReason = 0;
        loop.activate();
        loop.wait();
        wrongAborts += i % 2 == 1 && loop.rec.wakeReason == 1;
        loop.deactivate();
    }
    done = true;
    aborter.join();
    EXPECT_EQ(wrongAborts, 0);
}

// A 1 ms loop on a real clock: the schedule advances by exactly one period
// per iteration, no wake-up comes early, priority and processor changes
// between iterations reach the thread, and a late end is flagged and traced.
TEST_F(TimedLoop, RealClockLoopKeepsItsScheduleAndAppliesChanges)
{
    constexpr int kIterations = 2000 / testsupport::kEmulatorSlowdown;
    Loop loop("real", "");
    loop.rec.period = 1;
    loop.rec.offset = 5;
    loop.activate(1);
    const pthread_t thread = loop.thread.handle();
    for (int i = 0; i < kIterations; ++i) {
        if (i == 10) {
            loop.rec.priority = 60;
            loop.rec.processor = 0;
        }
        ASSERT_EQ(loop.wait(), 0) << i;
        ASSERT_EQ(loop.rec.expectedStart, 5 + i);
        ASSERT_GE(loop.rec.actualStart, loop.rec.expectedStart) << "woke early at " << i;
        if (i == 10) {
            EXPECT_TRUE(isListedAt(thread, 60));
            EXPECT_FALSE(isListedAt(thread, 50)) << "one mapping per structure";
            EXPECT_EQ(loop.thread.policy(), SCHED_FIFO);
            EXPECT_EQ(testsupport::allowedProcessors(thread), std::vector<int>{0});
        }
    }
    // One late iteration with tracing on: its evaluation writes both events.
    testsupport::TempTree tree;
    const char kMarker[] = "/sys/kernel/debug/tracing/trace_dr_ptk_marker";
    tree.write(kMarker, "");
    pxalarms::testing::setRootPrefix(tree.root());
    SetLogMode__DRAVICON_pxalarms(2);
    pxalarms::testing::setRootPrefix("");
    loop.thread.run([] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
    EXPECT_EQ(loop.wait(8), 0);
    SetLogMode__DRAVICON_pxalarms(0);
    EXPECT_EQ(loop.rec.finishedLate, 1);
    EXPECT_EQ(tree.read(kMarker), std::string("\x20\x03\0\0\x30\x03\0\0", 8));
    loop.deactivate();
    EXPECT_EQ(loop.thread.policy(), SCHED_OTHER);
    EXPECT_FALSE(isListedAt(thread, -1));
}

// An abort stored while the structure is sold and idle, or while it
// activates, survives activation; one stored during a run ends with the
// run, and one for an idle seat never reaches a structure by name.
TEST_F(TimedLoop, AbortBeforeActivationSurvivesItAndNoneOutlivesItsRun)
{
    int32_t status = 0;
    Loop early("early");
    AbortAlarm__DRAVICON_pxalarms(early.ticket(), &status);
    ThreadRunner().run([&] { DeactivateAlarm__DRAVICON_pxalarms(early.ticket(), &early.deactivation); });
    early.activate();
    EXPECT_EQ(early.wait(), 0);
    EXPECT_EQ(early.rec.error.code, -816) << "the abort before activation was lost";
    AbortAlarm__DRAVICON_pxalarms(early.ticket(), &status);  // late, inside the run
    early.deactivate();
    early.rec.error.status = early.rec.error.code = early.rec.wakeReason = 0;
    early.activate();
    EXPECT_EQ(early.wait(), 0);
    EXPECT_EQ(early.rec.error.code, 0) << "the earlier run's abort reached the next";

    // The seat of an ended "early" is sold again and aborted while idle;
    // "early" running on another seat is the one its name finds.
    early.deactivate();
    testsupport::HostError error;
    AlarmDeleteRef__DRAVICON_pxalarms(&early.ref, error.get());
    Loop idle("idle");
    AbortAlarm__DRAVICON_pxalarms(idle.ticket(), &status);
    Loop again("early");
    again.activate();
    AlarmAbort__DRAVICON_pxalarms("early", 0, error.get());
    EXPECT_EQ(again.wait(), 0);
    EXPECT_EQ(again.rec.error.code, -816) << "the abort by name landed on an idle seat";
    EXPECT_EQ(status + error.cluster.status, 0);
    early.ref.ticket = -1;

    PXBoolean noMove = 0;
    AlarmAddToGroup__DRAVICON_pxalarms("first", nullptr, -1, &noMove, nullptr);
    AlarmAddToGroup__DRAVICON_pxalarms("second", nullptr, -1, &noMove, nullptr);
    Loop first("first");
    Loop second("second");
    std::thread starting([&] { first.activate(); });
    ASSERT_TRUE(testsupport::eventually([] { return g_startGroupManager->refCountOf("") == 2; }));
    AbortAlarm__DRAVICON_pxalarms(first.ticket(), &status);  // inside the rendezvous
    second.activate();
    starting.join();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(first.rec.error.code, -816) << "the abort survived activation";
    ResetGroup__DRAVICON_pxalarms(nullptr, nullptr);
}

// Aborts by ticket and by name from another thread, in any order, end
// sleeps of a minute at once; each wait reports -816, and so does the
// host's next call after it.
TEST_F(TimedLoop, AbortEndsEveryLongSleepWhateverTheOrder)
{
    constexpr int kLoops = 128 / testsupport::kEmulatorSlowdown;
    std::vector<std::unique_ptr<Loop>> loops;
    for (int i = 0; i < kLoops; ++i) {
        loops.push_back(std::make_unique<Loop>("many" + std::to_string(i), ""));
        loops[i]->rec.offset = absoluteMsSource->getTick(0) + 60000;
        loops[i]->activate(-2);
    }
    std::atomic<int> aborted{0};
    std::vector<std::thread> waiting;
    for (auto& loop : loops)
        waiting.emplace_back([&loop = *loop, &aborted] {
            const bool woke = loop.wait() == 0 && loop.rec.wakeReason == 1 &&
                              loop.rec.error.code == -816;
            loop.rec.error.status = 0;
            if (woke && loop.wait() == -816)
                aborted.fetch_add(1);
        });
    std::vector<int> order(kLoops);
    for (int i = 0; i < kLoops; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(14));
    for (int i : order) {
        testsupport::HostError error;
        int32_t status = 0;
        if (i % 2 == 0)
            AbortAlarm__DRAVICON_pxalarms(loops[i]->ticket(), &status);
        else
            AlarmAbort__DRAVICON_pxalarms(("many" + std::to_string(i)).c_str(), 0, error.get());
        EXPECT_EQ(status + error.cluster.status, 0);
    }
    for (auto& t : waiting)
        t.join();
    EXPECT_EQ(aborted.load(), kLoops);
    // Aborting what is idle, deactivated or never existed harms nothing.
    loops.pop_back();  // a free seat
    Loop idle("idle");
    loops[0]->deactivate();
    int32_t status = 0;
    for (uint32_t ticket : {idle.ticket(), loops[0]->ticket(), loops[0]->ticket()})
        AbortAlarm__DRAVICON_pxalarms(ticket, &status);
    idle.deactivate();
    EXPECT_EQ(status + idle.deactivation.status, 0);
    AbortAlarm__DRAVICON_pxalarms(200, &status);
    EXPECT_EQ(status, -804);
    testsupport::HostError error;
    AlarmAbort__DRAVICON_pxalarms("idle", 0, error.get());
    EXPECT_EQ(error.text(), kStructure + "idle" + '\0') << "only active structures have names";
}

// Blocks until the loop's thread sleeps on a user-mode source for `tick`, so
// the next tick is produced only after the loop entered its wait.
void untilSleepingFor(const Loop& loop, int64_t tick)
{
    PerThreadData& record = g_alarmTable->getObject(static_cast<short>(loop.ticket()));
    ASSERT_TRUE(testsupport::eventually([&] {
        pthread_mutex_lock(&record.waitMutex);
        const bool sleeping = record.awaitedTick == tick;
        pthread_mutex_unlock(&record.waitMutex);
        return sleeping;
    }));
}

// Loops on one software trigger: each runs one iteration per `period`
// ticks however the ticks are bunched into fires; an abort ends one loop's
// wait, deleting the trigger with abort ends the others' with its error.
TEST_F(TimedLoop, SoftwareTriggerTicksPaceEveryLoopOnIt)
{
    int32_t status = 0;
    CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(5, &status);
    ASSERT_EQ(status, 0);
    Loop every3("every3", "___SwTrigTSrc_5"), every1("every1", "___SwTrigTSrc_5");
    std::vector<int64_t> starts[2];
    std::vector<std::thread> running;
    for (Loop* loop : {&every3, &every1}) {
        loop->rec.period = loop == &every3 ? 3 : 1;
        loop->activate();
        running.emplace_back([loop, &started = starts[loop == &every1]] {
            while (loop->wait() == 0 && loop->rec.wakeReason == 0)
                started.push_back(loop->rec.expectedStart);
        });
    }
    for (int32_t count : {1, 2, 7}) {  // ticks 0, then 1-2, then 3-9
        FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(5, count, &status);
        EXPECT_EQ(status, 0);
    }
    untilSleepingFor(every3, 12);
    untilSleepingFor(every1, 10);
    AbortAlarm__DRAVICON_pxalarms(every3.ticket(), &status);
    TSrcRef abortUsers{0, 0, 1};
    TSrcDeleteName__DRAVICON_pxalarms("___SwTrigTSrc_5", &abortUsers, nullptr);
    for (auto& t : running)
        t.join();
    EXPECT_EQ(starts[0], (std::vector<int64_t>{0, 3, 6, 9}));
    EXPECT_EQ(starts[1], (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(every3.rec.error.code, -816);
    EXPECT_EQ(every1.rec.error.code, -805) << "the trigger went away under the loop";
    EXPECT_EQ(every1.rec.wakeReason, 3);
}

// Scan starts pace the loop; a deadline that passes inside an iteration
// makes it late even when its ticks were on time.
TEST_F(TimedLoop, ScanStartsPaceTheLoopAndAMissedDeadlineMakesItLate)
{
    int32_t status = 0;
    CreateScannedIOTSrc__DRAVICON_pxalarms(&status);
    ASSERT_EQ(status, 0);
    Loop loop("scanned", "Synchronize to Tidewell");
    loop.rec.period = 2;
    loop.activate();
    auto scan = [&status] { StartIterationOfScannedIOTSrc__DRAVICON_pxalarms(&status); };
    scan();
    ASSERT_EQ(loop.wait(), 0);  // tick 0 has come
    for (const bool deadlineInside : {true, false}) {
        const int64_t next = loop.rec.expectedStart + 2;
        if (deadlineInside)
            SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms(&status);
        scan();  // within the period: on time by ticks
        std::thread waiting([&] { EXPECT_EQ(loop.wait(), 0); });
        untilSleepingFor(loop, next);
        scan();
        waiting.join();
        EXPECT_EQ(loop.rec.finishedLate, deadlineInside ? 1 : 0);
        EXPECT_EQ(loop.rec.expectedStart, next);
    }
    const int64_t last = loop.rec.expectedStart + 2;
    std::thread waiting([&] { loop.wait(); });
    untilSleepingFor(loop, last);
    DestroyScannedIOTSrc__DRAVICON_pxalarms(&status);
    waiting.join();
    EXPECT_EQ(loop.rec.wakeReason, 3);
    EXPECT_EQ(loop.rec.error.code, -805);
    scan();
    EXPECT_EQ(status, 0) << "an engine without a source scans on";
    CreateScannedIOTSrc__DRAVICON_pxalarms(&status);
    EXPECT_EQ(status, -809) << "the loop still holds the name";
    status = 0;
    DestroyScannedIOTSrc__DRAVICON_pxalarms(&status);
    EXPECT_EQ(status, -805) << "no source of the engine's to destroy";
}
