// Control groups and CPU pools on a temporary tree: discovery, the exact
// bytes written into "tasks" and "cpus", and the messages printed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "ControlGroups.h"
#include "cpuPoolAPI.h"
#include "platformSeams.h"
#include "processObjects.h"
#include "testSupport.h"
#include "threadRunner.h"

using testsupport::ReloadedLibrary;
using testsupport::TempTree;

namespace {

const char kRootTasks[] = "/dev/cgroup/cpuset/tasks";
const char kSystemTasks[] = "/dev/cgroup/cpuset/system_set/tasks";
const char kSystemCpus[] = "/dev/cgroup/cpuset/system_set/cpus";
const char kTimedLoopTasks[] = "/dev/cgroup/cpuset/Plexavo_tl_set/tasks";
const char kTimedLoopCpus[] = "/dev/cgroup/cpuset/Plexavo_tl_set/cpus";
const char kAccountingTasks[] = "/dev/cgroup/cpuacct/Plexavo_Timed-Structures_group/tasks";

std::string loadMessage(int status)
{
    return "pxalarms: unable to open cgroups, CPU pools will not be supported (" + std::to_string(status) + ")\n";
}
std::string poolMessage(int status)
{
    return "pxalarms: unable to configure CPU pool (" + std::to_string(status) + ")\n";
}

// What `work` prints on `stream`; gtest's own output stays outside.
template <class Work>
std::string printed(FILE* stream, const TempTree& tree, Work work)
{
    std::fflush(stream);
    const int fd = fileno(stream), saved = dup(fd);
    const int file = open(tree.path("/captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, fd);
    close(file);
    work();
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    return tree.read("/captured");
}

// Mounted where a modern system mounts them, not under "/dev/cgroup": the
// library's paths must not follow the mount directory.  The files hold
// content the library must replace.
void writeSystem(const TempTree& tree, bool withMounts = true)
{
    tree.write("/proc/cgroups",
               "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"
               "cpuset\t3\t4\t1\ncpu\t1\t1\t1\ncpuacct\t2\t6\t1\n");
    if (withMounts)
        tree.write("/proc/mounts",
                   "proc /proc proc rw,nosuid 0 0\n"
                   "cgroup /sys/fs/cgroup/cpuset cgroup rw,relatime,cpuset 0 0\n"
                   "cgroup /sys/fs/cgroup/cpuacct cgroup rw,relatime,cpuacct 0 0\n");
    tree.write(kRootTasks, "1\n2\n");
    tree.write(kSystemTasks, "");
    tree.write(kSystemCpus, "0-1\n");
    tree.write(kTimedLoopTasks, "");
    tree.write(kTimedLoopCpus, "0-1\n");
    tree.write(kAccountingTasks, "");
}

class ControlGroupsTest : public ::testing::Test {
protected:
    void SetUp() override { pxalarms::testing::setRootPrefix(tree.root()); }
    void TearDown() override
    {
        CGroupsClose(opened_);
        pxalarms::testing::setRootPrefix("");
        CGroupsSetNumCPUsForTesting(0);
    }
    void* open(int* status)  // closes the previous handle
    {
        CGroupsClose(opened_);
        return opened_ = CGroupsOpen(status);
    }
    // A fresh load of the library on the tree; returns what it printed.
    std::string load()
    {
        library_.reset();  // its unload must come before the new load
        return printed(stdout, tree, [&] { library_ = std::make_unique<ReloadedLibrary>(tree.root()); });
    }
    std::string setPoolMask(uint32_t pool, uint32_t mask)
    {
        return printed(stdout, tree, [&] { SetPoolAffinityMask__DRAVICON_pxalarms(pool, mask); });
    }

    TempTree tree;
    void* opened_ = nullptr;
    std::unique_ptr<ReloadedLibrary> library_;
};
using CpuPoolTest = ControlGroupsTest;

}  // namespace

TEST_F(ControlGroupsTest, OpenRecordsListedSubsystemsAndOnlyWellFormedCgroupMounts)
{
    writeSystem(tree);
    tree.write("/proc/cgroups",
               "#subsys_name\thierarchy\tnum_cgroups\tenabled\n\n"
               "cpuset\t3\t4\t1\ncpu\t1\t1\t1\n"
               "freezer\t6\n"  // short record: still a listed name
               "rdma x y z\n\x01\x02\xff\n"
               "cpuacct\t2\t6\t1");  // no final newline
    tree.write("/proc/mounts",
               "\ngarbage\ncgroup\ncgroup /only/two\n"
               "tmpfs /sys/fs/cgroup tmpfs rw,cpuacct 0 0\n"
               "# cgroup /x cgroup cpuacct 0 0\n" +
                   std::string(6000, 'a') + " cgroup cpuacct\n" +
                   "cgroup /anywhere/at/all cgroup rw,cpuset 0 0\n"
                   "cgroup /sys/fs/cgroup/blkio cgroup rw,blkio 0 0\n");
    int status = -1;
    void* handle = open(&status);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(status, kCGroupsOK);
    for (const char* listed : {"cpuset", "cpu", "cpuacct", "freezer", "rdma"})
        EXPECT_TRUE(CGroupsIsListed(handle, listed)) << listed;
    EXPECT_FALSE(CGroupsIsListed(handle, "#subsys_name")) << "the header line is dropped";

    EXPECT_TRUE(CGroupsIsMounted(handle, "cpuset")) << "a good line after bad ones still counts";
    EXPECT_FALSE(CGroupsIsMounted(handle, "cpu")) << "a prefix of the option cpuset is no option";
    EXPECT_FALSE(CGroupsIsMounted(handle, "cpuacct")) << "only well-formed cgroup mounts count";
    EXPECT_FALSE(CGroupsIsMounted(handle, "blkio")) << "an unlisted subsystem is never mounted";
    EXPECT_EQ(CGroupsCPUAcctAddTask(handle, kTimedStructures_CPUAcct, 77), kCGroupsNotMounted);
    EXPECT_EQ(tree.read(kAccountingTasks), "");
}

TEST_F(ControlGroupsTest, UnreadableOrHeaderlessListsGiveNoControlGroups)
{
    auto refused = [&](const char* why) {
        int status = -1;
        EXPECT_EQ(open(&status), nullptr) << why;
        EXPECT_EQ(status, kCGroupsFailed) << why;
    };
    refused("no /proc/cgroups");
    writeSystem(tree);
    tree.write("/proc/cgroups", "");
    refused("no header line");
    writeSystem(tree);
    ASSERT_EQ(::remove(tree.path("/proc/mounts").c_str()), 0);
    refused("no /proc/mounts");
    writeSystem(tree);
    ASSERT_EQ(::remove(tree.path("/proc/cgroups").c_str()), 0);
    ASSERT_EQ(mkdir(tree.path("/proc/cgroups").c_str(), 0755), 0);
    refused("/proc/cgroups opens but cannot be read");
    EXPECT_EQ(open(nullptr), nullptr) << "a null status is allowed";
}

TEST_F(ControlGroupsTest, AddTaskWritesTheBareThreadIdOrSaysWhyItCouldNot)
{
    writeSystem(tree);
    void* handle = open(nullptr);
    ASSERT_NE(handle, nullptr);
    for (int bad : {-1, static_cast<int>(kNum_CPUSets)})
        EXPECT_EQ(CGroupsCPUSetAddTask(handle, bad, 5), kCGroupsNoSuchFile) << bad;
    for (int bad : {-1, static_cast<int>(kNum_CPUAccts)})
        EXPECT_EQ(CGroupsCPUAcctAddTask(handle, bad, 5), kCGroupsNoSuchFile) << bad;
    EXPECT_EQ(tree.read(kRootTasks), "1\n2\n") << "a bad index touches no file";

    // Replaces what was there, without a newline.
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kRoot_CPUSet, 1234), kCGroupsOK);
    EXPECT_EQ(tree.read(kRootTasks), "1234");
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kTimedLoop_CPUSet, 2147483647), kCGroupsOK);
    EXPECT_EQ(tree.read(kTimedLoopTasks), "2147483647");
    EXPECT_EQ(CGroupsCPUAcctAddTask(handle, kTimedStructures_CPUAcct, 99), kCGroupsOK);
    EXPECT_EQ(tree.read(kAccountingTasks), "99");
    EXPECT_NE(access(tree.path("/sys/fs/cgroup/cpuset/tasks").c_str(), F_OK), 0);

    EXPECT_EQ(CGroupsCPUAcctAddTask(handle, kOther_CPUAcct, 5), kCGroupsNoSuchFile);
    EXPECT_NE(access(tree.path("/dev/cgroup/cpuacct/other_group").c_str(), F_OK), 0);
    ASSERT_EQ(::remove(tree.path(kSystemTasks).c_str()), 0);
    ASSERT_EQ(mkdir(tree.path(kSystemTasks).c_str(), 0755), 0);
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kSystem_CPUSet, 5), kCGroupsFailed) << "tasks is a directory";
    // The kernel refuses a thread id only when the text is flushed.
    ASSERT_EQ(::remove(tree.path(kTimedLoopTasks).c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", tree.path(kTimedLoopTasks).c_str()), 0);
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kTimedLoop_CPUSet, 5), kCGroupsFailed);
}

