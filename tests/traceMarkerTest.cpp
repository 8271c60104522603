// The trace marker: what SetLogMode opens and closes, the exact words the
// marker receives, and switching tracing while loops write events.  A file
// in a temporary tree stands in for the kernel's marker.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
    while (const dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

}  // namespace

TEST(TraceMarker, WritesExactLittleEndianWordsOnlyWhileOnAndNeverLeaksTheDescriptor)
{
    const int before = openDescriptors();
    {
        testsupport::TempTree tree;
        tree.write(kMarker, "");
        testsupport::ReloadedLibrary library(tree.root());
        g_traceMarker->writeEvent(TraceEvent::kWaitStart);  // tracing starts off
        SetLogMode__DRAVICON_pxalarms(2);
        SetLogMode__DRAVICON_pxalarms(2);
        EXPECT_EQ(openDescriptors(), before + 1) << "reopening did not close the old marker";
        g_traceMarker->writeEvent(TraceEvent::kWaitStart);
        g_traceMarker->writeEvent(TraceEvent::kFinishedLate);
        SetLogMode__DRAVICON_pxalarms(-1);
        g_traceMarker->writeEvent(TraceEvent::kWaitStart);
        EXPECT_EQ(tree.read(kMarker), std::string("\x20\x03\x00\x00\x30\x03\x00\x00", 8));
        SetLogMode__DRAVICON_pxalarms(0);
        EXPECT_EQ(openDescriptors(), before);
        SetLogMode__DRAVICON_pxalarms(2);
    }
    EXPECT_EQ(openDescriptors(), before) << "unloading left the marker open";

    testsupport::TempTree empty;
    testsupport::ReloadedLibrary library(empty.root());
    SetLogMode__DRAVICON_pxalarms(2);
    EXPECT_FALSE(g_traceMarker->isOn()) << "no marker, no tracing";
}

TEST(TraceMarker, SwitchingWhileLoopsWriteNeverWritesIntoAnotherFile)
{
#ifdef __arm__
    constexpr int kToggles = 40;
#else
    constexpr int kToggles = 300;
#endif
    testsupport::TempTree tree;
    tree.write(kMarker, "");
    testsupport::ReloadedLibrary library(tree.root());
    const int before = openDescriptors();
    // A file opened and closed all the time soon reuses a descriptor number
    // the marker gave up.
    tree.write("/bystander", "");
    const std::string bystander = tree.path("/bystander");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                g_traceMarker->writeEvent(TraceEvent::kWaitStart);
                std::this_thread::yield();
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed))
            ::close(::open(bystander.c_str(), O_WRONLY));
    });
    for (int i = 0; i < kToggles; ++i) {
        SetLogMode__DRAVICON_pxalarms(2);
        std::this_thread::yield();
        SetLogMode__DRAVICON_pxalarms(0);
    }
    stop.store(true);
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(tree.read("/bystander"), "");
    const std::string bytes = tree.read(kMarker);
    ASSERT_EQ(bytes.size() % 4, 0u);
    for (size_t i = 0; i < bytes.size(); i += 4)
        ASSERT_EQ(bytes.substr(i, 4), std::string("\x20\x03\x00\x00", 4)) << "at byte " << i;
    EXPECT_EQ(openDescriptors(), before);
}

TEST(TraceMarkerDeathTest, UnknownLogModeStops)
{
    testsupport::chooseDeathTestStyle();
    EXPECT_DEATH(SetLogMode__DRAVICON_pxalarms(1),
                 "SetLogMode__DRAVICON_pxalarms: Assertion `0' failed");
}
