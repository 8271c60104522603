// User-mode timing sources: software triggers and the scanned-I/O source,
// driven through the exported functions by structure threads that acquire,
// attach, wait and release as activation and deactivation do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "ScannedIOTSrc.h"
#include "UserModeExtTSrc.h"
#include "highResTiming.h"
#include "hostRuntime.h"
#include "processObjects.h"
#include "testSupport.h"

using namespace pxalarms;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kMaxTick = std::numeric_limits<int64_t>::max();
const std::string kScanned = kScannedIOTSrcName;

int32_t create(int index)
{
    int32_t status = 0;
    CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(static_cast<uint8_t>(index), &status);
    return status;
}

int32_t fire(int index, int32_t count)
{
    int32_t status = 99;
    FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(static_cast<uint8_t>(index), count, &status);
    return status;
}

int32_t engine(void (*function)(int32_t*))
{
    int32_t status = 0;
    function(&status);
    return status;
}

void deleteName(const std::string& name, bool abortUsers)
{
    TSrcRef ref{0, 0, abortUsers ? 1 : 0};
    TSrcDeleteName__DRAVICON_pxalarms(name.c_str(), &ref, nullptr);
}

// A structure's thread: acquires the named source, attaches, waits once,
// reports the source's error, releases.  The time-out only turns a wait
// that would hang into a failure.
struct Structure {
    Structure(const std::string& name, int64_t tick, int32_t timeoutMs = 10000)
    {
        record.setState(StructureState::kRunning);
        thread = std::thread([=] {
            currentStructureKey->set(&record);
            TimingSource* tSrc = g_timingSourceManager->acquireTSrc(name);
            tSrc->attachThread();
            source = tSrc;
            const auto t0 = std::chrono::steady_clock::now();
            result = tSrc->waitUntilTick(tick, timeoutMs);
            sleptToTimeOut =
                std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(timeoutMs);
            tSrc->reportError(error.get());
            tSrc->release();
            finished = true;
        });
        while (source == nullptr)
            std::this_thread::yield();
    }
    ~Structure()
    {
        if (thread.joinable())
            thread.join();
    }
    int32_t join()
    {
        thread.join();
        EXPECT_EQ(sleptToTimeOut, result == kTimedOut) << "result " << result;
        return result;
    }

    PerThreadData record;
    std::atomic<TimingSource*> source{nullptr};
    std::atomic<bool> finished{false};
    int32_t result = -1;
    bool sleptToTimeOut = false;
    testsupport::HostError error;
    std::thread thread;
};

}  // namespace

TEST(SoftwareTrigger, FireWakesExactlyTheWaitersWhoseTickCame)
{
    ASSERT_EQ(create(3), 0);
    const std::string name = softwareTriggerName(3);
    Structure first[] = {{name, 0}, {name, 0}, {name, 0}};
    Structure third(name, 3), seventh(name, 7);
    TimingSource* source = third.source;
    std::this_thread::sleep_for(20ms);
    for (auto& structure : first)
        EXPECT_FALSE(structure.finished) << "tick 0 comes with the first fire";
    EXPECT_EQ(source->getTick(0), 0);
    EXPECT_EQ(fire(3, 1), 0);
    for (auto& structure : first)
        EXPECT_EQ(structure.join(), kTickReached);
    EXPECT_EQ(source->getTick(0), 0);
    EXPECT_EQ(fire(3, 5), 0);
    EXPECT_EQ(third.join(), kTickReached);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(seventh.finished);
    EXPECT_EQ(fire(3, 2), 0);
    EXPECT_EQ(seventh.join(), kTickReached);
    hostsub::runCleanupProcs();
}

TEST(SoftwareTrigger, TimeOutEndsTheWaitAndReportsAFailedSource)
{
    ASSERT_EQ(create(10), 0);
    Structure structure(softwareTriggerName(10), 5, 20);
    EXPECT_EQ(structure.join(), kTimedOut);
    EXPECT_EQ(structure.error.cluster.code, kTimingSourceFailed) << "not aborted: -817";
    hostsub::runCleanupProcs();
}

