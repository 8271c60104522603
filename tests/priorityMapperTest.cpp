// Priority mapper on real SCHED_FIFO threads: placement, room-making moves,
// failures, and a randomized model check with concurrent registrations.
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "testSupport.h"
#include "threadRunner.h"

using namespace pxalarms;
using testsupport::ThreadRunner;

namespace {

using Threads = std::vector<std::unique_ptr<ThreadRunner>>;
// Timed-structure priority and the Linux priority it must end up with.
using Steps = std::vector<std::pair<int32_t, int>>;

int32_t registerFirst(PriorityMapper& mapper, ThreadRunner& thread, int32_t tlPrio)
{
    return thread.run([&] { return mapper.setThreadPriority(tlPrio, true, -1); });
}

// Registers a new thread per step, in turn.
void registerInTurn(PriorityMapper& mapper, Threads& threads, const Steps& steps)
{
    for (const auto& step : steps) {
        threads.push_back(std::make_unique<ThreadRunner>());
        ASSERT_EQ(registerFirst(mapper, *threads.back(), step.first), 0);
    }
    for (size_t i = 0; i < threads.size(); ++i)
        EXPECT_EQ(threads[i]->linuxPriority(), steps[i].second) << "priority " << steps[i].first;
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

// What is wrong with the table as seen by a thread whose model says it is
// listed `count` times under `current`; null when nothing is. Slot i is
// Linux 30 + i, so matching the slot keeps threads in 30..88, and rising
// tlPrio along the slots keeps larger priorities above smaller ones.
const char* violation(PriorityMapper& mapper, int32_t current, int count)
{
    const char* why = nullptr;
    mapper.inspect([&](const tPrioSlot(&slots)[kNumPrioSlots]) {
        int32_t previous = 0;
        for (int i = 0; i < kNumPrioSlots; ++i) {
            const tPrioSlot& slot = slots[i];
            if ((slot.tlPrio == -1) != slot.threads.empty())
                why = "a slot is free but not empty";
            else if (slot.tlPrio != -1 && (slot.tlPrio <= previous || slot.tlPrio > 65535))
                why = "the slots are out of order";
            previous = std::max(previous, slot.tlPrio);
            for (const MappedThread& thread : slot.threads) {
                sched_param param{};
                sched_getparam(thread.tid, &param);
                if (sched_getscheduler(thread.tid) != SCHED_FIFO || param.sched_priority != 30 + i)
                    why = "a thread does not run at its slot's priority";
                const bool mine = thread.tid == static_cast<pid_t>(syscall(SYS_gettid));
                count -= mine ? 1 : 0;
                if (mine && slot.tlPrio != current)
                    why = "listed under a wrong priority";
            }
        }
        if (count != 0)
            why = "listed a wrong number of times";
    });
    return why;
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

// Alone in the table; falling priorities halving the gap below; near ones
// taking the adjacent slot and a mapped one sharing its slot, no thread
// moved; equal runs beside the new priority, where the upper run (297) moves.
TEST_F(PriorityMapperTest, PlacementLeavesRoomAndMovesOnlyTheShorterRun)
{
    const Steps cases[] = {
        Steps{{1, 31}}, Steps{{28, 58}}, Steps{{29, 59}}, Steps{{100, 59}},
        Steps{{65506, 59}}, Steps{{65507, 60}}, Steps{{65535, 88}},
        Steps{{100, 59}, {50, 44}, {20, 36}, {10, 32}, {5, 30}},
        Steps{{100, 59}, {101, 60}, {200, 74}, {150, 67}, {99, 58}, {1000, 81}, {102, 61}, {150, 67}},
        Steps{{109, 59}, {50840, 74}, {45378, 66}, {28902, 62}, {297, 61}, {290, 60}},
    };
    for (const Steps& steps : cases) {
        PriorityMapper fresh;
        Threads threads;
        registerInTurn(fresh, threads, steps);
    }
}

// Rising priorities fill slots 29 to 58; from the 31st on each takes the
// top slot and the whole run below moves down, until all 59 are taken.
TEST_F(PriorityMapperTest, SixtiethPriorityIsRefusedAndChangesNothing)
{
    Steps rising;
    for (int32_t n = 0; n < kNumPrioSlots; ++n)
        rising.emplace_back(100 + n, 30 + n);
    Threads threads;
    registerInTurn(mapper, threads, rising);
    const std::vector<int32_t> full = slotPriorities(mapper);
    ThreadRunner sixtieth;
    EXPECT_EQ(registerFirst(mapper, sixtieth, 159), kPriorityFailed);
    EXPECT_EQ(registerFirst(mapper, sixtieth, 50), kPriorityFailed) << "below the run as well";
    EXPECT_EQ(sixtieth.policy(), SCHED_OTHER) << "its scheduling stays as it was";
    threads[0]->run([&] { mapper.releaseThreadPriority(4242); });  // not mapped: ignored
    EXPECT_EQ(slotPriorities(mapper), full);
    // The table is full of slots, not of threads.
    EXPECT_EQ(registerFirst(mapper, sixtieth, 130), 0);
    EXPECT_EQ(sixtieth.linuxPriority(), 60);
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
    EXPECT_EQ(of297.linuxPriority(), 60);
    EXPECT_EQ(slotPriorities(mapper)[31], 297) << "the table still records the move";
    EXPECT_EQ(slotPriorities(mapper)[30], -1) << "290 left the slot it could not run at";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"<" + std::to_string(LOG_LOCAL0 | LOG_ERR) +
                                                    ">priorityMapper: Set prio for thread " +
                                                    std::to_string(of297.handle()) + " returned [1]\n"});

    // Its release meets the broken invariant: logged, and removed all the
    // same, so no later move touches a thread that may have ended.
    of297.run([&] { mapper.releaseThreadPriority(297); });
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[1].find("priorityMapper: internal check"), std::string::npos) << log.lines()[1];
    EXPECT_EQ(slotPriorities(mapper)[31], -1);
}

