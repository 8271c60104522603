// Control groups and CPU pools on a temporary tree: the exact bytes written
// into "tasks" and "cpus", the messages printed, and what happens when the
// system offers no usable hierarchy.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "ControlGroups.h"
#include "platformSeams.h"
#include "testSupport.h"

using pxalarms::g_cpuPool;

namespace {

const char kRootTasks[] = "/dev/cgroup/cpuset/tasks";
const char kSystemTasks[] = "/dev/cgroup/cpuset/system_set/tasks";
const char kSystemCpus[] = "/dev/cgroup/cpuset/system_set/cpus";
const char kTimedLoopTasks[] = "/dev/cgroup/cpuset/Plexavo_tl_set/tasks";
const char kTimedLoopCpus[] = "/dev/cgroup/cpuset/Plexavo_tl_set/cpus";
const char kAccountingTasks[] = "/dev/cgroup/cpuacct/Plexavo_Timed-Structures_group/tasks";

// Lines that come close to a cgroup mount of cpuset and cpuacct, and fail.
const std::string kNoGoodMount = "\ngarbage\ncgroup\ncgroup /only/two\n\x7f\x80junk\n"
                                 "tmpfs /sys/fs/cgroup tmpfs rw,cpuset,cpuacct 0 0\n"
                                 "# cgroup /x cgroup cpuset,cpuacct 0 0\n" +
                                 std::string(6000, 'a') + " cgroup cpuset,cpuacct\n" +
                                 "cgroup /sys/fs/cgroup/x cgroup rw,cpusets,cpuacctx 0 0\n";

template <class Work>
std::string printed(Work work)
{
    ::testing::internal::CaptureStdout();
    work();
    return ::testing::internal::GetCapturedStdout();
}

class ControlGroupsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pxalarms::testing::setRootPrefix(tree.root());
        writeSystem();
    }
    void TearDown() override
    {
        library_.reset();
        pxalarms::testing::setRootPrefix("");
        CGroupsSetNumCPUsForTesting(0);
    }
    // The list has lines to skip and records cut short, and the subsystems
    // are mounted where a modern system mounts them: the library's paths must
    // not follow the mount directory.  Group files hold text to be replaced.
    void writeSystem()
    {
        tree.write("/proc/cgroups",
                   "#subsys_name\thierarchy\tnum_cgroups\tenabled\n\n"
                   "cpuset\t3\t4\t1\nfreezer\t6\nrdma x y z\n\x01\x02\xff\ncpuacct\t2\t6\t1");
        tree.write("/proc/mounts",
                   "cgroup /anywhere/at/all cgroup rw,relatime,cpuset 0 0\n"
                   "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n");
        for (const char* file : {kSystemTasks, kTimedLoopTasks, kAccountingTasks})
            tree.write(file, "");
        tree.write(kRootTasks, "1\n2\n");
        tree.write(kSystemCpus, "0-1\n");
        tree.write(kTimedLoopCpus, "0-1\n");
    }
    // A fresh load of the library on the tree; returns what it printed.
    std::string load()
    {
        library_.reset();  // its unload must come before the new load
        return printed([&] { library_ = std::make_unique<testsupport::ReloadedLibrary>(tree.root()); });
    }
    std::string setPoolMask(uint32_t pool, uint32_t mask)
    {
        return printed([&] { SetPoolAffinityMask__DRAVICON_pxalarms(pool, mask); });
    }

    testsupport::TempTree tree;
    std::unique_ptr<testsupport::ReloadedLibrary> library_;
};

}  // namespace

