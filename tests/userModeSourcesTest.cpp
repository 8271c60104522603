// User-mode timing sources: software triggers and the scanned-I/O source,
// driven through the exported functions with structure threads that attach,
// wait and release as activation and deactivation would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ScannedIOTSrc.h"
#include "UserModeExtTSrc.h"
#include "highResTiming.h"
#include "hostSubstitute.h"
#include "processObjects.h"
#include "testSupport.h"

using namespace pxalarms;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kMaxTick = std::numeric_limits<int64_t>::max();

int32_t createTrigger(int index)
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

// A structure's thread: acquires the named source and attaches to it, waits
// once, reports the source's error, then releases it.
struct Structure {
    // The time-out only turns a wait that would hang into a failure.
    Structure(const std::string& name, int64_t tick, int32_t timeoutMs = 10000)
    {
        record.setState(StructureState::kRunning);
        thread = std::thread([=] {
            currentStructureKey->set(&record);
            TimingSource* tSrc = g_timingSourceManager->acquireTSrc(name);
            tSrc->attachThread();
            source = tSrc;
            result = tSrc->waitUntilTick(tick, timeoutMs);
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
        return result;
    }
    void abort()
    {
        record.setState(StructureState::kAborted);
        source.load()->wakeThread(&record);
    }

    PerThreadData record;
    std::atomic<TimingSource*> source{nullptr};
    std::atomic<bool> finished{false};
    int32_t result = -1;
    testsupport::HostError error;
    std::thread thread;
};

}  // namespace

TEST(SoftwareTrigger, FireWakesExactlyTheWaitersWhoseTickCame)
{
    ASSERT_EQ(createTrigger(3), 0);
    const std::string name = softwareTriggerName(3);
    std::vector<std::unique_ptr<Structure>> firstTick;
    for (int i = 0; i < 4; ++i)
        firstTick.push_back(std::make_unique<Structure>(name, 0));
    Structure third(name, 3);
    Structure seventh(name, 7);
    TimingSource* source = third.source;
    std::this_thread::sleep_for(20ms);
    for (auto& structure : firstTick)
        EXPECT_FALSE(structure->finished) << "tick 0 comes with the first fire";
    EXPECT_EQ(source->getTick(0), 0);

    EXPECT_EQ(fire(3, 1), 0);
    for (auto& structure : firstTick)
        EXPECT_EQ(structure->join(), kTickReached);
    EXPECT_EQ(source->getTick(0), 0);
    EXPECT_EQ(fire(3, 5), 0);
    EXPECT_EQ(third.join(), kTickReached);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(seventh.finished);
    EXPECT_EQ(fire(3, 2), 0);
    EXPECT_EQ(seventh.join(), kTickReached);
    hostsub::runCleanupProcs();
}

TEST(SoftwareTrigger, AbortsAndTimeOutEndTheWaitWithTheirResult)
{
    struct Case {
        const char* what;
        int32_t timeoutMs;
        std::function<void(Structure&, const std::string&)> act;
        int32_t result;
        int32_t reported;
    };
    const Case cases[] = {
        {"structure aborted", 10000, [](Structure& s, const std::string&) { s.abort(); },
         kStructureWasAborted, kTimingSourceFailed},
        {"source deleted with abort", 10000,
         [](Structure&, const std::string& name) { deleteName(name, true); }, kSourceFailed,
         kNoSuchTimingSource},
        {"time-out", 20, [](Structure&, const std::string&) {}, kTimedOut, kTimingSourceFailed},
    };
    int index = 10;
    for (const Case& c : cases) {
        ASSERT_EQ(createTrigger(index), 0);
        const auto t0 = std::chrono::steady_clock::now();
        Structure structure(softwareTriggerName(index), 5, c.timeoutMs);
        std::this_thread::sleep_for(10ms);
        c.act(structure, softwareTriggerName(index++));
        EXPECT_EQ(structure.join(), c.result) << c.what;
        EXPECT_EQ(std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(c.timeoutMs),
                  c.result == kTimedOut)
            << c.what;
        EXPECT_EQ(structure.error.cluster.code, c.reported) << c.what;
    }
    hostsub::runCleanupProcs();
}

TEST(SoftwareTrigger, BadInputIsRefusedAndChangesNothing)
{
    ASSERT_EQ(createTrigger(4), 0);
    testsupport::HostError error;
    TSrcRef ref{0, 0, 0};
    TSrcNewTickTimer__DRAVICON_pxalarms(softwareTriggerName(6).c_str(), &ref, error.get());
    const int pending = hostsub::pendingCleanupProcs();
    const struct {
        const char* what;
        std::function<int32_t()> call;
        int32_t status;
    } cases[] = {
        {"fire 128", [] { return fire(128, 1); }, kBadTriggerIndex},
        {"fire 200", [] { return fire(200, 1); }, kBadTriggerIndex},
        {"fire 255", [] { return fire(255, 1); }, kBadTriggerIndex},
        {"create 128", [] { return createTrigger(128); }, kBadTriggerIndex},
        {"create 255", [] { return createTrigger(255); }, kBadTriggerIndex},
        {"count 0", [] { return fire(4, 0); }, kBadTriggerCount},
        {"count -1", [] { return fire(4, -1); }, kBadTriggerCount},
        {"empty index", [] { return fire(5, 1); }, kNoSuchTimingSource},
        {"index taken", [] { return createTrigger(4); }, kTriggerExists},
        {"name taken by a clock", [] { return createTrigger(6); }, kTriggerExists},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.status) << c.what;
    EXPECT_EQ(hostsub::pendingCleanupProcs(), pending) << "a refused create registered a cleanup";
    EXPECT_EQ(fire(4, 1), 0);
    EXPECT_EQ(swTrigTable[4]->getTick(0), 0) << "a refused fire moved the count";
    hostsub::runCleanupProcs();
    deleteName(softwareTriggerName(6), false);
}

TEST(SoftwareTrigger, LastReleaseFreesTheIndexForANewTrigger)
{
    ASSERT_EQ(createTrigger(5), 0);
    const std::string name = "___SwTrigTSrc_5";  // the name host code deletes it by
    Structure user(name, 0);
    EXPECT_EQ(hostsub::runCleanupProcs(), 1);
    EXPECT_EQ(createTrigger(5), kTriggerExists) << "the structure keeps it alive";
    EXPECT_EQ(fire(5, 1), 0);
    EXPECT_EQ(user.join(), kTickReached);
    EXPECT_EQ(fire(5, 1), kNoSuchTimingSource) << "the structure's release destroyed it";
    EXPECT_EQ(createTrigger(5), 0);
    deleteName(name, false);
    EXPECT_EQ(fire(5, 1), kNoSuchTimingSource);
    EXPECT_EQ(hostsub::runCleanupProcs(), 1);
    EXPECT_EQ(g_timingSourceManager->referenceCount(name), 0u);
}

TEST(UserModeSource, TickCountSaturatesForBothProducers)
{
    ASSERT_EQ(createTrigger(7), 0);
    ASSERT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), 0);
    const struct {
        std::string name;
        std::function<int32_t()> produce;
        int32_t firstStatus;
    } cases[] = {
        {softwareTriggerName(7), [] { return fire(7, 5); }, kBadTriggerCount},
        {kScannedIOTSrcName,
         [] { return engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms); }, 0},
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

    Structure first(kScannedIOTSrcName, 0);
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
    TimingSource* held = g_timingSourceManager->acquireTSrc(kScannedIOTSrcName);
    Structure waiting(kScannedIOTSrcName, 5);
    EXPECT_EQ(engine(DestroyScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(waiting.join(), kSourceFailed);
    EXPECT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), kTriggerExists) << "still held";
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(held->getTick(0), 0) << "the engine still ticks a destroyed source";
    g_timingSourceManager->releaseTSrc(kScannedIOTSrcName);

    // A new source counts afresh: tick 0 comes with its first start.
    ASSERT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), 0);
    Structure fresh(kScannedIOTSrcName, 0);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fresh.finished);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(fresh.join(), kTickReached);

    // Host code deleting the name, with or without users left.
    deleteName(kScannedIOTSrcName, false);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(engine(SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms), 0);
    ASSERT_EQ(engine(CreateScannedIOTSrc__DRAVICON_pxalarms), 0);
    held = g_timingSourceManager->acquireTSrc(kScannedIOTSrcName);
    deleteName(kScannedIOTSrcName, true);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms), 0);
    EXPECT_EQ(held->getTick(0), 0);
    EXPECT_EQ(engine(DestroyScannedIOTSrc__DRAVICON_pxalarms), kNoSuchTimingSource);
    g_timingSourceManager->releaseTSrc(kScannedIOTSrcName);
    EXPECT_EQ(g_timingSourceManager->referenceCount(kScannedIOTSrcName), 0u);
}

