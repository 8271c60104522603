// testSupport.h - what the library's tests share.
//
//   HostError        an ErrorCluster whose text handle is freed at scope end
//   TempTree         a temporary directory standing in for "/" (proc, sys...)
//   ReloadedLibrary  unloads the process-wide objects and loads them again
//                    under a root prefix, as a fresh load of the library would
//   LogCapture       collects what the library sends to syslog, each line as
//                    "<priority>text"
//   RunningRecord    a running structure's record, as sources are handed it
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "processObjects.h"
#include "pxalarms.h"

namespace testsupport {

// Races repeat fewer rounds under qemu-arm, which runs them this much slower.
#ifdef __arm__
constexpr int kEmulatorSlowdown = 5;
#else
constexpr int kEmulatorSlowdown = 1;
#endif

// Polls `done` until it holds, for what another thread does out of sight
// (a member entering a rendezvous, a loop going to sleep); false after 30 s.
inline bool eventually(const std::function<bool()>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// Descriptors this process holds open now, to catch a leaked file.
inline long openDescriptors()
{
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<long>(std::distance(begin(fds), end(fds)));
}

// Timing parameters a first period wait accepts: every field set, no
// deadline, no time-out, the processor chosen automatically.
inline void setRunnable(TimeParamRec& rec, int64_t period, uint32_t mode, int32_t priority)
{
    rec.period = period;
    rec.deadline = rec.frameOffset = rec.timeout = -1;
    rec.priority = priority;
    rec.mode = mode;
    rec.processor = -2;
}

struct HostError {
    ErrorCluster cluster{0, 0, nullptr};
    HostError() = default;
    HostError(const HostError&) = delete;
    HostError& operator=(const HostError&) = delete;
    ~HostError();
    ErrorCluster* get() { return &cluster; }
    std::string text() const;  // counted bytes of source, including the NUL
};

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& absolute) const { return root_ + absolute; }
    // Writes a file at an absolute path under the root, creating directories.
    void write(const std::string& absolute, const std::string& content) const;
    std::string read(const std::string& absolute) const;

private:
    std::string root_;
};

struct ReloadedLibrary {
    explicit ReloadedLibrary(const std::string& rootPrefix);
    ~ReloadedLibrary();
};

struct LogCapture {
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
};

// A running structure's record, to hand to a source's waits.
struct RunningRecord {
    pxalarms::PerThreadData record;
    RunningRecord() { record.setState(pxalarms::StructureState::kRunning); }
};

// Picks the death-test style that works on this build: natively the child
// re-executes the test binary, which tolerates threads left behind by other
// tests; under qemu-arm that re-exec of an ARM binary fails, so the child
// only forks (death tests then must run while the process has one thread).
void chooseDeathTestStyle();

}  // namespace testsupport