TEST(SoftwareTrigger, BadInputIsRefusedAndChangesNothing)
{
    ASSERT_EQ(create(4), 0);
    testsupport::HostError error;
    TSrcRef ref{0, 0, 0};
    TSrcNewTickTimer__DRAVICON_pxalarms(softwareTriggerName(6).c_str(), &ref, error.get());
    const int pending = hostsub::pendingCleanupProcs();
    const struct {
        const char* what;
        int32_t status, expected;
    } cases[] = {
        {"fire 128", fire(128, 1), kBadTriggerIndex},
        {"fire 200", fire(200, 1), kBadTriggerIndex},
        {"fire 255", fire(255, 1), kBadTriggerIndex},
        {"create 128", create(128), kBadTriggerIndex},
        {"create 255", create(255), kBadTriggerIndex},
        {"count 0", fire(4, 0), kBadTriggerCount},
        {"count -1", fire(4, -1), kBadTriggerCount},
        {"empty index", fire(5, 1), kNoSuchTimingSource},
        {"index taken", create(4), kTriggerExists},
        {"name taken by a clock", create(6), kTriggerExists},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status, c.expected) << c.what;
    EXPECT_EQ(hostsub::pendingCleanupProcs(), pending) << "a refused create registered a cleanup";
    EXPECT_EQ(fire(4, 1), 0);
    EXPECT_EQ(swTrigTable[4]->getTick(0), 0) << "a refused fire moved the count";
    hostsub::runCleanupProcs();
    deleteName(softwareTriggerName(6), false);
}

TEST(SoftwareTrigger, LastReleaseFreesTheIndexForANewTrigger)
{
    ASSERT_EQ(create(5), 0);
    const std::string name = "___SwTrigTSrc_5";  // the name host code deletes it by
    Structure user(name, 0);
    EXPECT_EQ(hostsub::runCleanupProcs(), 1);
    EXPECT_EQ(create(5), kTriggerExists) << "the structure keeps it alive";
    EXPECT_EQ(fire(5, 1), 0);
    EXPECT_EQ(user.join(), kTickReached);
    EXPECT_EQ(fire(5, 1), kNoSuchTimingSource) << "the structure's release destroyed it";
    EXPECT_EQ(create(5), 0);
    deleteName(name, false);
    EXPECT_EQ(fire(5, 1), kNoSuchTimingSource);
    EXPECT_EQ(hostsub::runCleanupProcs(), 1);
    EXPECT_EQ(g_timingSourceManager->referenceCount(name), 0u);
}

TEST(UserModeSource, TickCountSaturatesForBothProducers)
{
    ASSERT_EQ(create(7), 0);
    ASSERT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), 0);
    const struct {
        std::string name;
        std::function<int32_t()> produce;
        int32_t firstStatus;
    } cases[] = {
        {softwareTriggerName(7), [] { return fire(7, 5); }, kBadTriggerCount},
        {kScanned, [] { return engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms); }, 0},
    };
    for (const auto& c : cases) {
        auto* source = dynamic_cast<UserModeExtTSrc*>(g_timingSourceManager->acquireTSrc(c.name));
        pxalarms::testing::setTickCount(*source, kMaxTick - 1);
        Structure waiter(c.name, kMaxTick);
        EXPECT_EQ(c.produce(), c.firstStatus) << c.name;
        EXPECT_EQ(waiter.join(), kTickReached) << "the last tick still wakes, " << c.name;
        EXPECT_EQ(c.produce(), kBadTriggerCount) << c.name;
        EXPECT_EQ(source->getTick(0), kMaxTick) << c.name;
        g_timingSourceManager->releaseTSrc(c.name);
    }
    EXPECT_EQ(engine(DestroyScannedIOTSrc__DRAVICON_pxalarms), 0);
    hostsub::runCleanupProcs();
}

