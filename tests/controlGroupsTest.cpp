// Control groups and CPU pools: discovery through the subsystem list and the
// mount table, the exact bytes written into "tasks" and "cpus", the load-time
// and pool messages on standard output, and a check against the kernel's own
// hierarchy where the machine has one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ControlGroups.h"
#include "cpuPoolAPI.h"
#include "platformSeams.h"
#include "processObjects.h"
#include "pxalarms.h"
#include "testSupport.h"
#include "threadRunner.h"

using testsupport::ReloadedLibrary;
using testsupport::TempTree;

namespace {

const char kLoadMessage[] = "pxalarms: unable to open cgroups, CPU pools will not be supported (%d)\n";
const char kPoolMessage[] = "pxalarms: unable to configure CPU pool (%d)\n";

std::string formatted(const char* format, int status)
{
    char text[128];
    std::snprintf(text, sizeof text, format, status);
    return text;
}

// Redirects one standard stream into a file for the duration of a scope;
// gtest's own output stays outside, as expectations run after stop().
class StreamCapture {
public:
    StreamCapture(FILE* stream, const TempTree& tree) : stream_(stream), fd_(fileno(stream))
    {
        path_ = tree.root() + "/captured-" + std::to_string(fd_);
        std::fflush(stream_);
        saved_ = dup(fd_);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, fd_);
        close(file);
    }
    ~StreamCapture() { stop(); }
    std::string stop()
    {
        if (saved_ >= 0) {
            std::fflush(stream_);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    FILE* stream_;
    int fd_;
    int saved_ = -1;
    std::string path_;
};

void writeSubsystemList(const TempTree& tree)
{
    tree.write("/proc/cgroups",
               "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"
               "cpuset\t3\t4\t1\n"
               "cpu\t1\t1\t1\n"
               "cpuacct\t2\t6\t1\n"
               "memory\t4\t7\t1\n");
}

// Mounted where a modern system mounts them, not under "/dev/cgroup": the
// library's paths must not follow the mount directory.
void writeMountTable(const TempTree& tree)
{
    tree.write("/proc/mounts",
               "proc /proc proc rw,nosuid 0 0\n"
               "cgroup /sys/fs/cgroup/cpuset cgroup rw,relatime,cpuset 0 0\n"
               "cgroup /sys/fs/cgroup/cpuacct cgroup rw,relatime,cpuacct 0 0\n");
}

const char kRootTasks[] = "/dev/cgroup/cpuset/tasks";
const char kSystemTasks[] = "/dev/cgroup/cpuset/system_set/tasks";
const char kSystemCpus[] = "/dev/cgroup/cpuset/system_set/cpus";
const char kTimedLoopTasks[] = "/dev/cgroup/cpuset/Plexavo_tl_set/tasks";
const char kTimedLoopCpus[] = "/dev/cgroup/cpuset/Plexavo_tl_set/cpus";
const char kAccountingTasks[] = "/dev/cgroup/cpuacct/Plexavo_Timed-Structures_group/tasks";

// Files as the system leaves them, with content the library must replace.
void writeHierarchy(const TempTree& tree)
{
    tree.write(kRootTasks, "1\n2\n");
    tree.write(kSystemTasks, "");
    tree.write(kSystemCpus, "0-1\n");
    tree.write(kTimedLoopTasks, "");
    tree.write(kTimedLoopCpus, "0-1\n");
    tree.write(kAccountingTasks, "");
}

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

class ControlGroupsTest : public ::testing::Test {
protected:
    void SetUp() override { pxalarms::testing::setRootPrefix(tree.root()); }
    void TearDown() override
    {
        pxalarms::testing::setRootPrefix("");
        CGroupsSetNumCPUsForTesting(0);
    }
    // The handle is closed by the next open or at the end of the test.
    void* open(int* status)
    {
        CGroupsClose(opened_);
        opened_ = CGroupsOpen(status);
        return opened_;
    }
    ~ControlGroupsTest() override { CGroupsClose(opened_); }

    TempTree tree;

private:
    void* opened_ = nullptr;
};

}  // namespace

TEST_F(ControlGroupsTest, OpenListsSubsystemsAndRecordsOnlyCgroupMountsNamingThem)
{
    tree.write("/proc/cgroups",
               "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"
               "cpuset\t3\t4\t1\n"
               "cpu\t1\t1\t1\n"
               "cpuacct\t2\t6\t1\n"
               "freezer\t6\n"  // short record: still a listed name
               "pids\t8\t1\t1\n"
               "cpuset\t9\t9\t0\n");
    tree.write("/proc/mounts",
               "tmpfs /sys/fs/cgroup tmpfs rw,cpuacct 0 0\n"  // not of type cgroup
               "cgroup /anywhere/at/all cgroup rw,cpuset 0 0\n"
               "cgroup /sys/fs/cgroup/blkio cgroup rw,blkio 0 0\n");  // not listed
    int status = -1;
    void* handle = open(&status);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(status, kCGroupsOK);

    for (const char* listed : {"cpuset", "cpu", "cpuacct", "freezer", "pids"})
        EXPECT_TRUE(CGroupsIsListed(handle, listed)) << listed;
    EXPECT_FALSE(CGroupsIsListed(handle, "blkio"));
    EXPECT_FALSE(CGroupsIsListed(handle, "#subsys_name")) << "the header line is dropped";

    EXPECT_TRUE(CGroupsIsMounted(handle, "cpuset"));
    EXPECT_FALSE(CGroupsIsMounted(handle, "cpu")) << "\"cpu\" is a prefix of the option cpuset, not an option";
    EXPECT_FALSE(CGroupsIsMounted(handle, "cpuacct")) << "only mounts of type cgroup count";
    EXPECT_FALSE(CGroupsIsMounted(handle, "blkio")) << "an unlisted subsystem is never recorded as mounted";

    // Without a cpuacct mount, a thread cannot join an accounting group.
    writeHierarchy(tree);
    EXPECT_EQ(CGroupsCPUAcctAddTask(handle, kTimedStructures_CPUAcct, 77), kCGroupsNotMounted);
    EXPECT_EQ(tree.read(kAccountingTasks), "");
}

TEST_F(ControlGroupsTest, UnreadableOrHeaderlessListsGiveNoControlGroups)
{
    int status = -1;
    EXPECT_EQ(open(&status), nullptr) << "no /proc/cgroups";
    EXPECT_EQ(status, kCGroupsFailed);

    tree.write("/proc/cgroups", "");
    writeMountTable(tree);
    status = -1;
    EXPECT_EQ(open(&status), nullptr) << "no header line";
    EXPECT_EQ(status, kCGroupsFailed);

    writeSubsystemList(tree);
    ASSERT_EQ(::remove(tree.path("/proc/mounts").c_str()), 0);
    status = -1;
    EXPECT_EQ(open(&status), nullptr) << "no /proc/mounts";
    EXPECT_EQ(status, kCGroupsFailed);

    // A list that cannot be read although it opens.
    ASSERT_EQ(::remove(tree.path("/proc/cgroups").c_str()), 0);
    ASSERT_EQ(mkdir(tree.path("/proc/cgroups").c_str(), 0755), 0);
    writeMountTable(tree);
    status = -1;
    EXPECT_EQ(open(&status), nullptr) << "/proc/cgroups is a directory";
    EXPECT_EQ(status, kCGroupsFailed);

    EXPECT_EQ(open(nullptr), nullptr) << "a null status is allowed";
}

TEST_F(ControlGroupsTest, MalformedListLinesAreSkippedWithoutHarm)
{
    tree.write("/proc/cgroups",
               "#subsys_name\thierarchy\tnum_cgroups\tenabled\n"
               "\n"
               "cpuacct x y z\n"
               "\x01\x02\xff\n"
               "cpuset\t3\t4\t1");  // no final newline
    tree.write("/proc/mounts",
               "\n"
               "garbage\n"
               "cgroup\n"
               "# cgroup /x cgroup cpuacct 0 0\n"
               "cgroup /only/two\n" +
                   std::string(6000, 'a') + " cgroup cpuacct\n" +
                   "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n");
    int status = -1;
    void* handle = open(&status);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(status, kCGroupsOK);
    EXPECT_TRUE(CGroupsIsListed(handle, "cpuacct"));
    EXPECT_TRUE(CGroupsIsListed(handle, "cpuset"));
    EXPECT_TRUE(CGroupsIsMounted(handle, "cpuset")) << "a good line after bad ones still counts";
    EXPECT_FALSE(CGroupsIsMounted(handle, "cpuacct")) << "no well-formed line mounts cpuacct";
}

TEST_F(ControlGroupsTest, AddTaskWritesTheBareThreadIdIntoTheGroupsTasksFile)
{
    writeSubsystemList(tree);
    writeMountTable(tree);
    writeHierarchy(tree);
    void* handle = open(nullptr);
    ASSERT_NE(handle, nullptr);

    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kRoot_CPUSet, 1234), kCGroupsOK);
    EXPECT_EQ(tree.read(kRootTasks), "1234") << "replaces what was there, no newline";
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kSystem_CPUSet, 7), kCGroupsOK);
    EXPECT_EQ(tree.read(kSystemTasks), "7");
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kTimedLoop_CPUSet, 2147483647), kCGroupsOK);
    EXPECT_EQ(tree.read(kTimedLoopTasks), "2147483647");
    EXPECT_EQ(CGroupsCPUAcctAddTask(handle, kTimedStructures_CPUAcct, 99), kCGroupsOK);
    EXPECT_EQ(tree.read(kAccountingTasks), "99");
    EXPECT_FALSE(exists(tree.path("/sys/fs/cgroup/cpuset/tasks"))) << "the mount directory is not used";
}

