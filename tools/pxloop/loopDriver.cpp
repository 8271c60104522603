// loopDriver.cpp - the call sequence of one timed loop, and its measurement.
#include "loopDriver.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cstdio>

#include "libraryCalls.h"
#include "rtEnvironment.h"

namespace pxloop {

namespace {

constexpr char kGroupName[] = "pxloop";
constexpr int32_t kGroupTimeoutMs = 10000;

constexpr int64_t kSignalCheckNs = 100000;

// Ctrl-C or SIGTERM waiting for the main thread.  Busy loops at SCHED_FIFO
// on every processor may leave the main thread no time to take it, so they
// look for it themselves.
bool stopSignalPending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

bool wasAborted(const TimeParamRec& rec, int32_t result)
{
    return result == pxalarms::kStructureAborted ||
           (rec.error.status && rec.error.code == pxalarms::kStructureAborted) ||
           rec.wakeReason == pxalarms::kStructureWasAborted;
}

}  // namespace

StopSignal::StopSignal() : mainThread_(pthread_self()) {}

void StopSignal::request()
{
    stop_.store(true, std::memory_order_relaxed);
}

bool StopSignal::requested() const
{
    return stop_.load(std::memory_order_relaxed);
}

void StopSignal::askPlacement()
{
    placementGeneration_.fetch_add(1, std::memory_order_relaxed);
}

uint32_t StopSignal::placementGeneration() const
{
    return placementGeneration_.load(std::memory_order_relaxed);
}

bool StopSignal::breakOn(int loopIndex, int64_t latencyNs)
{
    if (breakClaimed_.exchange(true, std::memory_order_relaxed))
        return false;
    breakLatencyNs_.store(latencyNs, std::memory_order_relaxed);
    // release: pairs with the acquire load in breakLoop().
    breakLoop_.store(loopIndex, std::memory_order_release);
    request();
    return true;
}

int StopSignal::breakLoop() const
{
    return breakLoop_.load(std::memory_order_acquire);
}

int64_t StopSignal::breakLatencyNs() const
{
    return breakLatencyNs_.load(std::memory_order_relaxed);
}

void StopSignal::wakeMain() const
{
    pthread_kill(mainThread_, SIGUSR1);
}

LoopRunner::LoopRunner(int index, const Options& options, SourceSession& source, StopSignal& stop,
                       const TraceFs& trace)
    : index_(index),
      name_("pxloop-" + std::to_string(index)),
      loop_(options.loops[static_cast<size_t>(index)]),
      options_(options),
      source_(source),
      stop_(stop),
      trace_(trace),
      clock_(source.clockForLoop()),
      stats_(options.histogramLimitUs)
{
}

LoopRunner::~LoopRunner()
{
    join();
    disposeHostString(nameHandle_);
    disposeHostString(sourceNameHandle_);
}

bool LoopRunner::prepare(std::string& message)
{
    HostError error;
    AlarmNew__DRAVICON_pxalarms(name_.c_str(), 0, &ref_, error.get());
    nameHandle_ = newHostString(name_);
    sourceNameHandle_ = newHostString(source_.timingSourceName());
    if (!error.failed() && options_.group) {
        LStr** group = newHostString(kGroupName);
        PXBoolean allowMove = 1;
        AlarmAddToGroup__DRAVICON_pxalarms(name_.c_str(), group, kGroupTimeoutMs, &allowMove,
                                           error.get());
        disposeHostString(group);
    }
    if (error.failed())
        message = name_ + ": " + error.describe();
    else if (nameHandle_ == nullptr || sourceNameHandle_ == nullptr)
        message = name_ + ": out of memory";
    return message.empty();
}

void LoopRunner::start()
{
    thread_ = std::thread([this] { run(); });
    started_ = true;
}

void LoopRunner::abort()
{
    int32_t status = 0;
    AbortAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ref_.ticket), &status);
}

void LoopRunner::join()
{
    if (thread_.joinable())
        thread_.join();
    if (ref_.ticket < 0)
        return;
    HostError error;
    AlarmDeleteRef__DRAVICON_pxalarms(&ref_, error.get());
    ref_.ticket = -1;
}

void LoopRunner::run()
{
    prefaultStack();
    const ThreadCounters counters;
    TimeParamRec rec{};
    initRecord(rec);
    if (activate(rec) && firstWait(rec)) {
        iterate(rec, counters);
        samplePlacement(); // as the loop ends, before deactivation resets it
    }
    finish(rec);
    done_.store(true, std::memory_order_release);
    stop_.wakeMain();
}

void LoopRunner::initRecord(TimeParamRec& rec)
{
    rec.timingSourceName = sourceNameHandle_;
    rec.name = nameHandle_;
    rec.period = source_.periodTicks(loop_.periodNs);
    rec.deadline = -1;
    rec.offset = 0;
    rec.frameOffset = -1;
    rec.priority = loop_.priority;
    rec.timeout = -1;
    // The first wait starts a new phase at once, so that every source, even
    // an absolute clock whose schedule would otherwise begin in 1904, starts
    // the loop now; the chosen mode takes over from the second wait.
    rec.mode = pxalarms::kNewPhaseNow;
    rec.processor = loop_.processor;
}

bool LoopRunner::activate(TimeParamRec& rec)
{
    AlarmActivate80__DRAVICON_pxalarms(&ref_, &rec, source_.tsrcType(),
                                       pxalarms::kNoFrameSource, 0, 0);
    if (rec.error.status) {
        fail(rec.error);
        return false;
    }
    return true;
}