TEST(ScannedIOSource, StartsTickAndTheDeadlineLiesStrictlyInsideAnIteration)
{
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0) << "no source";
    EXPECT_EQ(engine(SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(engine(DestroyScannedIOTSrc__DRAVICON_pxalarms), kNoSuchTimingSource);
    ASSERT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), kTriggerExists);

    Structure first(kScanned, 0);
    TimingSource* source = first.source;
    const int64_t t0 = nowNs(CLOCK_REALTIME);
    EXPECT_FALSE(source->deadlineMissed(0, t0 + 1000 * kMs)) << "no deadline marked yet";
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(first.join(), kTickReached);

    EXPECT_EQ(engine(SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms), 0);
    const int64_t t1 = nowNs(CLOCK_REALTIME);
    // The first start that no longer lies before the deadline is the deadline.
    int64_t lo = t0, hi = t1 + 1;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (source->deadlineMissed(mid, t1 + 1))
            lo = mid + 1;
        else
            hi = mid;
    }
    const int64_t deadlineNs = lo;
    const struct {
        int64_t startNs, endNs;
        bool late;
    } cases[] = {
        {deadlineNs - kMs, deadlineNs + kMs, true},
        {deadlineNs + kMs, deadlineNs + 2 * kMs, false},
        {deadlineNs - kMs, deadlineNs, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(source->deadlineMissed(c.startNs, c.endNs), c.late)
            << (c.startNs - deadlineNs) << ".." << (c.endNs - deadlineNs);
    EXPECT_EQ(engine(DestroyScannedIOTSrc__DRAVICON_pxalarms), 0);
}

TEST(ScannedIOSource, RemovalByAnyPathStopsTheEngineReachingTheSource)
{
    ASSERT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    TimingSource* held = g_timingSourceManager->acquireTSrc(kScanned);
    Structure waiting(kScanned, 5);
    EXPECT_EQ(engine(DestroyScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(waiting.join(), kSourceFailed);
    EXPECT_EQ(waiting.error.cluster.code, kNoSuchTimingSource);
    EXPECT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), kTriggerExists) << "still held";
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(held->getTick(0), 0) << "the engine still ticks a destroyed source";
    g_timingSourceManager->releaseTSrc(kScanned);

    // A new source counts afresh: tick 0 comes with its first start.
    ASSERT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), 0);
    Structure fresh(kScanned, 0);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fresh.finished);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(fresh.join(), kTickReached);

    // Host code deleting the name, with or without users left.
    deleteName(kScanned, false);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(engine(SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms), 0);
    ASSERT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), 0);
    held = g_timingSourceManager->acquireTSrc(kScanned);
    deleteName(kScanned, true);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(held->getTick(0), 0);
    EXPECT_EQ(engine(DestroyScannedIOTSrc__DRAVICON_pxalarms), kNoSuchTimingSource);
    g_timingSourceManager->releaseTSrc(kScanned);
    EXPECT_EQ(g_timingSourceManager->referenceCount(kScanned), 0u);
}

// The tick or the abort that ends a wait may come at any moment of the
// waiter's entry, before or after it found its tick missing.  Even rounds
// end with a fire, odd ones with an abort of the structure.
TEST(UserModeSource, LastEventAtAnyMomentIsNeverSleptThrough)
{
#ifdef __arm__
    constexpr int kRounds = 4000;
#else
    constexpr int kRounds = 20000;
#endif
    ASSERT_EQ(create(30), 0);
    PerThreadData record;
    TimingSource* source = g_timingSourceManager->acquireTSrc(softwareTriggerName(30));
    // Round r: 3r the waiter may enter, 3r + 1 it enters, 3r + 2 it returned.
    std::atomic<int> turn{0};
    int32_t result = -1;  // published by turn
    std::thread waiter([&] {
        currentStructureKey->set(&record);
        source->attachThread();
        std::mt19937 random(20260114);
        std::uniform_int_distribution<int> delayNs(0, 1500);
        for (int round = 0; round < kRounds; ++round) {
            while (turn != 3 * round && turn >= 0)
                std::this_thread::yield();
            if (turn < 0)
                break;
            record.setState(StructureState::kRunning);
            turn = 3 * round + 1;
            // Spinning: a sleep would round every delay up to the timer slack.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::nanoseconds(delayNs(random));
            while (std::chrono::steady_clock::now() < until) {
            }
            result = source->waitUntilTick((round + 1) / 2, 2000);
            turn = 3 * round + 2;
        }
        source->release();
    });
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        while (turn != 3 * round + 1)
            std::this_thread::yield();
        const auto eventTime = std::chrono::steady_clock::now();
        if (round % 2 == 0) {
            fire(30, 1);
        } else {
            record.setState(StructureState::kAborted);
            source->wakeThread(&record);
        }
        while (turn != 3 * round + 2)
            std::this_thread::yield();
        EXPECT_EQ(result, round % 2 == 0 ? kTickReached : kStructureWasAborted) << round;
        EXPECT_LT(std::chrono::steady_clock::now() - eventTime, 1s) << "slept through " << round;
        turn = 3 * round + 3;
    }
    turn = -1;
    waiter.join();
    hostsub::runCleanupProcs();
}