TEST_F(ControlGroupsTest, AddTaskReportsWhyAThreadCouldNotBePlaced)
{
    writeSubsystemList(tree);
    writeMountTable(tree);
    writeHierarchy(tree);
    void* handle = open(nullptr);
    ASSERT_NE(handle, nullptr);

    for (const int cpuset : {-1, static_cast<int>(kNum_CPUSets), 1000})
        EXPECT_EQ(CGroupsCPUSetAddTask(handle, cpuset, 5), kCGroupsNoSuchFile) << cpuset;
    for (const int group : {-1, static_cast<int>(kNum_CPUAccts)})
        EXPECT_EQ(CGroupsCPUAcctAddTask(handle, group, 5), kCGroupsNoSuchFile) << group;
    EXPECT_EQ(tree.read(kRootTasks), "1\n2\n") << "a bad index touches no file";

    EXPECT_EQ(CGroupsCPUAcctAddTask(handle, kOther_CPUAcct, 5), kCGroupsNoSuchFile)
        << "the group's directory does not exist";
    EXPECT_FALSE(exists(tree.path("/dev/cgroup/cpuacct/other_group")));

    ASSERT_EQ(::remove(tree.path(kSystemTasks).c_str()), 0);
    ASSERT_EQ(mkdir(tree.path(kSystemTasks).c_str(), 0755), 0);
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kSystem_CPUSet, 5), kCGroupsFailed) << "tasks is a directory";

    // The kernel refuses a thread id only when the text is written out.
    ASSERT_EQ(::remove(tree.path(kTimedLoopTasks).c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", tree.path(kTimedLoopTasks).c_str()), 0);
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kTimedLoop_CPUSet, 5), kCGroupsFailed)
        << "a write that fails at flush";
}