// A loop thread that ended while mapped (never deactivated) is dropped when
// its slot moves, and the slot it would have taken stays free.
TEST_F(PriorityMapperTest, ThreadThatEndedWhileMappedIsDroppedWhenItsSlotMoves)
{
    Threads threads;
    registerInTurn(mapper, threads, {{109, 59}, {50840, 74}, {45378, 66}, {28902, 62}, {297, 60}});
    threads[4].reset();
    testsupport::LogCapture log;
    ThreadRunner registrar;
    EXPECT_EQ(registerFirst(mapper, registrar, 290), 0);
    EXPECT_EQ(registrar.linuxPriority(), 60);
    EXPECT_EQ(slotPriorities(mapper)[30], 290);
    EXPECT_EQ(slotPriorities(mapper)[31], -1) << "the ended thread still holds a slot";
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// Each worker is one structure's thread living a random life of activations,
// changes and deactivations, all at once; after every step the table is
// checked under the mapper's lock, and the worker's own entries against its
// model.
TEST_F(PriorityMapperTest, RandomizedRegistrationsKeepTheTableOrderedAndEveryThreadAtItsSlot)
{
#ifdef __arm__
    constexpr int kWorkers = 16, kSteps = 40;  // system calls are emulated
#else
    constexpr int kWorkers = 80, kSteps = 128;  // well above 59, so the table fills up
#endif
    std::mutex mutex;  // guards failure and the round
    std::string failure;
    // Steps go in rounds: real-time workers would otherwise run their whole
    // life before lower ones got a processor.
    std::condition_variable roundEnded;
    int arrived = 0;
    long round = 0;
    auto endStep = [&](int id, int step, const char* why) {
        std::unique_lock<std::mutex> lock(mutex);
        if (why != nullptr && failure.empty())
            failure = "worker " + std::to_string(id) + ", step " + std::to_string(step) + ": " + why;
        const long mine = round;
        if (++arrived < kWorkers)
            return roundEnded.wait(lock, [&] { return round != mine; });
        arrived = 0;
        ++round;
        roundEnded.notify_all();
    };
    auto worker = [&](int id) {
        std::mt19937 random(20261206u + static_cast<unsigned>(id));
        auto pick = [&]() -> int32_t {
            const int32_t bad[] = {0, -5, 65536, INT32_MIN, INT32_MAX};
            const unsigned kind = random() % 10;
            if (kind < 4)
                return 1000 + static_cast<int32_t>(random() % 40);  // dense: forces moves
            return kind < 9 ? 1 + static_cast<int32_t>(random() % 65535) : bad[random() % 5];
        };
        int32_t current = -1;  // the model: mapped priority and number of entries
        int count = 0;
        for (int step = 0; step < kSteps; ++step) {
            const char* why = nullptr;
            const unsigned action = random() % 4;
            if (count > 0 && action == 1) {  // deactivation
                mapper.releaseThreadPriority(current);
                std::tie(current, count) = std::pair(-1, 0);
            } else {
                // The first period wait registers the activated thread once more.
                const bool again = count == 1 && action == 0;
                const bool first = count == 0 || again;
                const int32_t target = again ? current : pick();
                const int32_t rc = mapper.setThreadPriority(target, first, current);
                const bool inRange = target >= 1 && target <= 65535;
                if (rc != (!inRange ? kBadPriority : rc == 0 ? 0 : kPriorityFailed))
                    why = "unexpected status";
                else if (rc == 0)
                    std::tie(current, count) = std::pair(target, again ? 2 : 1);
                else if (inRange && !first)  // table full: the old slot is left all the same
                    std::tie(current, count) = std::pair(-1, 0);
            }
            // Every worker ends every step, so the rounds need no leaving.
            endStep(id, step, why != nullptr ? why : violation(mapper, current, count));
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
    EXPECT_EQ(failure, "");
    EXPECT_EQ(slotPriorities(mapper), std::vector<int32_t>(kNumPrioSlots, -1));
}