// The tick or the abort that ends a wait may come at any moment of the
// waiter's entry, before or after it found its tick missing.  Even rounds
// end with a fire, odd ones with an abort of the structure.
TEST(UserModeSource, LastEventAtAnyMomentIsNeverSleptThrough)
{
#ifdef __arm__
    constexpr int kRounds = 400;
#else
    constexpr int kRounds = 20000;
#endif
    ASSERT_EQ(createTrigger(30), 0);
    PerThreadData record;
    TimingSource* source = g_timingSourceManager->acquireTSrc(softwareTriggerName(30));
    // Round r: 3r the waiter may enter, 3r + 1 it enters, 3r + 2 it returned.
    std::atomic<int> turn{-1};
    int32_t result = -1;  // published by turn
    std::mt19937 random(20260114);
    std::uniform_int_distribution<int> delayNs(0, 1500);
    std::vector<std::chrono::nanoseconds> delays;
    for (int round = 0; round < kRounds; ++round)
        delays.emplace_back(delayNs(random));
    std::thread waiter([&] {
        currentStructureKey->set(&record);
        source->attachThread();
        turn = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (int now = turn; now != 3 * round; now = turn) {
                if (now < 0)
                    return source->release();
                std::this_thread::yield();
            }
            record.setState(StructureState::kRunning);
            turn = 3 * round + 1;
            // Spinning: a sleep would round every delay up to the timer slack.
            const auto entered = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - entered < delays[round]) {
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

// Fires, starts, deadlines, creations, deletions and aborts race with
// structures attaching, waiting and detaching.  Every source a structure
// holds keeps being ticked or gets aborted, so a wait that times out lost a
// wake-up; the sanitizers catch a fire or start reaching a freed source.
TEST(UserModeSource, RacingProducersOwnersAbortsAndWaitersLoseNoWakeUp)
{
#ifdef __arm__
    constexpr auto kDuration = 400ms;
#else
    constexpr auto kDuration = 1500ms;
#endif
    constexpr int kFirst = 20, kTriggers = 3, kStructures = 3;
    std::atomic<bool> structuresRun{true}, othersRun{true};
    std::atomic<long> ticksReached{0};
    PerThreadData records[kStructures];
    TimingSource* current[kStructures] = {};
    std::mutex currentMutex;  // an abort never meets a released source
    bool created[kTriggers] = {};
    std::vector<std::thread> others, structures;
    for (int t = 0; t < 2; ++t) {
        others.emplace_back([&, t] {
            std::mt19937 random(t);
            while (othersRun) {
                const int32_t status = fire(kFirst + random() % kTriggers, 1 + random() % 3);
                EXPECT_TRUE(status == 0 || status == kNoSuchTimingSource) << status;
                EXPECT_EQ(engine(t == 0 ? StartIterationOfScannedIOTSrc__DRAVICON_pxalarms
                                        : SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms),
                          0);
            }
        });
    }
    others.emplace_back([&] {
        std::mt19937 random(2);
        while (othersRun) {
            const int trigger = random() % kTriggers;
            switch (random() % 5) {
            case 0:
                if (!created[trigger])
                    created[trigger] = createTrigger(kFirst + trigger) == 0;
                break;
            case 1:  // only its own creator reference: the users' are theirs
                if (created[trigger])
                    deleteName(softwareTriggerName(kFirst + trigger), random() % 2);
                created[trigger] = false;
                break;
            case 2:
                engine(CreateScannedIOTSrc__DRAVICON_pxalarms);
                break;
            case 3:
                engine(DestroyScannedIOTSrc__DRAVICON_pxalarms);
                break;
            default: {
                std::lock_guard<std::mutex> lock(currentMutex);
                const int victim = random() % kStructures;
                if (current[victim] != nullptr) {
                    records[victim].setState(StructureState::kAborted);
                    current[victim]->wakeThread(&records[victim]);
                }
            }
            }
            std::this_thread::sleep_for(100us);
        }
    });
    for (int t = 0; t < kStructures; ++t) {
        structures.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            currentStructureKey->set(&records[t]);
            while (structuresRun) {
                const std::string name = random() % 4 == 0
                                             ? std::string(kScannedIOTSrcName)
                                             : softwareTriggerName(kFirst + random() % kTriggers);
                TimingSource* source = g_timingSourceManager->acquireTSrc(name);
                if (source == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                records[t].setState(StructureState::kRunning);
                source->attachThread();
                {
                    std::lock_guard<std::mutex> lock(currentMutex);
                    current[t] = source;
                }
                for (int32_t result = kTickReached; result == kTickReached;) {
                    result = source->waitUntilTick(source->getTick(0) + 1, 5000);
                    EXPECT_NE(result, kTimedOut) << "lost wake-up on " << name;
                    ticksReached += result == kTickReached;
                }
                {
                    std::lock_guard<std::mutex> lock(currentMutex);
                    current[t] = nullptr;
                }
                source->release();
            }
        });
    }
    std::this_thread::sleep_for(kDuration);
    structuresRun = false;
    for (auto& thread : structures)
        thread.join();
    othersRun = false;
    for (auto& thread : others)
        thread.join();

    EXPECT_GT(ticksReached.load(), 0);
    for (int trigger = 0; trigger < kTriggers; ++trigger)
        if (created[trigger])
            deleteName(softwareTriggerName(kFirst + trigger), false);
    engine(DestroyScannedIOTSrc__DRAVICON_pxalarms);
    hostsub::runCleanupProcs();
    for (int trigger = 0; trigger < kTriggers; ++trigger)
        EXPECT_EQ(fire(kFirst + trigger, 1), kNoSuchTimingSource);
    EXPECT_EQ(g_timingSourceManager->referenceCount(kScannedIOTSrcName), 0u);
}

TEST(UserModeSourceDeathTest, ContractViolationsStop)
{
    testsupport::chooseDeathTestStyle();
    int32_t set = 1;
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(1, &set); },
         "Assertion `status != __null && \\*status == 0' failed"},
        {[] { FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(1, 1, nullptr); },
         "Assertion `status != __null' failed"},
        {[&] { CreateScannedIOTSrc__DRAVICON_pxalarms(&set); }, "\\(\\*status == 0\\)"},
        {[&] { DestroyScannedIOTSrc__DRAVICON_pxalarms(&set); }, "\\(\\*status == 0\\)"},
        {[&] { StartIterationOfScannedIOTSrc__DRAVICON_pxalarms(&set); }, "\\(\\*status == 0\\)"},
        {[] { SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms(nullptr); }, "\\(status != __null\\)"},
        {[] {
             UserModeExtTSrc source("no record");
             source.waitUntilTick(1, 0);
         },
         "Assertion `threadData != __null' failed"},
    };
    for (const auto& c : cases)
        EXPECT_DEATH(c.call(), c.message);
}