TEST_F(ControlGroupsTest, MaskBecomesCommaTerminatedProcessorList)
{
    writeHierarchy(tree);
    CGroupsSetNumCPUsForTesting(4);
    unsigned int out = 77;
    EXPECT_EQ(CGroupsCPUSetSetMask(nullptr, kSystem_CPUSet, 5, &out), kCGroupsOK);
    EXPECT_EQ(tree.read(kSystemCpus), "0,2,");
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(CGroupsCPUSetSetMask(nullptr, kTimedLoop_CPUSet, 0xF, nullptr), kCGroupsOK);
    EXPECT_EQ(tree.read(kTimedLoopCpus), "0,1,2,3,");

    // With exactly 32 processors every bit names one.
    CGroupsSetNumCPUsForTesting(32);
    EXPECT_EQ(CGroupsCPUSetSetMask(nullptr, kTimedLoop_CPUSet, 0xFFFFFFFFu, nullptr), kCGroupsOK);
    std::string all;
    for (int i = 0; i < 32; ++i)
        all += std::to_string(i) + ",";
    EXPECT_EQ(tree.read(kTimedLoopCpus), all);
    EXPECT_EQ(CGroupsCPUSetSetMask(nullptr, kTimedLoop_CPUSet, 0x80000000u, nullptr), kCGroupsOK);
    EXPECT_EQ(tree.read(kTimedLoopCpus), "31,");

    // The real machine's count is used again once the override is dropped.
    CGroupsSetNumCPUsForTesting(0);
    EXPECT_EQ(CGroupsNumCPUs(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST_F(ControlGroupsTest, InvalidMaskOrSetIsRefusedWithoutTouchingAnyFile)
{
    writeHierarchy(tree);
    struct Case {
        int numCPUs;
        unsigned int mask;
    };
    for (const Case c : {Case{4, 0}, Case{4, 0x10}, Case{4, 0x13}, Case{4, 0xFFFFFFFFu}, Case{1, 2},
                         Case{33, 1}, Case{64, 0xFFFFFFFFu}, Case{32, 0}, Case{-1, 1}}) {
        CGroupsSetNumCPUsForTesting(c.numCPUs);
        unsigned int out = 77;
        EXPECT_EQ(CGroupsCPUSetSetMask(nullptr, kTimedLoop_CPUSet, c.mask, &out), kCGroupsBadMask)
            << c.numCPUs << " processors, mask " << c.mask;
        EXPECT_EQ(out, 77u);
        EXPECT_EQ(tree.read(kTimedLoopCpus), "0-1\n") << "no partial write";
    }

    CGroupsSetNumCPUsForTesting(4);
    unsigned int out = 77;
    EXPECT_EQ(CGroupsCPUSetSetMask(nullptr, kNum_CPUSets, 1, &out), kCGroupsNoSuchFile);
    ASSERT_EQ(::remove(tree.path(kSystemCpus).c_str()), 0);
    ASSERT_EQ(::remove(tree.path(kSystemTasks).c_str()), 0);
    ASSERT_EQ(rmdir(tree.path("/dev/cgroup/cpuset/system_set").c_str()), 0);
    EXPECT_EQ(CGroupsCPUSetSetMask(nullptr, kSystem_CPUSet, 1, &out), kCGroupsNoSuchFile);
    EXPECT_EQ(out, 77u) << "nothing is reported through out before the file is open";
}

TEST_F(ControlGroupsTest, UsageReaderFillsTheCountAskedForAndSaysWhyAFileIsMissing)
{
    const char usageFile[] = "/dev/cgroup/cpuacct/ISR_group/cpuacct.usage_percpu";
    tree.write(usageFile, "100 200 18446744073709551615\n");
    uint64_t usage[4] = {1, 1, 1, 1};
    EXPECT_EQ(CGroupsCPUAcctUsageGet(nullptr, kISR_CPUAcct, 3, usage), kCGroupsOK);
    EXPECT_EQ(usage[0], 100u);
    EXPECT_EQ(usage[1], 200u);
    EXPECT_EQ(usage[2], UINT64_MAX);
    EXPECT_EQ(usage[3], 1u) << "only count elements are written";

    EXPECT_EQ(CGroupsCPUAcctUsageGet(nullptr, kNum_CPUAccts, 1, usage), kCGroupsNoSuchFile);

    StreamCapture stderrCapture(stderr, tree);
    const int status = CGroupsCPUAcctUsageGet(nullptr, kOther_CPUAcct, 1, usage);
    const std::string printed = stderrCapture.stop();
    EXPECT_EQ(status, kCGroupsFailed);
    EXPECT_EQ(printed, "CGroupsCPUAcctUsageGet failed to open file: No such file or directory\n");
}

namespace {

class CpuPoolTest : public ::testing::Test {
protected:
    void TearDown() override { CGroupsSetNumCPUsForTesting(0); }

    // A fresh load of the library on the tree; returns what it printed.
    std::string load()
    {
        StreamCapture capture(stdout, tree);
        library_.reset(new ReloadedLibrary(tree.root()));
        return capture.stop();
    }
    std::string setPoolMask(uint32_t pool, uint32_t mask)
    {
        StreamCapture capture(stdout, tree);
        SetPoolAffinityMask__DRAVICON_pxalarms(pool, mask);
        return capture.stop();
    }

    TempTree tree;

private:
    std::unique_ptr<ReloadedLibrary> library_;
};

}  // namespace

TEST_F(CpuPoolTest, LoadWithHierarchyIsSilentAndPlacesThreadsAndPoolMasks)
{
    writeSubsystemList(tree);
    writeMountTable(tree);
    writeHierarchy(tree);
    EXPECT_EQ(load(), "");
    EXPECT_EQ(pxalarms::g_cpuPool->openStatus(), kCGroupsOK);

    EXPECT_EQ(pxalarms::g_cpuPool->addToTimedStructuresGroup(4321), kCGroupsOK);
    EXPECT_EQ(tree.read(kAccountingTasks), "4321");
    EXPECT_EQ(pxalarms::g_cpuPool->moveToCpuSet(kTimedLoop_CPUSet, 4321), kCGroupsOK);
    EXPECT_EQ(tree.read(kTimedLoopTasks), "4321");

    CGroupsSetNumCPUsForTesting(4);
    EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 6), "");
    EXPECT_EQ(tree.read(kTimedLoopCpus), "1,2,");
    EXPECT_EQ(setPoolMask(pxalarms::kSystemPool, 1), "");
    EXPECT_EQ(tree.read(kSystemCpus), "0,");
}

TEST_F(CpuPoolTest, RefusedPoolMaskIsPrintedAndWritesNothing)
{
    writeSubsystemList(tree);
    writeMountTable(tree);
    writeHierarchy(tree);
    ASSERT_EQ(load(), "");
    CGroupsSetNumCPUsForTesting(4);

    EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 0), formatted(kPoolMessage, kCGroupsBadMask));
    EXPECT_EQ(setPoolMask(pxalarms::kSystemPool, 0x10), formatted(kPoolMessage, kCGroupsBadMask))
        << "processor 4 does not exist on four processors";
    EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 0x11), formatted(kPoolMessage, kCGroupsBadMask));
    EXPECT_EQ(tree.read(kTimedLoopCpus), "0-1\n");
    EXPECT_EQ(tree.read(kSystemCpus), "0-1\n");

    EXPECT_EQ(setPoolMask(0x12345404, 1), formatted(kPoolMessage, kCGroupsNoSuchFile)) << "unknown pool";
    EXPECT_EQ(setPoolMask(0, 1), formatted(kPoolMessage, kCGroupsNoSuchFile)) << "unknown pool";
    EXPECT_EQ(tree.read(kTimedLoopCpus), "0-1\n");
    EXPECT_EQ(tree.read(kSystemCpus), "0-1\n");
}

