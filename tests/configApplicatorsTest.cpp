// Configuration applicators and processor assignment: real affinity on this
// machine's processors, the CPU-set moves that go with it (on a temporary
// control-group tree), and the steady state that must not reach the system.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ControlGroups.h"
#include "configApplicators.h"
#include "priorityMapper.h"
#include "processObjects.h"
#include "schedExceptions.h"
#include "testSupport.h"
#include "threadRunner.h"

using namespace pxalarms;
using testsupport::ReloadedLibrary;
using testsupport::TempTree;
using testsupport::ThreadRunner;
using testsupport::canUseRealTime;

namespace {

const char kRootTasks[] = "/dev/cgroup/cpuset/tasks";
const char kTimedLoopTasks[] = "/dev/cgroup/cpuset/Plexavo_tl_set/tasks";

void writeControlGroups(const TempTree& tree, bool withHierarchy)
{
    tree.write("/proc/cgroups",
               "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"
               "cpuset\t3\t4\t1\n"
               "cpuacct\t2\t6\t1\n");
    tree.write("/proc/mounts",
               "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n"
               "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n");
    if (withHierarchy) {
        tree.write(kRootTasks, "");
        tree.write(kTimedLoopTasks, "");
        tree.write("/dev/cgroup/cpuacct/Plexavo_Timed-Structures_group/tasks", "");
    }
}

std::vector<int> allowedProcessors(pthread_t thread)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (pthread_getaffinity_np(thread, sizeof set, &set) != 0)
        return processors;
    for (int k = 0; k < CPU_SETSIZE; ++k)
        if (CPU_ISSET(k, &set))
            processors.push_back(k);
    return processors;
}

void pinFromOutside(pthread_t thread, int processor)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    ASSERT_EQ(pthread_setaffinity_np(thread, sizeof set, &set), 0);
}

int32_t linuxThreadId(ThreadRunner& thread)
{
    return thread.run([] { return static_cast<int32_t>(syscall(SYS_gettid)); });
}

const std::vector<int> kBothProcessors{0, 1};

// A thread of its own on a library loaded over a temporary control-group
// tree, so every CPU-set move can be read back.
class ProcessorAssignmentTest : public ::testing::Test {
protected:
    explicit ProcessorAssignmentTest(bool withHierarchy = true) : withHierarchy_(withHierarchy) {}

    void SetUp() override
    {
        online_ = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
        if (online_ < 2)
            GTEST_SKIP() << "needs 2 online processors, this machine has " << online_;
        std::vector<int> allowed = allowedProcessors(pthread_self());
        if (allowed.size() < 2 || allowed[0] != 0 || allowed[1] != 1)
            GTEST_SKIP() << "this process may not run on both processor 0 and 1";
        writeControlGroups(tree, withHierarchy_);
        library = std::make_unique<ReloadedLibrary>(tree.root());
        thread = std::make_unique<ThreadRunner>();
        tid = linuxThreadId(*thread);
    }
    void TearDown() override
    {
        thread.reset();
        library.reset();
    }

    int32_t assign(int32_t processor)
    {
        return thread->run([&] { return setThreadProcessor(tid, pthread_self(), processor); });
    }
    void clearTasksFiles()
    {
        tree.write(kRootTasks, "");
        tree.write(kTimedLoopTasks, "");
    }

    TempTree tree;
    std::unique_ptr<ReloadedLibrary> library;
    std::unique_ptr<ThreadRunner> thread;
    int32_t tid = 0;
    int32_t online_ = 0;

private:
    bool withHierarchy_;
};

class ProcessorAssignmentWithoutHierarchyTest : public ProcessorAssignmentTest {
protected:
    ProcessorAssignmentWithoutHierarchyTest() : ProcessorAssignmentTest(false) {}
};

}  // namespace

TEST_F(ProcessorAssignmentTest, FixedProcessorLiftsThreadIntoRootSetAndPinsIt)
{
    EXPECT_EQ(assign(1), 0);
    EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{1});
    EXPECT_EQ(tree.read(kRootTasks), std::to_string(tid));

    clearTasksFiles();
    EXPECT_EQ(assign(0), 0);
    EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{0});
    EXPECT_EQ(tree.read(kRootTasks), std::to_string(tid));
    EXPECT_EQ(tree.read(kTimedLoopTasks), "");
}

