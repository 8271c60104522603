// User-mode timing sources: software triggers and the scanned-I/O source
// through the exported functions, waited on as a structure's thread waits.
// Whole loops paced by them run in timedLoopTest.cpp.
#include <atomic>
#include <memory>
#include <random>

#include "pxalarms.h"
#include "UserModeExtTSrc.h"
#include "hostRuntime.h"
#include "testSupport.h"

using namespace pxalarms;
using testsupport::RunningRecord;

namespace {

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
int32_t createScanned() { return engine(CreateScannedIOTSrc__DRAVICON_pxalarms); }
int32_t destroyScanned() { return engine(DestroyScannedIOTSrc__DRAVICON_pxalarms); }
int32_t scan() { return engine(StartIterationOfScannedIOTSrc__DRAVICON_pxalarms); }
int32_t markDeadline() { return engine(SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms); }

void deleteName(const std::string& name, bool abortUsers)
{
    TSrcRef ref{0, 0, abortUsers ? 1 : 0};
    TSrcDeleteName__DRAVICON_pxalarms(name.c_str(), &ref, nullptr);
}

}  // namespace

// A refused call registers no cleanup and produces no tick: a wait for tick
// 0 times out and reports a failed source, not a removed one.  A count past
// the last tick is refused too, and the count stops there, never wrapping.
TEST(UserModeSource, BadCallsAreRefusedAndChangeNothing)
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
        {"create 128", create(128), kBadTriggerIndex},
        {"count 0", fire(4, 0), kBadTriggerCount},
        {"count -1", fire(4, -1), kBadTriggerCount},
        {"empty index", fire(11, 1), kNoSuchTimingSource},
        {"index taken", create(4), kTriggerExists},
        {"name taken by a clock", create(6), kTriggerExists},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status, c.expected) << c.what;
    EXPECT_EQ(hostsub::pendingCleanupProcs(), pending) << "a refused create registered a cleanup";
    deleteName(softwareTriggerName(6), false);
    ASSERT_EQ(createScanned(), 0);
    RunningRecord current;
    PerThreadData& record = current.record;
    for (const std::string& name : {softwareTriggerName(4), kScanned}) {
        const bool scanned = name == kScanned;
        auto* source = dynamic_cast<UserModeExtTSrc*>(g_timingSourceManager->acquireTSrc(name));
        source->attachThread(record);
        EXPECT_EQ(source->waitUntilTick(record, 0, 20), kTimedOut) << name;
        source->reportError(error.get());
        EXPECT_EQ(error.cluster.code, kTimingSourceFailed) << name;
        pxalarms::testing::setTickCount(*source, INT64_MAX - 1);
        EXPECT_EQ(scanned ? scan() : fire(4, 5), scanned ? 0 : kBadTriggerCount) << name;
        EXPECT_EQ(scanned ? scan() : fire(4, 1), kBadTriggerCount) << name;
        EXPECT_EQ(source->waitUntilTick(record, INT64_MAX, 20), kTickReached) << name;
        EXPECT_EQ(source->getTick(0), INT64_MAX) << name;
        record.setState(StructureState::kAborted);
        EXPECT_EQ(source->waitUntilTick(record, 0, 20), kStructureWasAborted)
            << "a producer ahead of the loop hid its abort";
        record.setState(StructureState::kRunning);
        source->release(record);
    }
    EXPECT_EQ(destroyScanned(), 0);
    hostsub::runCleanupProcs();
}