TEST_F(CpuPoolTest, MissingLibraryHierarchyMeansOneMessageAndNoPlacement)
{
    writeSubsystemList(tree);
    writeMountTable(tree);
    writeHierarchy(tree);
    // Everything but the root set's tasks file, so any write would show.
    ASSERT_EQ(::remove(tree.path(kRootTasks).c_str()), 0);
    EXPECT_EQ(load(), formatted(kLoadMessage, kCGroupsNoSuchFile));
    EXPECT_NE(pxalarms::g_cpuPool->openStatus(), kCGroupsOK);

    EXPECT_EQ(pxalarms::g_cpuPool->addToTimedStructuresGroup(4321), kCGroupsOK);
    EXPECT_EQ(pxalarms::g_cpuPool->moveToCpuSet(kTimedLoop_CPUSet, 4321), kCGroupsOK);
    EXPECT_EQ(pxalarms::g_cpuPool->moveToCpuSet(kRoot_CPUSet, 4321), kCGroupsOK);
    EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 1), "") << "pool masks are skipped silently";
    EXPECT_EQ(setPoolMask(pxalarms::kTimedLoopPool, 0), "");
    EXPECT_EQ(tree.read(kAccountingTasks), "");
    EXPECT_EQ(tree.read(kTimedLoopTasks), "");
    EXPECT_EQ(tree.read(kTimedLoopCpus), "0-1\n");
    EXPECT_FALSE(exists(tree.path(kRootTasks)));
}