TEST_F(ControlGroupsTest, UsageReaderFillsTheCountAskedForAndSaysWhyAFileIsMissing)
{
    tree.write("/dev/cgroup/cpuacct/ISR_group/cpuacct.usage_percpu", "100 18446744073709551615 7\n");
    uint64_t usage[3] = {1, 1, 1};
    EXPECT_EQ(CGroupsCPUAcctUsageGet(nullptr, kISR_CPUAcct, 2, usage), kCGroupsOK);
    EXPECT_EQ(usage[1], UINT64_MAX);
    EXPECT_EQ(usage[2], 1u) << "only count elements are written";
    int status = 0;
    const std::string message = printed(
        stderr, tree, [&] { status = CGroupsCPUAcctUsageGet(nullptr, kOther_CPUAcct, 1, usage); });
    EXPECT_EQ(message, "CGroupsCPUAcctUsageGet failed to open file: No such file or directory\n");
    EXPECT_EQ(status, kCGroupsFailed);
}

TEST_F(CpuPoolTest, LoadWithHierarchyIsSilentAndPlacesThreadsAndPoolMasks)
{
    writeSystem(tree);
    EXPECT_EQ(load(), "");
    EXPECT_EQ(pxalarms::g_cpuPool->addToTimedStructuresGroup(4321), kCGroupsOK);
    EXPECT_EQ(tree.read(kAccountingTasks), "4321");
    EXPECT_EQ(pxalarms::g_cpuPool->moveToCpuSet(kTimedLoop_CPUSet, 4321), kCGroupsOK);
    EXPECT_EQ(tree.read(kTimedLoopTasks), "4321");

    // No processor, one that does not exist (even beside valid ones), more
    // processors than a mask names, an unknown count.
    struct Mask {
        int numCPUs;
        uint32_t mask;
    };
    for (const Mask m : {Mask{4, 0}, Mask{4, 0x13}, Mask{1, 2}, Mask{33, 1}, Mask{-1, 1}}) {
        CGroupsSetNumCPUsForTesting(m.numCPUs);
        EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, m.mask), poolMessage(kCGroupsBadMask))
            << m.numCPUs << " processors, mask " << m.mask;
        EXPECT_EQ(tree.read(kTimedLoopCpus), "0-1\n") << "no partial write";
    }
    EXPECT_EQ(setPoolMask(0x12345404, 1), poolMessage(kCGroupsNoSuchFile)) << "unknown pool";

    CGroupsSetNumCPUsForTesting(4);
    EXPECT_EQ(setPoolMask(pxalarms::kSystemPool, 5), "");
    EXPECT_EQ(tree.read(kSystemCpus), "0,2,");
    CGroupsSetNumCPUsForTesting(32);  // every bit names a processor
    EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 0x80000003u), "");
    EXPECT_EQ(tree.read(kTimedLoopCpus), "0,1,31,");
}

