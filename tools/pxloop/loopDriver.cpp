// loopDriver.cpp - the call sequence of one timed loop, and its measurement.
#include "loopDriver.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "libraryCalls.h"

namespace pxloop {

namespace {

constexpr int32_t kFrameTypeIteration = 1;
constexpr int32_t kFrameTypeEnd = 8;
constexpr int32_t kNoFrameSource = 4;
constexpr int32_t kWakeAborted = 1;
constexpr int32_t kAborted = -816;
constexpr uint32_t kModeNewPhaseNow = 4;
constexpr char kGroupName[] = "pxloop";
constexpr int32_t kGroupTimeoutMs = 10000;

void busyFor(int64_t durationNs)
{
    const int64_t endNs = clockNs(CLOCK_MONOTONIC) + durationNs;
    while (clockNs(CLOCK_MONOTONIC) < endNs) {
    }
}

// Leaves a line in the kernel's trace, where a tracer can stop on it.
void writeTraceMarker(const std::string& text)
{
    for (const char* path :
         {"/sys/kernel/tracing/trace_marker", "/sys/kernel/debug/tracing/trace_marker"}) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t written = ::write(fd, text.data(), text.size());
        (void)written; // a trace that cannot take it is no reason to stop
        ::close(fd);
        return;
    }
}

bool wasAborted(const TimeParamRec& rec, int32_t result)
{
    return result == kAborted || (rec.error.status && rec.error.code == kAborted) ||
           rec.wakeReason == kWakeAborted;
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

void StopSignal::breakOn(int loopIndex, int64_t latencyNs)
{
    if (breakClaimed_.exchange(true, std::memory_order_relaxed))
        return;
    breakLatencyNs_.store(latencyNs, std::memory_order_relaxed);
    // release: pairs with the acquire load in breakLoop().
    breakLoop_.store(loopIndex, std::memory_order_release);
    request();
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

LoopRunner::LoopRunner(int index, const Options& options, SourceSession& source, StopSignal& stop)
    : index_(index),
      name_("pxloop-" + std::to_string(index)),
      loop_(options.loops[static_cast<size_t>(index)]),
      options_(options),
      source_(source),
      stop_(stop),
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
    TimeParamRec rec{};
    initRecord(rec);
    if (activate(rec) && firstWait(rec))
        iterate(rec);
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
    rec.mode = kModeNewPhaseNow;
    rec.processor = loop_.processor;
}

bool LoopRunner::activate(TimeParamRec& rec)
{
    AlarmActivate80__DRAVICON_pxalarms(&ref_, &rec, source_.tsrcType(), kNoFrameSource, 0, 0);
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
    const int32_t result = Wait80__DRAVICON_pxalarms(&rec, kFrameTypeIteration);
    if (rec.error.status || result != 0) {
        if (!wasAborted(rec, result))
            fail(rec.error);
        return false;
    }
    clock_->noteWake(rec.wakeTime, rec.actualStart);
    rec.mode = options_.mode;
    return true;
}

void LoopRunner::iterate(TimeParamRec& rec)
{
    for (int64_t done = 0; options_.iterations == 0 || done < options_.iterations; ++done) {
        if (options_.workNs > 0)
            busyFor(options_.workNs);
        if (stop_.requested())
            return;
        const int32_t result = Wait80__DRAVICON_pxalarms(&rec, kFrameTypeIteration);
        if (rec.error.status || result != 0) {
            if (!wasAborted(rec, result))
                fail(rec.error);
            return;
        }
        if (rec.finishedLate)
            stats_.countLate();
        if (!measure(rec))
            return;
    }
}

// Records the wake-up latency; false when it overran --break-on.
bool LoopRunner::measure(const TimeParamRec& rec)
{
    int64_t scheduledNs = 0;
    clock_->noteWake(rec.wakeTime, rec.expectedStart);
    if (!clock_->tickStartNs(rec.expectedStart, scheduledNs))
        return true;
    const int64_t latencyNs = rec.wakeTime - scheduledNs;
    stats_.record(latencyNs);
    if (options_.breakOnNs == 0 || latencyNs <= options_.breakOnNs)
        return true;
    char line[160];
    std::snprintf(line, sizeof line, "pxloop: %s woke %lld us late, over --break-on %lld us\n",
                  name_.c_str(), static_cast<long long>(latencyNs / 1000),
                  static_cast<long long>(options_.breakOnNs / 1000));
    writeTraceMarker(line);
    stop_.breakOn(index_, latencyNs);
    return false;
}

// The end of the structure: the last iteration is evaluated, then the loop
// gives its thread back.  An abort's report is expected, so it is cleared
// for the final call; any other failure stays and makes that call a no-op.
void LoopRunner::finish(TimeParamRec& rec)
{
    if (rec.error.status && rec.error.code == kAborted)
        rec.error.status = 0;
    const bool evaluates = !rec.error.status;
    Wait80__DRAVICON_pxalarms(&rec, kFrameTypeEnd);
    if (evaluates && rec.finishedLate)
        stats_.countLate();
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
