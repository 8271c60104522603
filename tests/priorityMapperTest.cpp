// Priority mapper on real SCHED_FIFO threads: placement, room-making moves,
// failures, and a randomized model check with concurrent registrations.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "priorityMapper.h"
#include "schedExceptions.h"
#include "testSupport.h"
#include "threadRunner.h"

using namespace pxalarms;
using testsupport::ThreadRunner;

namespace {

using Threads = std::vector<std::unique_ptr<ThreadRunner>>;
// Timed-structure priority and the Linux priority it must get.
using Steps = std::vector<std::pair<int32_t, int>>;
const std::vector<int32_t> kEmptyTable(kNumPrioSlots, -1);

int32_t registerFirst(PriorityMapper& mapper, ThreadRunner& thread, int32_t tlPrio)
{
    return thread.run([&] { return mapper.setThreadPriority(tlPrio, true, -1); });
}

// Each step registers a new thread; after each, every thread must still run
// at its own step's priority, so a thread moved by mistake shows at once.
void registerInTurn(PriorityMapper& mapper, Threads& threads, const Steps& steps)
{
    for (const auto& step : steps) {
        threads.push_back(std::make_unique<ThreadRunner>());
        ASSERT_EQ(registerFirst(mapper, *threads.back(), step.first), 0);
        for (size_t i = 0; i < threads.size(); ++i)
            ASSERT_EQ(threads[i]->linuxPriority(), steps[i].second)
                << "priority " << steps[i].first << " after registering " << step.first;
    }
}

// tlPrio of every slot, -1 for free ones.
std::vector<int32_t> slotPriorities(PriorityMapper& mapper)
{
    std::vector<int32_t> prios;
    mapper.inspect([&](const tPrioSlot(&slots)[kNumPrioSlots]) {
        for (const tPrioSlot& slot : slots)
            prios.push_back(slot.tlPrio);
    });
    return prios;
}

int timesListed(PriorityMapper& mapper, pthread_t thread)
{
    int count = 0;
    mapper.inspect([&](const tPrioSlot(&slots)[kNumPrioSlots]) {
        for (const tPrioSlot& slot : slots)
            for (pthread_t listed : slot.threads)
                count += pthread_equal(listed, thread) ? 1 : 0;
    });
    return count;
}

// Capabilities are per thread: without CAP_SYS_NICE (and RLIMIT_RTPRIO 0) a
// thread may lower real-time priorities but not raise them.
bool dropSysNice()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    return syscall(SYS_capset, &header, data) == 0;
}

class PriorityMapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::canUseRealTime())
            GTEST_SKIP() << "this process may not use SCHED_FIFO priorities";
    }
    // Declared before the threads of a test, so it outlives them.
    PriorityMapper mapper;
};

}  // namespace

TEST_F(PriorityMapperTest, PlacementExamplesGiveTheseLinuxPriorities)
{
    {
        ThreadRunner thread;
        for (const auto& [tlPrio, linPrio] :
             Steps{{1, 31}, {28, 58}, {29, 59}, {100, 59}, {65506, 59}, {65507, 60}, {65535, 88}}) {
            ASSERT_EQ(registerFirst(mapper, thread, tlPrio), 0);
            EXPECT_EQ(thread.linuxPriority(), linPrio) << "priority " << tlPrio << " in an empty table";
            thread.run([&] { mapper.releaseThreadPriority(tlPrio); });
        }
    }
    // Falling priorities halve the gap below; near ones take the adjacent
    // slot; an already mapped one shares its slot. None moves a thread.
    for (const Steps& steps : {Steps{{100, 59}, {50, 44}, {20, 36}, {10, 32}, {5, 30}},
                               Steps{{100, 59}, {101, 60}, {200, 74}, {150, 67}, {99, 58}, {1000, 81},
                                     {102, 61}, {150, 67}}}) {
        PriorityMapper fresh;
        Threads threads;
        registerInTurn(fresh, threads, steps);
    }
}