TEST_F(CpuPoolTest, UnreadableListsMeanOneMessageAndNoPlacement)
{
    writeSubsystemList(tree);
    writeHierarchy(tree);
    EXPECT_EQ(load(), formatted(kLoadMessage, kCGroupsFailed)) << "no /proc/mounts";
    EXPECT_EQ(pxalarms::g_cpuPool->openStatus(), kCGroupsFailed);
    EXPECT_EQ(pxalarms::g_cpuPool->moveToCpuSet(kTimedLoop_CPUSet, 4321), kCGroupsOK);
    EXPECT_EQ(setPoolMask(pxalarms::kSystemPool, 1), "");
    EXPECT_EQ(tree.read(kTimedLoopTasks), "");
    EXPECT_EQ(tree.read(kSystemCpus), "0-1\n");
}

TEST_F(CpuPoolTest, MountTableWithoutGoodCgroupLinesLoadsButCannotPlace)
{
    writeSubsystemList(tree);
    writeHierarchy(tree);
    tree.write("/proc/mounts", "cgroup\ncgroup /x\n\x7f\x80garbage\n");
    EXPECT_EQ(load(), "") << "the lists were readable";
    EXPECT_EQ(pxalarms::g_cpuPool->openStatus(), kCGroupsOK);
    EXPECT_EQ(pxalarms::g_cpuPool->moveToCpuSet(kTimedLoop_CPUSet, 4321), kCGroupsNotMounted);
    EXPECT_EQ(pxalarms::g_cpuPool->addToTimedStructuresGroup(4321), kCGroupsNotMounted);
    EXPECT_EQ(tree.read(kTimedLoopTasks), "");
    EXPECT_EQ(tree.read(kAccountingTasks), "");
}