bool LoopRunner::firstWait(TimeParamRec& rec)
{
    if (stop_.requested())
        return false;
    const int32_t result = Wait80__DRAVICON_pxalarms(&rec, pxalarms::kIterationEnd);
    if (rec.error.status || result != 0) {
        if (!wasAborted(rec, result))
            fail(rec.error);
        return false;
    }
    clock_->noteWake(rec.wakeTime, rec.actualStart);
    rec.mode = options_.mode;
    return true;
}

void LoopRunner::iterate(TimeParamRec& rec, const ThreadCounters& counters)
{
    ThreadSample previous = counters.read();
    samplePlacement();
    uint32_t placementSeen = stop_.placementGeneration();
    for (int64_t done = 0; options_.iterations == 0 || done < options_.iterations; ++done) {
        if (options_.workNs > 0)
            busyFor(options_.workNs);
        if (stop_.requested())
            return;
        const int32_t result = Wait80__DRAVICON_pxalarms(&rec, pxalarms::kIterationEnd);
        if (rec.error.status || result != 0) {
            if (!wasAborted(rec, result))
                fail(rec.error);
            return;
        }
        if (!afterWake(rec, counters, previous))
            return;
        // The mapper moves a loop's priority when others come and go.
        if (stop_.placementGeneration() != placementSeen) {
            placementSeen = stop_.placementGeneration();
            samplePlacement();
        }
    }
}

// Busy time that gives way at once to a stop, the end of the run or a
// pending Ctrl-C or SIGTERM.
void LoopRunner::busyFor(int64_t durationNs)
{
    const int64_t startNs = clockNs(CLOCK_MONOTONIC);
    const int64_t endNs = durationNs < stop_.runEndNs() - startNs ? startNs + durationNs
                                                                  : stop_.runEndNs();
    int64_t nextSignalCheckNs = startNs + kSignalCheckNs;
    for (int64_t nowNs = startNs; !stop_.requested(); nowNs = clockNs(CLOCK_MONOTONIC)) {
        if (nowNs >= stop_.runEndNs()) {
            stop_.request();
            return;
        }
        if (nowNs >= endNs)
            return;
        if (nowNs >= nextSignalCheckNs) {
            nextSignalCheckNs = nowNs + kSignalCheckNs;
            if (stopSignalPending())
                stop_.request();
        }
    }
}

// Records the wake-up and why it was as late as it was; false when it
// overran --break-on.  The library stamped the wake-up before returning, so
// nothing here lengthens the latency it measures.
bool LoopRunner::afterWake(const TimeParamRec& rec, const ThreadCounters& counters,
                           ThreadSample& previous)
{
    int64_t scheduledNs = 0;
    clock_->noteWake(rec.wakeTime, rec.expectedStart);
    const bool known = clock_->tickStartNs(rec.expectedStart, scheduledNs);
    const int64_t latencyNs = rec.wakeTime - scheduledNs;
    const bool breaks = known && options_.breakOnNs > 0 && latencyNs > options_.breakOnNs;
    // The first loop to break marks the trace and stops it, first of all, so
    // that the kernel's trace ends at the event.
    if (breaks && stop_.breakOn(index_, latencyNs)) {
        char line[160];
        const int length = std::snprintf(
            line, sizeof line, "pxloop: %s woke %lld us late, over --break-on %lld us\n",
            name_.c_str(), static_cast<long long>(latencyNs / 1000),
            static_cast<long long>(options_.breakOnNs / 1000));
        trace_.breakTrace(line, static_cast<size_t>(std::max(length, 0)));
    }
    const ThreadSample now = counters.read();
    const Attribution why = between(previous, now);
    previous = now;
    cpu_.store(now.cpu, std::memory_order_relaxed);
    if (!known)
        return true;
    const WakeRecord wake{++measured_, latencyNs, rec.finishedLate != 0, now.cpu, why};
    stats_.record(latencyNs, wake.late);
    log_.note(wake);
    if (!breaks)
        return true;
    if (stop_.breakLoop() == index_)
        log_.noteBreak(wake);
    return false;
}

void LoopRunner::samplePlacement()
{
    sched_param param{};
    const int policy = sched_getscheduler(0);
    const bool fifo = policy == SCHED_FIFO && sched_getparam(0, &param) == 0;
    fifoPriority_.store(fifo ? param.sched_priority : 0, std::memory_order_relaxed);
}

// The end of the structure: the last iteration is evaluated, then the loop
// gives its thread back.  An abort's report is expected, so it is cleared
// for the final call; any other failure stays and makes that call a no-op.
void LoopRunner::finish(TimeParamRec& rec)
{
    if (rec.error.status && rec.error.code == pxalarms::kStructureAborted)
        rec.error.status = 0;
    // Its judgement is not counted: each counted iteration was judged at the
    // wait that measured the next wake-up, and this call has no wake-up.
    Wait80__DRAVICON_pxalarms(&rec, pxalarms::kStructureEnd);
    HostError error;
    DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ref_.ticket), error.get());
    if (error.failed() && failureCode_ == 0)
        fail(*error.get());
    disposeHostString(rec.error.source);
}

void LoopRunner::fail(const ErrorCluster& error)
{
    failureCode_ = error.code;
    failure_ = plainReportText(error.source);
}

}  // namespace pxloop