TEST_F(PriorityMapperTest, EqualRunsMoveTheUpperRunUp)
{
    Threads threads;
    registerInTurn(mapper, threads, {{109, 59}, {50840, 74}, {45378, 66}, {28902, 62}, {297, 60}});
    ThreadRunner between;
    ASSERT_EQ(registerFirst(mapper, between, 290), 0);
    EXPECT_EQ(between.linuxPriority(), 60);
    EXPECT_EQ(threads[4]->linuxPriority(), 61) << "the thread of 297 moved up";
    EXPECT_EQ(threads[0]->linuxPriority(), 59) << "109 stays";
    EXPECT_EQ(slotPriorities(mapper)[31], 297);
}

TEST_F(PriorityMapperTest, RisingPrioritiesFillTheTopThenShiftTheRunDownUntilFull)
{
    Threads threads;
    for (int n = 1; n <= kNumPrioSlots; ++n) {
        threads.push_back(std::make_unique<ThreadRunner>());
        ASSERT_EQ(registerFirst(mapper, *threads.back(), 100 + n - 1), 0);
        // Up to 30 they climb from Linux 59; from the 31st on the newest
        // takes 88 and the whole run below it moves down.
        for (int j = 0; j < n; ++j)
            ASSERT_EQ(threads[j]->linuxPriority(), n <= 30 ? 59 + j : 88 - (n - 1 - j))
                << "thread " << j << " of " << n;
    }

    const std::vector<int32_t> full = slotPriorities(mapper);
    ThreadRunner sixtieth;
    EXPECT_EQ(registerFirst(mapper, sixtieth, 159), kPriorityFailed);
    EXPECT_EQ(registerFirst(mapper, sixtieth, 50), kPriorityFailed) << "below the run as well";
    EXPECT_EQ(sixtieth.policy(), SCHED_OTHER) << "its scheduling stays as it was";
    EXPECT_EQ(timesListed(mapper, sixtieth.handle()), 0);
    EXPECT_EQ(slotPriorities(mapper), full);
    // The table is full of slots, not of threads.
    EXPECT_EQ(registerFirst(mapper, sixtieth, 130), 0);
    EXPECT_EQ(sixtieth.linuxPriority(), 60);
}

TEST_F(PriorityMapperTest, ReleaseRemovesEveryEntryAndFreesOnlyItsSlot)
{
    ThreadRunner fifty;
    ThreadRunner twenty;
    ASSERT_EQ(registerFirst(mapper, fifty, 50), 0);
    ASSERT_EQ(registerFirst(mapper, fifty, 50), 0);
    ASSERT_EQ(registerFirst(mapper, twenty, 20), 0);
    ASSERT_EQ(twenty.linuxPriority(), 44);
    EXPECT_EQ(timesListed(mapper, fifty.handle()), 2);
    const std::vector<int32_t> before = slotPriorities(mapper);
    fifty.run([&] { mapper.releaseThreadPriority(4242); });
    EXPECT_EQ(slotPriorities(mapper), before) << "an unmapped priority is ignored";

    fifty.run([&] { mapper.releaseThreadPriority(50); });
    EXPECT_EQ(timesListed(mapper, fifty.handle()), 0);
    EXPECT_EQ(slotPriorities(mapper)[29], -1);
    EXPECT_EQ(twenty.linuxPriority(), 44);
    // Now 50 lies between 20 (slot 14) and the top: the middle of 15..58.
    ASSERT_EQ(registerFirst(mapper, fifty, 50), 0);
    EXPECT_EQ(fifty.linuxPriority(), 66);

    ASSERT_EQ(fifty.run([&] { return mapper.setThreadPriority(65535, false, 50); }), 0);
    EXPECT_EQ(fifty.linuxPriority(), 88);
    std::vector<int32_t> expected = kEmptyTable;
    expected[14] = 20;
    expected[58] = 65535;
    EXPECT_EQ(slotPriorities(mapper), expected) << "a change of priority leaves the old slot";
}