TEST_F(CpuPoolTest, UnusableHierarchyMeansAtMostOneMessageAndNoPlacement)
{
    struct Case {
        const char* why;
        std::function<void()> spoil;
        std::string message;
        int placed;
    };
    const Case cases[] = {
        {"no root set", [&] { ::remove(tree.path(kRootTasks).c_str()); },
         loadMessage(kCGroupsNoSuchFile), kCGroupsOK},
        {"no mount table", [&] { ::remove(tree.path("/proc/mounts").c_str()); },
         loadMessage(kCGroupsFailed), kCGroupsOK},
        {"no good cgroup mount", [&] { tree.write("/proc/mounts", "cgroup\ncgroup /x\n\x7f\x80junk\n"); },
         "", kCGroupsNotMounted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        writeSystem(tree);
        c.spoil();
        EXPECT_EQ(load(), c.message);
        EXPECT_EQ(pxalarms::g_cpuPool->addToTimedStructuresGroup(4321), c.placed);
        EXPECT_EQ(pxalarms::g_cpuPool->moveToCpuSet(kTimedLoop_CPUSet, 4321), c.placed);
        EXPECT_EQ(pxalarms::g_cpuPool->moveToCpuSet(kRoot_CPUSet, 4321), c.placed);
        if (!c.message.empty()) {
            // Without control groups pool masks are skipped silently.
            EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 1), "");
            EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 0), "");
            EXPECT_EQ(tree.read(kTimedLoopCpus), "0-1\n");
        }
        EXPECT_EQ(tree.read(kAccountingTasks), "");
        EXPECT_EQ(tree.read(kTimedLoopTasks), "");
        EXPECT_NE(tree.read(kRootTasks), "4321");
    }
}

TEST(ControlGroupsKernelTest, RealHierarchyTakesAThreadIntoEachCpuSet)
{
    for (const char* required : {kRootTasks, kTimedLoopTasks})
        if (access(required, W_OK) != 0)
            GTEST_SKIP() << required << " is not writable here: this machine has no library hierarchy";
    void* handle = CGroupsOpen(nullptr);
    ASSERT_NE(handle, nullptr);
    if (!CGroupsIsMounted(handle, "cpuset")) {
        CGroupsClose(handle);
        GTEST_SKIP() << "the cpuset subsystem is not mounted";
    }
    testsupport::ThreadRunner thread;
    const int tid = thread.run([] { return static_cast<int>(syscall(SYS_gettid)); });
    auto holds = [tid](const char* path) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            if (line == std::to_string(tid))
                return true;
        return false;
    };
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kTimedLoop_CPUSet, tid), kCGroupsOK);
    EXPECT_TRUE(holds(kTimedLoopTasks));
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kRoot_CPUSet, tid), kCGroupsOK);
    EXPECT_TRUE(holds(kRootTasks));
    EXPECT_FALSE(holds(kTimedLoopTasks));
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kTimedLoop_CPUSet, -5), kCGroupsFailed)
        << "the kernel refuses a thread id that does not exist";
    CGroupsClose(handle);
}