TEST_F(ProcessorAssignmentTest, AutomaticAllowsEveryOnlineProcessorInsideTimedLoopSet)
{
    ASSERT_EQ(assign(1), 0);
    clearTasksFiles();
    EXPECT_EQ(assign(kProcessorAutomatic), 0);
    std::vector<int> all;
    for (int k = 0; k < online_; ++k)
        all.push_back(k);
    EXPECT_EQ(allowedProcessors(thread->handle()), all);
    EXPECT_EQ(tree.read(kTimedLoopTasks), std::to_string(tid));
    EXPECT_EQ(tree.read(kRootTasks), "");
}

TEST_F(ProcessorAssignmentTest, ProcessorAtOrAboveOnlineCountIsRefusedBeforeAnythingChanges)
{
    ASSERT_EQ(assign(0), 0);
    clearTasksFiles();
    for (const int32_t processor : {online_, online_ + 1, 1023, 1024, 4096, INT32_MAX}) {
        EXPECT_EQ(assign(processor), kProcessorFailed) << processor;
        EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{0}) << processor;
        EXPECT_EQ(tree.read(kRootTasks), "") << processor;
        EXPECT_EQ(tree.read(kTimedLoopTasks), "") << processor;
    }
}

TEST_F(ProcessorAssignmentTest, NegativeProcessorOtherThanAutomaticLeavesAffinityAndIsRefused)
{
    ASSERT_EQ(assign(1), 0);
    // -1 (not set) is no exception here: only the period wait skips it.
    for (const int32_t processor : {kProcessorUnset, -3, -1000, INT32_MIN}) {
        clearTasksFiles();
        EXPECT_EQ(assign(processor), kProcessorFailed) << processor;
        EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{1}) << processor;
        EXPECT_EQ(tree.read(kRootTasks), std::to_string(tid))
            << processor << ": moved into the root set before the empty mask is refused";
    }
}

TEST_F(ProcessorAssignmentTest, FailedCpuSetMoveIsRefusedAndKeepsTheStepAlreadyDone)
{
    ASSERT_EQ(assign(0), 0);
    // The timed-loop set disappears after load.
    ASSERT_EQ(::remove(tree.path(kTimedLoopTasks).c_str()), 0);
    ASSERT_EQ(::remove(tree.path("/dev/cgroup/cpuset/Plexavo_tl_set").c_str()), 0);
    EXPECT_EQ(assign(kProcessorAutomatic), kProcessorFailed);
    EXPECT_EQ(allowedProcessors(thread->handle()), kBothProcessors)
        << "the affinity set before the move stays";

    // Fixed processors move first, so a failed move leaves the affinity.
    pinFromOutside(thread->handle(), 0);
    ASSERT_EQ(::remove(tree.path(kRootTasks).c_str()), 0);
    ASSERT_EQ(mkdir(tree.path(kRootTasks).c_str(), 0755), 0);
    EXPECT_EQ(assign(1), kProcessorFailed);
    EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{0});
}

TEST_F(ProcessorAssignmentWithoutHierarchyTest, AssignmentIsAffinityAlone)
{
    EXPECT_NE(g_cpuPool->openStatus(), 0);
    EXPECT_EQ(assign(1), 0);
    EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{1});
    EXPECT_EQ(assign(kProcessorAutomatic), 0);
    EXPECT_EQ(allowedProcessors(thread->handle()), kBothProcessors);
    EXPECT_EQ(assign(0), 0);
    EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{0});
    EXPECT_EQ(assign(online_), kProcessorFailed);
    EXPECT_EQ(assign(-3), kProcessorFailed);
    EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{0});
}

// The period wait calls applyIfChanged every period; a value equal to the
// saved one must not reach the system.  The thread is changed behind the
// applicator's back, so a call would be visible.
TEST_F(ProcessorAssignmentTest, UnchangedProcessorMakesNoSystemCallAndRefusalKeepsTheSavedValue)
{
    int32_t saved = kProcessorUnset;
    const AffinityApplicator applicator(tid);
    EXPECT_EQ(thread->run([&] { return applyIfChanged<int>(applicator, 1, saved); }), 0);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{1});
    EXPECT_EQ(tree.read(kRootTasks), std::to_string(tid));

    pinFromOutside(thread->handle(), 0);
    clearTasksFiles();
    for (int period = 0; period < 3; ++period)
        EXPECT_EQ(thread->run([&] { return applyIfChanged<int>(applicator, 1, saved); }), 0);
    EXPECT_EQ(allowedProcessors(thread->handle()), std::vector<int>{0});
    EXPECT_EQ(tree.read(kRootTasks), "");

    EXPECT_EQ(thread->run([&] { return applyIfChanged<int>(applicator, online_, saved); }),
              kProcessorFailed);
    EXPECT_EQ(saved, 1) << "a refused processor is not saved, so it is tried again";
    EXPECT_EQ(thread->run([&] { return applyIfChanged<int>(applicator, kProcessorAutomatic, saved); }), 0);
    EXPECT_EQ(saved, kProcessorAutomatic);
    EXPECT_EQ(allowedProcessors(thread->handle()), kBothProcessors);
    EXPECT_EQ(tree.read(kTimedLoopTasks), std::to_string(tid));
}