TEST_F(PriorityMapperTest, OutOfRangePriorityIsRefusedAndChangesNothing)
{
    ThreadRunner thread;
    ASSERT_EQ(registerFirst(mapper, thread, 100), 0);
    const std::vector<int32_t> before = slotPriorities(mapper);
    for (const int32_t bad : {0, -5, -1, 65536, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(registerFirst(mapper, thread, bad), kBadPriority) << bad;
        // Not even the old mapping is released.
        EXPECT_EQ(thread.run([&] { return mapper.setThreadPriority(bad, false, 100); }), kBadPriority)
            << bad;
        EXPECT_EQ(slotPriorities(mapper), before);
        EXPECT_EQ(timesListed(mapper, thread.handle()), 1);
        EXPECT_EQ(thread.linuxPriority(), 59);
    }
}

TEST_F(PriorityMapperTest, ThreadsWhosePriorityCannotBeSetLeaveTheirSlotAndFailedMovesAreLogged)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur != 0)
        GTEST_SKIP() << "RLIMIT_RTPRIO is not 0, so dropping CAP_SYS_NICE does not stop raising";
    Threads threads;
    registerInTurn(mapper, threads, {{109, 59}, {50840, 74}, {45378, 66}, {28902, 62}, {297, 60}});
    ThreadRunner& of297 = *threads[4];

    // The registrar of 290 may not raise priorities: moving 297 up to 61
    // fails (logged, the move goes on), and so does its own 60.
    testsupport::LogCapture log;
    ThreadRunner unprivileged;
    ASSERT_TRUE(unprivileged.run(dropSysNice)) << "capset failed";
    EXPECT_EQ(registerFirst(mapper, unprivileged, 290), kPriorityFailed);
    EXPECT_EQ(unprivileged.policy(), SCHED_OTHER);
    EXPECT_EQ(timesListed(mapper, unprivileged.handle()), 0);
    EXPECT_EQ(of297.linuxPriority(), 60);
    EXPECT_EQ(slotPriorities(mapper)[31], 297) << "the table still records the move";
    EXPECT_EQ(slotPriorities(mapper)[30], -1) << "290 left the slot it could not run at";
    std::vector<testsupport::LogCapture::Line> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "priorityMapper: Set prio for thread " +
                                 std::to_string(static_cast<unsigned long>(of297.handle())) + " returned [1]\n");
    EXPECT_EQ(lines[0].priority, LOG_LOCAL0 | LOG_ERR);

    // Its release meets the broken invariant: logged, and removed all the
    // same, so no later move touches a thread that may have ended.
    of297.run([&] { mapper.releaseThreadPriority(297); });
    lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].text.find("priorityMapper: internal check"), std::string::npos) << lines[1].text;
    EXPECT_EQ(slotPriorities(mapper)[31], -1);
}