// Fires, starts and deadlines race with the creation and deletion of the
// sources they reach and with structures attaching, waiting and detaching.
// Every source a structure holds keeps being ticked or is aborted, so a
// time-out is a lost wake-up; the sanitizers catch a freed source reached.
TEST(UserModeSource, RacingProducersOwnersAndWaitersStayConsistent)
{
#ifdef __arm__
    constexpr auto kDuration = 400ms;
#else
    constexpr auto kDuration = 1500ms;
#endif
    constexpr int kFirst = 20, kTriggers = 3;
    std::atomic<bool> structuresRun{true}, driversRun{true};
    std::atomic<long> ticksReached{0};
    std::atomic<bool> created[kTriggers] = {};  // a creator reference is held
    std::vector<std::thread> drivers, structures;
    for (int t = 0; t < 3; ++t) {
        drivers.emplace_back([&, t] {
            std::mt19937 random(t);
            while (driversRun) {
                const int trigger = random() % kTriggers;
                switch (random() % 16) {
                case 0:
                    if (create(kFirst + trigger) == 0)
                        created[trigger] = true;
                    break;
                case 1:  // only a creator's reference, never a user's
                    if (created[trigger].exchange(false))
                        deleteName(softwareTriggerName(kFirst + trigger), random() % 2);
                    break;
                case 2:
                    engine(random() % 2 ? CreateScannedIOTSrc__DRAVICON_pxalarms
                                        : DestroyScannedIOTSrc__DRAVICON_pxalarms);
                    break;
                default:
                    const int32_t status = fire(kFirst + trigger, 1 + random() % 3);
                    EXPECT_TRUE(status == 0 || status == kNoSuchTimingSource) << status;
                    EXPECT_EQ(engine(random() % 2 ? StartIterationOfScannedIOTSrc__DRAVICON_pxalarms
                                                  : SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms),
                              0);
                }
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        structures.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            PerThreadData record;
            record.setState(StructureState::kRunning);
            currentStructureKey->set(&record);
            while (structuresRun) {
                const std::string name = random() % 4 == 0
                                             ? kScanned
                                             : softwareTriggerName(kFirst + random() % kTriggers);
                TimingSource* source = g_timingSourceManager->acquireTSrc(name);
                if (source == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                source->attachThread();
                for (int32_t result = kTickReached; result == kTickReached && structuresRun;) {
                    result = source->waitUntilTick(source->getTick(0) + 1, 5000);
                    EXPECT_NE(result, kTimedOut) << "lost wake-up on " << name;
                    ticksReached += result == kTickReached;
                }
                source->release();
            }
        });
    }
    std::this_thread::sleep_for(kDuration);
    structuresRun = false;
    for (auto& thread : structures)
        thread.join();
    driversRun = false;
    for (auto& thread : drivers)
        thread.join();

    EXPECT_GT(ticksReached.load(), 0);
    for (int trigger = 0; trigger < kTriggers; ++trigger)
        if (created[trigger])
            deleteName(softwareTriggerName(kFirst + trigger), false);
    engine(DestroyScannedIOTSrc__DRAVICON_pxalarms);
    hostsub::runCleanupProcs();
    for (int trigger = 0; trigger < kTriggers; ++trigger)
        EXPECT_EQ(fire(kFirst + trigger, 1), kNoSuchTimingSource);
    EXPECT_EQ(g_timingSourceManager->referenceCount(kScanned), 0u);
}

TEST(UserModeSourceDeathTest, ContractViolationsStop)
{
    testsupport::chooseDeathTestStyle();
    int32_t set = 1;
    EXPECT_DEATH(CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(1, &set),
                 "Assertion `status != __null && \\*status == 0' failed");
    EXPECT_DEATH(FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(1, 1, nullptr),
                 "Assertion `status != __null' failed");
    for (void (*function)(int32_t*) :
         {CreateScannedIOTSrc__DRAVICON_pxalarms, DestroyScannedIOTSrc__DRAVICON_pxalarms,
          StartIterationOfScannedIOTSrc__DRAVICON_pxalarms,
          SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms}) {
        EXPECT_DEATH(function(&set), "Assertion `\\(status != __null\\) && \\(\\*status == 0\\)'");
        EXPECT_DEATH(function(nullptr), "Assertion `\\(status != __null\\)");
    }
    UserModeExtTSrc source("no record");
    EXPECT_DEATH(source.waitUntilTick(1, 0), "Assertion `threadData != __null' failed");
}