// The fire (even rounds) or abort (odd) that ends a wait may come at any
// moment of the waiter's entry, before or after it found its tick missing.
TEST(UserModeSource, LastEventAtAnyMomentIsNeverSleptThrough)
{
    const int kRounds = 20000 / testsupport::kEmulatorSlowdown;
    ASSERT_EQ(create(30), 0);
    PerThreadData record;
    TimingSource* source = g_timingSourceManager->acquireTSrc(softwareTriggerName(30));
    std::atomic<int> entered{0};  // rounds the waiter entered; past kRounds when it stopped
    std::thread waiter([&] {
        source->attachThread(record);
        std::mt19937 random(20260114);
        for (int round = 0; round < kRounds; ++round) {
            record.setState(StructureState::kRunning);
            entered = round + 1;
            // Spinning: a sleep would round every delay up to the timer slack.
            const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(random() % 1500);
            while (std::chrono::steady_clock::now() < until) {
            }
            const auto entry = std::chrono::steady_clock::now();
            const int32_t result = source->waitUntilTick(record, (round + 1) / 2, 2000);
            if (result != (round % 2 == 0 ? kTickReached : kStructureWasAborted) ||
                std::chrono::steady_clock::now() - entry > std::chrono::seconds(1)) {
                ADD_FAILURE() << "round " << round << " slept through its event: " << result;
                break;
            }
        }
        entered = kRounds + 1;
        source->release(record);
    });
    for (int round = 0; round < kRounds; ++round) {
        while (entered <= round)
            std::this_thread::yield();
        if (entered > kRounds)
            break;
        if (round % 2 == 0) {
            fire(30, 1);
        } else {
            record.setState(StructureState::kAborted);
            source->wakeThread(record);
        }
    }
    waiter.join();
    hostsub::runCleanupProcs();
}

// Producers race with the creation and deletion of the sources they reach
// and with structures attaching, waiting and detaching.  A held source keeps
// being ticked or is aborted, so a time-out is a lost wake-up.
TEST(UserModeSource, RacingProducersOwnersAndWaitersStayConsistent)
{
    const std::string trigger = softwareTriggerName(20);
    std::atomic<bool> structuresRun{true}, driversRun{true}, created{false};  // a creator's reference
    std::atomic<long> ticksReached{0};
    std::vector<std::thread> drivers, structures;
    for (int t = 0; t < 3; ++t) {
        drivers.emplace_back([&, t] {
            std::mt19937 random(t);
            while (driversRun) {
                const unsigned action = random() % 16;
                if (action == 0 && create(20) == 0) {
                    created = true;
                } else if (action == 1 && created.exchange(false)) {  // never a structure's reference
                    deleteName(trigger, random() % 2);
                } else if (action == 2) {
                    random() % 2 ? createScanned() : destroyScanned();
                } else if (action > 2) {
                    const int32_t status = fire(20, 1 + random() % 3);
                    EXPECT_TRUE(status == 0 || status == kNoSuchTimingSource) << status;
                    EXPECT_EQ(random() % 2 ? scan() : markDeadline(), 0);
                }
            }
        });
        structures.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            while (structuresRun) {
                // A record of its own each time: one left attached after release is freed.
                const auto current = std::make_unique<RunningRecord>();
                const std::string& name = random() % 2 ? kScanned : trigger;
                TimingSource* source = g_timingSourceManager->acquireTSrc(name);
                if (source == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                source->attachThread(current->record);
                for (int32_t result = kTickReached; result == kTickReached && structuresRun;) {
                    result = source->waitUntilTick(current->record, source->getTick(0) + 1, 5000);
                    EXPECT_NE(result, kTimedOut) << "lost wake-up on " << name;
                    ticksReached += result == kTickReached;
                }
                source->release(current->record);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 / testsupport::kEmulatorSlowdown));
    structuresRun = false;  // first, so that every wait still gets its tick
    for (auto& thread : structures)
        thread.join();
    driversRun = false;
    for (auto& thread : drivers)
        thread.join();
    EXPECT_GT(ticksReached.load(), 0);
    if (created)
        deleteName(trigger, false);
    destroyScanned();
    hostsub::runCleanupProcs();
    EXPECT_EQ(fire(20, 1), kNoSuchTimingSource) << "a reference was left behind";
    EXPECT_EQ(g_timingSourceManager->referenceCount(kScanned), 0u);
}