TEST_F(ControlGroupsTest, AddTaskWritesTheBareThreadIdOrSaysWhyItCouldNot)
{
    int status = -1;
    const std::unique_ptr<void, void (*)(void*)> handle(CGroupsOpen(&status), CGroupsClose);
    ASSERT_EQ(status, kCGroupsOK);
    for (int bad : {-1, static_cast<int>(kNum_CPUSets)})
        EXPECT_EQ(CGroupsCPUSetAddTask(handle.get(), bad, 5), kCGroupsNoSuchFile) << bad;
    for (int bad : {-1, static_cast<int>(kNum_CPUAccts)})
        EXPECT_EQ(CGroupsCPUAcctAddTask(handle.get(), bad, 5), kCGroupsNoSuchFile) << bad;
    EXPECT_EQ(tree.read(kRootTasks), "1\n2\n") << "a bad index touches no file";

    EXPECT_EQ(CGroupsCPUSetAddTask(handle.get(), kRoot_CPUSet, 1234), kCGroupsOK);
    EXPECT_EQ(tree.read(kRootTasks), "1234");
    EXPECT_EQ(CGroupsCPUSetAddTask(handle.get(), kTimedLoop_CPUSet, INT32_MIN), kCGroupsOK);
    EXPECT_EQ(tree.read(kTimedLoopTasks), "-2147483648");
    EXPECT_EQ(CGroupsCPUAcctAddTask(handle.get(), kTimedStructures_CPUAcct, 99), kCGroupsOK);
    EXPECT_EQ(tree.read(kAccountingTasks), "99");
    EXPECT_EQ(CGroupsCPUAcctAddTask(handle.get(), kOther_CPUAcct, 5), kCGroupsNoSuchFile);

    // A tasks file that cannot be opened for writing, and one that refuses
    // the thread id only when the text is flushed, as the kernel does.
    ASSERT_EQ(::remove(tree.path(kSystemTasks).c_str()), 0);
    ASSERT_EQ(mkdir(tree.path(kSystemTasks).c_str(), 0755), 0);
    EXPECT_EQ(CGroupsCPUSetAddTask(handle.get(), kSystem_CPUSet, 5), kCGroupsFailed);
    ASSERT_EQ(::remove(tree.path(kTimedLoopTasks).c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", tree.path(kTimedLoopTasks).c_str()), 0);
    EXPECT_EQ(CGroupsCPUSetAddTask(handle.get(), kTimedLoop_CPUSet, 5), kCGroupsFailed);
}

TEST_F(ControlGroupsTest, LoadWithHierarchyIsSilentAndPoolMasksNameEachProcessorWithAComma)
{
    EXPECT_EQ(load(), "");
    EXPECT_EQ(g_cpuPool->addToTimedStructuresGroup(4321), kCGroupsOK);
    EXPECT_EQ(tree.read(kAccountingTasks), "4321");

    // No processor, one that does not exist (even beside valid ones), more
    // processors than a mask names, an unknown count.
    for (const auto& [numCPUs, mask] : {std::pair{4, 0u}, {4, 0x13u}, {33, 1u}, {-1, 1u}}) {
        CGroupsSetNumCPUsForTesting(numCPUs);
        EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, mask), "pxalarms: unable to configure CPU pool (11)\n")
            << numCPUs << ", " << mask;
        EXPECT_EQ(tree.read(kTimedLoopCpus), "0-1\n") << "no partial write";
    }
    EXPECT_EQ(setPoolMask(0x12345404, 1), "pxalarms: unable to configure CPU pool (10)\n");
    CGroupsSetNumCPUsForTesting(4);
    EXPECT_EQ(setPoolMask(pxalarms::kSystemPool, 5), "");
    EXPECT_EQ(tree.read(kSystemCpus), "0,2,");
    CGroupsSetNumCPUsForTesting(32);  // every bit names a processor
    EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 0x80000003u), "");
    EXPECT_EQ(tree.read(kTimedLoopCpus), "0,1,31,");
}

TEST_F(ControlGroupsTest, UnusableHierarchyMeansAtMostOneMessageAndNoPlacement)
{
    const auto remove = [&](const char* path) { return [&, path] { ::remove(tree.path(path).c_str()); }; };
    struct Case {
        std::function<void()> spoil;
        int status, placed;
    };
    const Case cases[] = {
        {remove("/proc/cgroups"), kCGroupsFailed, kCGroupsOK},
        {[&] { tree.write("/proc/cgroups", ""); }, kCGroupsFailed, kCGroupsOK},  // no header line
        {remove("/proc/mounts"), kCGroupsFailed, kCGroupsOK},
        {remove(kRootTasks), kCGroupsNoSuchFile, kCGroupsOK},  // no library hierarchy
        {[&] { tree.write("/proc/mounts", kNoGoodMount); }, kCGroupsOK, kCGroupsNotMounted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        writeSystem();
        c.spoil();
        EXPECT_EQ(load(), c.status == kCGroupsOK ? ""
                                                 : "pxalarms: unable to open cgroups, CPU pools will not be "
                                                   "supported (" + std::to_string(c.status) + ")\n");
        EXPECT_EQ(g_cpuPool->addToTimedStructuresGroup(4321), c.placed);
        EXPECT_EQ(g_cpuPool->moveToCpuSet(kTimedLoop_CPUSet, 4321), c.placed);
        EXPECT_EQ(g_cpuPool->moveToCpuSet(kRoot_CPUSet, 4321), c.placed);
        if (c.status != kCGroupsOK) {  // pool masks are skipped silently
            EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 1), "");
            EXPECT_EQ(tree.read(kTimedLoopCpus), "0-1\n");
        }
        for (const char* file : {kAccountingTasks, kTimedLoopTasks, kRootTasks})
            EXPECT_NE(tree.read(file), "4321") << file;
    }
}
