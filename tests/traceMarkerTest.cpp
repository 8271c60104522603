// The trace marker: what SetLogMode opens and closes, the exact words the
// marker receives, and switching tracing while loops write events.  A file
// in a temporary tree stands in for the kernel's marker.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "processObjects.h"
#include "testSupport.h"
#include "traceToolAPI.h"

using namespace pxalarms;

namespace {

constexpr char kMarker[] = "/sys/kernel/debug/tracing/trace_dr_ptk_marker";

int openDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

std::vector<uint32_t> wordsOf(const std::string& bytes)
{
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The library loaded afresh with the marker file present.
class TraceMarkerTest : public ::testing::Test {
protected:
    TraceMarkerTest() { tree_.write(kMarker, ""); }
    std::string marker() const { return tree_.read(kMarker); }

    testsupport::TempTree tree_;
    testsupport::ReloadedLibrary library_{tree_.root()};
};

}  // namespace

TEST_F(TraceMarkerTest, MarkerReceivesExactLittleEndianWordsOnlyWhileOn)
{
    g_traceMarker->writeEvent(TraceEvent::kWaitStart);
    EXPECT_FALSE(g_traceMarker->isOn()) << "tracing starts off";

    SetLogMode__DRAVICON_pxalarms(2);
    ASSERT_TRUE(g_traceMarker->isOn());
    g_traceMarker->writeEvent(TraceEvent::kWaitStart);
    g_traceMarker->writeEvent(TraceEvent::kFinishedLate);
    SetLogMode__DRAVICON_pxalarms(0);
    g_traceMarker->writeEvent(TraceEvent::kWaitStart);
    EXPECT_EQ(marker(), std::string("\x20\x03\x00\x00\x30\x03\x00\x00", 8));

    // -1 switches off like 0; switching off twice changes nothing.
    SetLogMode__DRAVICON_pxalarms(2);
    EXPECT_TRUE(g_traceMarker->isOn());
    SetLogMode__DRAVICON_pxalarms(-1);
    EXPECT_FALSE(g_traceMarker->isOn());
    SetLogMode__DRAVICON_pxalarms(0);
    EXPECT_FALSE(g_traceMarker->isOn());
}

TEST_F(TraceMarkerTest, SwitchingOnAgainOrOffTwiceLeaksNoDescriptor)
{
    const int before = openDescriptors();
    ASSERT_GT(before, 0);
    SetLogMode__DRAVICON_pxalarms(2);
    EXPECT_EQ(openDescriptors(), before + 1);
    SetLogMode__DRAVICON_pxalarms(2);
    SetLogMode__DRAVICON_pxalarms(2);
    EXPECT_EQ(openDescriptors(), before + 1) << "the earlier descriptor was not closed";
    g_traceMarker->writeEvent(TraceEvent::kFinishedLate);
    EXPECT_EQ(wordsOf(marker()), std::vector<uint32_t>{0x330u});
    SetLogMode__DRAVICON_pxalarms(0);
    SetLogMode__DRAVICON_pxalarms(0);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(TraceMarker, MissingMarkerLeavesTracingOffAndUnloadClosesAnOpenOne)
{
    const int before = openDescriptors();
    {
        testsupport::TempTree empty;
        testsupport::ReloadedLibrary library(empty.root());
        SetLogMode__DRAVICON_pxalarms(2);
        EXPECT_FALSE(g_traceMarker->isOn());
        g_traceMarker->writeEvent(TraceEvent::kWaitStart);
        EXPECT_EQ(openDescriptors(), before);
    }
    {
        testsupport::TempTree tree;
        tree.write(kMarker, "");
        testsupport::ReloadedLibrary library(tree.root());
        SetLogMode__DRAVICON_pxalarms(2);
        EXPECT_EQ(openDescriptors(), before + 1);
    }
    EXPECT_EQ(openDescriptors(), before) << "unloading left the marker open";
}

TEST_F(TraceMarkerTest, SwitchingWhileLoopsWriteNeverWritesIntoAnotherFile)
{
#ifdef __arm__
    constexpr int kToggles = 40;
#else
    constexpr int kToggles = 300;
#endif
    const int before = openDescriptors();
    // A file the process opens and closes all the time: a descriptor number
    // the marker gave up is soon reused here.
    const std::string bystanderPath = tree_.path("/bystander");
    tree_.write("/bystander", "");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&] {
            // Loops write a few events per period, not back to back.
            while (!stop.load(std::memory_order_relaxed)) {
                g_traceMarker->writeEvent(TraceEvent::kWaitStart);
                std::this_thread::yield();
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const int fd = ::open(bystanderPath.c_str(), O_WRONLY);
            if (fd >= 0)
                ::close(fd);
        }
    });
    for (int i = 0; i < kToggles; ++i) {
        SetLogMode__DRAVICON_pxalarms(2);
        std::this_thread::yield();
        SetLogMode__DRAVICON_pxalarms(0);
    }
    stop.store(true);
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(tree_.read("/bystander"), "");
    const std::string bytes = marker();
    EXPECT_EQ(bytes.size() % 4, 0u);
    for (uint32_t word : wordsOf(bytes))
        ASSERT_EQ(word, 0x320u);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(TraceMarkerDeathTest, UnknownLogModeStops)
{
    testsupport::chooseDeathTestStyle();
    EXPECT_DEATH(SetLogMode__DRAVICON_pxalarms(1),
                 "SetLogMode__DRAVICON_pxalarms: Assertion `0' failed");
}