namespace {

int timesListed(pthread_t thread)
{
    int count = 0;
    g_priorityMapper->inspect([&](const tPrioSlot(&slots)[kNumPrioSlots]) {
        for (const tPrioSlot& slot : slots)
            for (pthread_t listed : slot.threads)
                count += pthread_equal(listed, thread) ? 1 : 0;
    });
    return count;
}

void setPriorityFromOutside(pthread_t thread, int linPrio)
{
    sched_param param{};
    param.sched_priority = linPrio;
    ASSERT_EQ(pthread_setschedparam(thread, SCHED_FIFO, &param), 0);
}

}  // namespace

TEST(PriorityApplicatorTest, UnchangedPriorityMakesNoSystemCallAndBadPrioritiesChangeNothing)
{
    if (!canUseRealTime())
        GTEST_SKIP() << "pthread_setschedparam(SCHED_FIFO) is refused (EPERM) in this process";
    testsupport::LogCapture log;
    ThreadRunner thread;
    int32_t saved = -1;
    // As the first period wait after activation: no earlier mapping to leave.
    EXPECT_EQ(thread.run([&] { return applyIfChanged<int>(PriorityApplicator(true, saved), 100, saved); }), 0);
    EXPECT_EQ(saved, 100);
    EXPECT_EQ(thread.policy(), SCHED_FIFO);
    EXPECT_EQ(thread.linuxPriority(), 59);

    setPriorityFromOutside(thread.handle(), 45);
    for (int period = 0; period < 3; ++period)
        EXPECT_EQ(thread.run([&] { return applyIfChanged<int>(PriorityApplicator(false, saved), 100, saved); }),
                  0);
    EXPECT_EQ(thread.linuxPriority(), 45) << "an unchanged priority reached the scheduler";
    EXPECT_EQ(timesListed(thread.handle()), 1);
    setPriorityFromOutside(thread.handle(), 59);

    for (const int32_t bad : {0, -5, -1, 65536, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(thread.run([&] { return applyIfChanged<int>(PriorityApplicator(false, saved), bad, saved); }),
                  kBadPriority)
            << bad;
        EXPECT_EQ(saved, 100) << bad;
        EXPECT_EQ(thread.linuxPriority(), 59) << bad;
        EXPECT_EQ(timesListed(thread.handle()), 1) << bad << ": the old mapping must stay";
    }

    EXPECT_EQ(thread.run([&] { return applyIfChanged<int>(PriorityApplicator(false, saved), 65535, saved); }), 0);
    EXPECT_EQ(saved, 65535);
    EXPECT_EQ(thread.linuxPriority(), 88);
    EXPECT_EQ(timesListed(thread.handle()), 1) << "the change left the old slot";

    thread.run([&] { releaseThreadPriority(saved); });
    EXPECT_EQ(timesListed(thread.handle()), 0);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
}

TEST(ConfigApplicatorTest, OffsetChangeIsFlaggedOnlyWhenTheValueDiffers)
{
    bool offsetChanged = false;
    const OffsetApplicator offset(&offsetChanged);
    long long savedOffset = 10;
    EXPECT_EQ(applyIfChanged<long long>(offset, 10, savedOffset), 0);
    EXPECT_FALSE(offsetChanged);
    EXPECT_EQ(applyIfChanged<long long>(offset, LLONG_MIN, savedOffset), 0);
    EXPECT_TRUE(offsetChanged);
    EXPECT_EQ(savedOffset, LLONG_MIN);

    // Parameters that are only remembered are still saved when they change.
    unsigned int savedMode = 0;
    EXPECT_EQ(applyIfChanged<unsigned int>(NoOpApplicatorUInt32(), 3u, savedMode), 0);
    EXPECT_EQ(savedMode, 3u);
    long long savedPeriod = -1;
    EXPECT_EQ(applyIfChanged<long long>(NoOpApplicatorInt64(), LLONG_MAX, savedPeriod), 0);
    EXPECT_EQ(savedPeriod, LLONG_MAX);
}