// Each worker is one structure's thread living a random life of activations,
// changes and deactivations, all at once. After every step the whole table is
// checked under the mapper's lock, and the worker's own entries against its
// model.
TEST_F(PriorityMapperTest, RandomizedRegistrationsKeepTheTableOrderedAndEveryThreadAtItsSlot)
{
#ifdef __arm__
    constexpr int kWorkers = 16;
    constexpr int kStepsPerWorker = 40;  // system calls are emulated
#else
    constexpr int kWorkers = 80;  // well above 59, so the table fills up
    constexpr int kStepsPerWorker = 128;
    static_assert(kWorkers * kStepsPerWorker >= 10000);
#endif
    std::atomic<bool> failed{false};
    std::mutex mutex;  // guards failure and the round
    std::string failure;
    // Steps go in rounds: real-time workers would otherwise run their whole
    // life before lower ones got a processor.
    std::condition_variable roundEnded;
    int arrived = 0;
    long round = 0;
    auto endStep = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        const long mine = round;
        if (++arrived < kWorkers)
            return roundEnded.wait(lock, [&] { return round != mine; });
        arrived = 0;
        ++round;
        roundEnded.notify_all();
    };

    auto worker = [&](int id) {
        std::mt19937 random(20261206u + static_cast<unsigned>(id));
        const pthread_t self = pthread_self();
        int32_t current = -1;  // the model: mapped priority and entries
        int count = 0;
        auto fail = [&](const std::string& why) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failed.exchange(true))
                failure = "worker " + std::to_string(id) + ": " + why;
        };
        auto pick = [&]() -> int32_t {
            const int32_t bad[] = {0, -5, 65536, INT32_MIN, INT32_MAX};
            const unsigned kind = random() % 10;
            if (kind < 4)
                return 1000 + static_cast<int32_t>(random() % 40);  // dense: forces moves
            return kind < 9 ? 1 + static_cast<int32_t>(random() % 65535) : bad[random() % 5];
        };
        // Slot i is Linux 30 + i, so matching the slot keeps threads in 30..88;
        // rising tlPrio along the slots keeps larger priorities above smaller.
        auto check = [&](const std::string& step) {
            mapper.inspect([&](const tPrioSlot(&slots)[kNumPrioSlots]) {
                int32_t previous = 0;
                int mine = 0;
                for (int i = 0; i < kNumPrioSlots; ++i) {
                    const tPrioSlot& slot = slots[i];
                    if ((slot.tlPrio == -1) != slot.threads.empty())
                        return fail(step + ": slot free but not empty");
                    if (slot.tlPrio == -1)
                        continue;
                    if (slot.tlPrio < 1 || slot.tlPrio > 65535 || slot.tlPrio <= previous)
                        return fail(step + ": slots out of order at " + std::to_string(i));
                    previous = slot.tlPrio;
                    for (pthread_t thread : slot.threads) {
                        int policy = 0;
                        sched_param param{};
                        pthread_getschedparam(thread, &policy, &param);
                        if (policy != SCHED_FIFO || param.sched_priority != 30 + i)
                            return fail(step + ": thread at " + std::to_string(param.sched_priority) +
                                        " in slot " + std::to_string(i));
                        if (!pthread_equal(thread, self))
                            continue;
                        ++mine;
                        if (slot.tlPrio != current)
                            return fail(step + ": listed under a wrong priority");
                    }
                }
                if (mine != count)
                    fail(step + ": listed " + std::to_string(mine) + " times, not " + std::to_string(count));
            });
        };
        // Every worker ends every step, so the rounds need no leaving.
        for (int step = 0; step < kStepsPerWorker; endStep(), ++step) {
            if (failed)
                continue;
            const int32_t tlPrio = pick();
            const unsigned action = random() % 4;
            const bool again = count == 1 && action == 0;  // the first period wait's registration
            if (count > 0 && !again && action == 1) {
                mapper.releaseThreadPriority(current);
                current = -1;
                count = 0;
            } else {
                const bool first = count == 0 || again;
                const int32_t target = again ? current : tlPrio;
                const int32_t rc = mapper.setThreadPriority(target, first, current);
                if (target < 1 || target > 65535) {
                    if (rc != kBadPriority)
                        fail("out-of-range priority accepted");
                } else if (rc == 0) {
                    current = target;
                    count = again ? 2 : 1;
                } else if (rc != kPriorityFailed) {
                    fail("unexpected status " + std::to_string(rc));
                } else if (!first) {  // table full: the old slot is left all the same
                    current = -1;
                    count = 0;
                }
            }
            check("step " + std::to_string(step));
        }
        if (count > 0)
            mapper.releaseThreadPriority(current);
        // As deactivation does, so no real-time thread ends inside the
        // sanitizers' spin locks.
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    };

    std::vector<std::thread> threads;
    for (int id = 0; id < kWorkers; ++id)
        threads.emplace_back(worker, id);
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_FALSE(failed) << failure;
    EXPECT_EQ(slotPriorities(mapper), kEmptyTable);
}
