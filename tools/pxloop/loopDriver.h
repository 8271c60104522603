// loopDriver.h - one timed loop on a thread of its own, driven through the
// library's exported functions in the order a host calls them.
//
// LoopRunner buys the loop's ticket (and joins the start group) on the main
// thread, then its thread activates the loop, makes the first period wait,
// measures every following wake-up against the loop's schedule, makes the
// final frame-type-8 call and deactivates; the main thread joins it and
// gives the ticket back.  StopSignal is what the threads share: the stop
// request, the end of the run, the --break-on hit, the live display's
// request for fresh placements, and the wake-up of the main thread, which
// waits for SIGUSR1 (blocked in every thread) besides SIGINT and SIGTERM.
// After each wake-up the loop samples its thread's counters for the late
// attribution (lateAttribution.h); it publishes its SCHED_FIFO priority and
// processor for the live lines and keeps its LateLog for after join().
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "lateAttribution.h"
#include "latencyStats.h"
#include "options.h"
#include "pxalarms.h"
#include "sourceSession.h"
#include "traceFs.h"

namespace pxloop {

class StopSignal {
public:
    // Constructed on the thread that waits for the signals.
    StopSignal();

    // Any thread: every loop leaves at its next wake-up.
    void request();
    bool requested() const;
    // Main thread, before the loops start: CLOCK_MONOTONIC ns at which the
    // run ends (INT64_MAX: no limit), where busy work stops too.
    void setRunEndNs(int64_t endNs) { runEndNs_ = endNs; }
    int64_t runEndNs() const { return runEndNs_; }
    // Main thread asks, loops answer at their next wake-up: fresh priorities.
    void askPlacement();
    uint32_t placementGeneration() const;
    // Loop thread: the first loop that overran --break-on wins (true).
    bool breakOn(int loopIndex, int64_t latencyNs);
    int breakLoop() const;
    int64_t breakLatencyNs() const;
    // Loop thread: wakes the main thread's signal wait.
    void wakeMain() const;

private:
    const pthread_t mainThread_;
    // Set before the loop threads start, constant after.
    int64_t runEndNs_ = INT64_MAX;
    // Written by any thread, read by the loops each iteration.
    std::atomic<bool> stop_{false};
    // Bumped by the main thread, compared by the loops (relaxed: a hint).
    std::atomic<uint32_t> placementGeneration_{0};
    // The first loop to overrun claims the break; it writes the latency and
    // then the loop index, which main reads after its wake-up.
    std::atomic<bool> breakClaimed_{false};
    std::atomic<int> breakLoop_{-1};
    std::atomic<int64_t> breakLatencyNs_{0};
};

class LoopRunner {
public:
    LoopRunner(int index, const Options& options, SourceSession& source, StopSignal& stop,
               const TraceFs& trace);
    ~LoopRunner();

    // Main thread: ticket and group membership; false with a message.
    bool prepare(std::string& message);
    void start();
    // Main thread: aborts through the library by ticket.
    void abort();
    void join();

    const std::string& name() const { return name_; }
    const LoopOptions& loop() const { return loop_; }
    const LatencyStats& stats() const { return stats_; }
    // A loop that never started is done too, so no failed set-up waits.
    bool done() const { return !started_ || done_.load(std::memory_order_acquire); }
    // SCHED_FIFO priority (0: another policy, -1: not known yet) and the
    // processor of the last wake-up (-1: none yet).
    int fifoPriority() const { return fifoPriority_.load(std::memory_order_relaxed); }
    int cpu() const { return cpu_.load(std::memory_order_relaxed); }
    // After join().
    const LateLog& lateLog() const { return log_; }
    // After join(): the library's failure, or 0.
    int32_t failureCode() const { return failureCode_; }
    const std::string& failure() const { return failure_; }

private:
    void run();
    void initRecord(TimeParamRec& rec);
    bool activate(TimeParamRec& rec);
    bool firstWait(TimeParamRec& rec);
    void iterate(TimeParamRec& rec, const ThreadCounters& counters);
    void busyFor(int64_t durationNs);
    bool afterWake(const TimeParamRec& rec, const ThreadCounters& counters,
                   ThreadSample& previous);
    void samplePlacement();
    void finish(TimeParamRec& rec);
    void fail(const ErrorCluster& error);

    const int index_;
    const std::string name_;
    const LoopOptions loop_;
    const Options& options_;
    SourceSession& source_;
    StopSignal& stop_;
    const TraceFs& trace_;
    std::shared_ptr<TickClock> clock_;
    LatencyStats stats_;
    // Loop thread only until join(), main thread after it.
    LateLog log_;
    int64_t measured_ = 0;
    AlarmRef ref_{0, 0, -1};
    LStr** nameHandle_ = nullptr;
    LStr** sourceNameHandle_ = nullptr;
    std::thread thread_;
    bool started_ = false; // main thread only
    // Written by the loop thread, read by the live display.
    std::atomic<int> fifoPriority_{-1};
    std::atomic<int> cpu_{-1};
    // Loop thread only until join(), main thread after it.
    int32_t failureCode_ = 0;
    std::string failure_;
    // release: pairs with the acquire load in done().
    std::atomic<bool> done_{false};
};

}  // namespace pxloop
