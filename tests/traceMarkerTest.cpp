// The trace marker: what SetLogMode opens and closes, the exact words the
// marker receives, and switching tracing while loops write events.  A file
// in a temporary tree stands in for the kernel's marker.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "testSupport.h"

using namespace pxalarms;

namespace {

constexpr char kMarker[] = "/sys/kernel/debug/tracing/trace_dr_ptk_marker";
const std::string kWaitStartWord("\x20\x03\x00\x00", 4);

}  // namespace

TEST(TraceMarker, WritesExactLittleEndianWordsOnlyWhileOnAndNeverLeaksTheDescriptor)
{
    const int before = testsupport::openDescriptors();
    {
        testsupport::TempTree tree;
        tree.write(kMarker, "");
        testsupport::ReloadedLibrary library(tree.root());
        g_traceMarker->writeEvent(TraceEvent::kWaitStart);  // tracing starts off
        SetLogMode__DRAVICON_pxalarms(2);
        SetLogMode__DRAVICON_pxalarms(2);
        EXPECT_EQ(testsupport::openDescriptors(), before + 1) << "reopening did not close the old marker";
        g_traceMarker->writeEvent(TraceEvent::kWaitStart);
        g_traceMarker->writeEvent(TraceEvent::kFinishedLate);
        SetLogMode__DRAVICON_pxalarms(-1);
        g_traceMarker->writeEvent(TraceEvent::kWaitStart);
        EXPECT_EQ(tree.read(kMarker), kWaitStartWord + std::string("\x30\x03\x00\x00", 4));
        SetLogMode__DRAVICON_pxalarms(0);
        EXPECT_EQ(testsupport::openDescriptors(), before);
        SetLogMode__DRAVICON_pxalarms(2);
    }
    EXPECT_EQ(testsupport::openDescriptors(), before) << "unloading left the marker open";
}

// A file opened and closed all the time soon reuses a descriptor number the
// marker gave up; no event may land there.
TEST(TraceMarker, SwitchingWhileLoopsWriteNeverWritesIntoAnotherFile)
{
    testsupport::TempTree tree;
    tree.write(kMarker, "");
    tree.write("/bystander", "");
    testsupport::ReloadedLibrary library(tree.root());
    const int before = testsupport::openDescriptors();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (w == 0)
                    ::close(::open(tree.path("/bystander").c_str(), O_WRONLY));
                else
                    g_traceMarker->writeEvent(TraceEvent::kWaitStart);
                std::this_thread::yield();
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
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
        ASSERT_EQ(bytes.substr(i, 4), kWaitStartWord) << "at byte " << i;
    EXPECT_EQ(testsupport::openDescriptors(), before);
}