namespace {

bool fileContainsLine(const std::string& path, const std::string& line)
{
    std::ifstream in(path);
    for (std::string read; std::getline(in, read);)
        if (read == line)
            return true;
    return false;
}

}  // namespace

TEST(ControlGroupsKernelTest, RealHierarchyTakesAThreadIntoEachCpuSet)
{
    for (const char* required : {kRootTasks, kTimedLoopTasks}) {
        if (access(required, W_OK) != 0)
            GTEST_SKIP() << required << " is not writable here: this machine has no library hierarchy";
    }
    int status = -1;
    void* handle = CGroupsOpen(&status);
    ASSERT_NE(handle, nullptr);
    if (!CGroupsIsMounted(handle, "cpuset")) {
        CGroupsClose(handle);
        GTEST_SKIP() << "the cpuset subsystem is not mounted";
    }

    testsupport::ThreadRunner thread;
    const int tid = thread.run([] { return static_cast<int>(syscall(SYS_gettid)); });
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kTimedLoop_CPUSet, tid), kCGroupsOK);
    EXPECT_TRUE(fileContainsLine(kTimedLoopTasks, std::to_string(tid)));
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kRoot_CPUSet, tid), kCGroupsOK);
    EXPECT_TRUE(fileContainsLine(kRootTasks, std::to_string(tid)));
    EXPECT_FALSE(fileContainsLine(kTimedLoopTasks, std::to_string(tid)));
    EXPECT_EQ(CGroupsCPUSetAddTask(handle, kTimedLoop_CPUSet, -5), kCGroupsFailed)
        << "the kernel refuses a thread id that does not exist";
    CGroupsClose(handle);
}
