// Configuration applicators and processor assignment: real affinity on this
// machine's processors, the CPU-set moves that go with it (on a temporary
// control-group tree), and the steady state that must not reach the system.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "configApplicators.h"
#include "testSupport.h"
#include "threadRunner.h"

using namespace pxalarms;
using testsupport::ThreadRunner;
using testsupport::allowedProcessors;

namespace {

const char kRootTasks[] = "/dev/cgroup/cpuset/tasks";
const char kTimedLoopTasks[] = "/dev/cgroup/cpuset/Plexavo_tl_set/tasks";

// A thread of its own on a library loaded over a temporary control-group
// tree, so every CPU-set move can be read back.
class ProcessorAssignmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int k = 0; k < sysconf(_SC_NPROCESSORS_ONLN); ++k)
            every.push_back(k);
        if (every.size() < 2 || allowedProcessors(pthread_self()) != every)
            GTEST_SKIP() << "needs 2 or more online processors, all allowed to this process";
        tree.write("/proc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpuset\t3\t4\t1\n");
        tree.write("/proc/mounts", "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n");
        clearTasksFiles();
        library = std::make_unique<testsupport::ReloadedLibrary>(tree.root());
        thread = std::make_unique<ThreadRunner>();
        tid = thread->run([] { return static_cast<int32_t>(syscall(SYS_gettid)); });
    }
    int32_t assign(int32_t processor)
    {
        return thread->run([&] { return setThreadProcessor(tid, pthread_self(), processor); });
    }
    std::vector<int> allowed() { return allowedProcessors(thread->handle()); }
    void clearTasksFiles()
    {
        tree.write(kRootTasks, "");
        tree.write(kTimedLoopTasks, "");
    }

    testsupport::TempTree tree;
    std::unique_ptr<testsupport::ReloadedLibrary> library;
    std::unique_ptr<ThreadRunner> thread;  // ends before the library
    int32_t tid = 0;
    std::vector<int> every;
};

}  // namespace

// A fixed processor moves the thread into the root set, then pins it;
// automatic allows every processor, then confines it to the timed-loop set.
// The online count and above are refused before anything changes, a
// negative processor only once its empty mask is refused.
TEST_F(ProcessorAssignmentTest, EachProcessorNumberGivesItsAffinityAndCpuSet)
{
    const std::string moved = std::to_string(tid);
    const int32_t online = static_cast<int32_t>(every.size());
    const std::tuple<int32_t, int32_t, std::vector<int>, std::string, std::string> cases[] = {
        {1, 0, {1}, moved, ""},
        {kProcessorAutomatic, 0, every, "", moved},
        {0, 0, {0}, moved, ""},
        {online, kProcessorFailed, {0}, "", ""},
        {kProcessorUnset, kProcessorFailed, {0}, moved, ""},
    };
    for (const auto& [processor, result, allowedAfter, rootTasks, timedLoopTasks] : cases) {
        clearTasksFiles();
        EXPECT_EQ(assign(processor), result) << processor;
        EXPECT_EQ(allowed(), allowedAfter) << processor;
        EXPECT_EQ(tree.read(kRootTasks), rootTasks) << processor;
        EXPECT_EQ(tree.read(kTimedLoopTasks), timedLoopTasks) << processor;
    }
}

TEST_F(ProcessorAssignmentTest, FailedCpuSetMoveIsRefusedAndKeepsTheStepAlreadyDone)
{
    // The timed-loop set disappears after load.
    ASSERT_EQ(assign(0), 0);
    ASSERT_EQ(::remove(tree.path(kTimedLoopTasks).c_str()), 0);
    ASSERT_EQ(::remove(tree.path("/dev/cgroup/cpuset/Plexavo_tl_set").c_str()), 0);
    EXPECT_EQ(assign(kProcessorAutomatic), kProcessorFailed);
    EXPECT_EQ(allowed(), every) << "automatic sets the affinity before the move";

    // A fixed processor moves first, so a failed move leaves the affinity.
    ASSERT_EQ(assign(0), 0);
    ASSERT_EQ(::remove(tree.path(kRootTasks).c_str()), 0);
    ASSERT_EQ(mkdir(tree.path(kRootTasks).c_str(), 0755), 0);
    EXPECT_EQ(assign(1), kProcessorFailed);
    EXPECT_EQ(allowed(), std::vector<int>{0});
}

// The period wait applies every parameter every period; a value equal to the
// saved one must not reach the system. The thread is moved behind the
// applicator's back, so a call would show.
TEST_F(ProcessorAssignmentTest, UnchangedProcessorMakesNoSystemCallAndRefusalKeepsTheSavedValue)
{
    int32_t saved = kProcessorUnset;
    const AffinityApplicator applicator(tid);
    auto apply = [&](int32_t processor) {
        return thread->run([&] { return saveOrRestore(false, &processor, &saved, applicator, -1); });
    };
    EXPECT_EQ(apply(1), 0);
    EXPECT_EQ(allowed(), std::vector<int>{1});
    EXPECT_EQ(tree.read(kRootTasks), std::to_string(tid));
    ASSERT_EQ(assign(0), 0);
    clearTasksFiles();
    EXPECT_EQ(apply(1), 0);
    EXPECT_EQ(allowed(), std::vector<int>{0});
    EXPECT_EQ(tree.read(kRootTasks), "");
    EXPECT_EQ(apply(static_cast<int32_t>(every.size())), kProcessorFailed);
    EXPECT_EQ(saved, 1) << "a refused processor is not saved, so it is tried again";
}
