// session.cpp - start, watch, stop and report a run of timed loops.
#include "session.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "exportFiles.h"
#include "libraryCalls.h"
#include "loopDriver.h"
#include "report.h"
#include "rtEnvironment.h"
#include "sourceSession.h"
#include "traceFs.h"

namespace pxloop {

namespace {

using Loops = std::vector<std::unique_ptr<LoopRunner>>;

// How the watch ended; kFinished also stands in when the loops never started, and endingName then
// reports "failed" instead.
enum class Ending { kDuration, kFinished, kBreak, kSignal };

const char* endingName(Ending ending, bool started)
{
    // A run whose loops never started is named "failed" whatever ending is passed, so runSession
    // can pass kFinished in that case.
    if (!started)
        return "failed";
    switch (ending) {
    case Ending::kDuration: return "duration";
    case Ending::kFinished: return "iterations";
    case Ending::kBreak: return "break-on";
    case Ending::kSignal: return "signal";
    }
    return "?";
}

// joined: the loop threads have been joined, so their late logs may be read.
std::vector<LoopReport> reportsOf(const Loops& loops, bool joined)
{
    std::vector<LoopReport> reports;
    for (const auto& loop : loops) {
        LoopReport r;
        // The index is the position in loops, which startLoops fills in option order, so
        // reports[i] describes loop i.
        r.index = static_cast<int>(reports.size());
        r.name = loop->name();
        r.loop = loop->loop();
        r.latency = loop->stats().snapshot();
        r.fifoPriority = loop->fifoPriority();
        r.cpu = loop->cpu();
        // The late log is written by the loop's own thread, so it is exposed only after join; live
        // refreshes leave it null.
        if (joined)
            r.lateLog = &loop->lateLog();
        // Failure code and text are read only from a loop that is done.
        if (loop->done()) {
            r.failureCode = loop->failureCode();
            r.failure = loop->failure();
        }
        reports.push_back(std::move(r));
    }
    return reports;
}

bool allDone(const Loops& loops)
{
    return std::all_of(loops.begin(), loops.end(), [](const auto& l) { return l->done(); });
}

// Sleeps in sigtimedwait between refreshes of the live lines until the run
// has to end.
Ending watch(const Options& options, const Loops& loops, StopSignal& stop)
{
    LiveDisplay display(stdout);
    // A terminal redraws in place every 250 ms; appended blocks come once a second to keep the
    // output short.
    const int64_t refreshNs = display.inPlace() ? 250000000 : 1000000000;
    const int64_t startNs = clockNs(CLOCK_MONOTONIC);
    const int64_t endNs = stop.runEndNs();
    int64_t nextRefreshNs = startNs + refreshNs;
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1})
        sigaddset(&signals, s);
    for (;;) {
        // The break check comes first, so a --break-on that also ends the last running loop is
        // still reported as kBreak.
        if (stop.breakLoop() >= 0)
            return Ending::kBreak;
        if (allDone(loops))
            return Ending::kFinished;
        int64_t nowNs = clockNs(CLOCK_MONOTONIC);
        if (nowNs >= endNs)
            return Ending::kDuration;
        if (nowNs >= nextRefreshNs) {
            if (!options.quiet)
                display.show(reportsOf(loops, false));
            stop.askPlacement();
            // Refreshes keep a fixed schedule from the start; after a stall longer than a period
            // the next refresh falls due at once until the schedule catches up.
            nextRefreshNs += refreshNs;
        }
        // Waits until the earlier of the next refresh and the run's end, never a negative time; at
        // now 1.10 s, refresh 1.25 s, end 5 s, the wait is 150 ms, i.e. timespec {0, 150000000}.
        const int64_t waitNs = std::max<int64_t>(std::min(nextRefreshNs, endNs) - nowNs, 0);
        const timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                               static_cast<long>(waitNs % 1000000000)};
        // On timeout or an interruption this returns -1; a SIGUSR1 is taken from the queue but
        // only wakes the loop, which then re-checks the break, completion and end conditions.
        const int signal = sigtimedwait(&signals, nullptr, &timeout);
        if (signal == SIGINT || signal == SIGTERM)
            return Ending::kSignal;
    }
}

// Every loop leaves: those awake at their next check of the flag, those
// asleep through the library's abort by ticket.  One abort each is enough:
// one stored before a loop's activation survives it.
void stopAll(Loops& loops, StopSignal& stop)
{
    // The flag is set before the aborts, so a loop woken by its abort sees it and leaves rather
    // than waiting again.
    stop.request();
    for (auto& loop : loops)
        loop->abort();
    // Joining only after every abort has been sent lets all loops wind down together instead of
    // one after another.
    for (auto& loop : loops)
        loop->join();
}

// One line per library code; a refused real-time priority gets the remedy.
bool printFailures(const std::vector<LoopReport>& reports)
{
    std::map<int32_t, std::string> failures; // code -> "names: text"
    for (const LoopReport& r : reports) {
        if (r.failureCode == 0)
            continue;
        // Loops with the same code share one line: with a then b failing, the line becomes "b, a:
        // " followed by a's text.
        std::string& line = failures[r.failureCode];
        line = line.empty() ? r.name + ": " + r.failure : r.name + ", " + line;
    }
    for (const auto& [code, line] : failures) {
        // A refused priority prints the remedy in place of the generic library-error line.
        if (code == pxalarms::kPriorityFailed)
            std::fprintf(stderr,
                         "pxloop: the system refused real-time scheduling (-832); run as root, "
                         "grant CAP_SYS_NICE (setcap cap_sys_nice+ep pxloop) or raise the rtprio "
                         "limit (ulimit -r 99, or an rtprio line in /etc/security/limits.conf)\n");
        else
            std::fprintf(stderr, "pxloop: library error %s in %s\n", describeCode(code).c_str(),
                         line.c_str());
    }
    return !failures.empty();
}

bool writeFiles(const RunInfo& run, const std::vector<LoopReport>& reports)
{
    bool ok = true;
    std::string message;
    // Both files are attempted even if the first fails; message is reused for each.
    if (!run.options->jsonPath.empty() &&
        !writeFile(run.options->jsonPath, statisticsJson(run, reports), message))
        ok = false, std::fprintf(stderr, "pxloop: --json: %s\n", message.c_str());
    if (!run.options->svgPath.empty() &&
        !writeFile(run.options->svgPath, histogramSvg(run, reports), message))
        ok = false, std::fprintf(stderr, "pxloop: --svg: %s\n", message.c_str());
    return ok;
}

void printBreak(const std::vector<LoopReport>& reports, int breakLoop, const Options& options,
                const TraceFs& trace)
{
    // Needs reports taken after join, since lateLog is dereferenced; breakLoop indexes reports
    // directly because report indexes equal loop indexes.
    const LoopReport& r = reports[static_cast<size_t>(breakLoop)];
    const WakeRecord& w = r.lateLog->breaking();
    // Integer division truncates: 140999 ns prints as 140 us.
    std::printf("pxloop: %s woke %lld us late at #%lld on cpu %d, over --break-on %lld us; all "
                "loops stopped\npxloop: %s: %s\n",
                r.name.c_str(), static_cast<long long>(w.latencyNs / 1000),
                static_cast<long long>(w.iteration), w.cpu,
                static_cast<long long>(options.breakOnNs / 1000), r.name.c_str(),
                describeWhy(w.why).c_str());
    if (trace.mounted())
        std::printf("pxloop: marked in %s/trace_marker, tracing_on set to 0\n",
                    trace.directory().c_str());
}

// The exit status with its one-line reason (empty for 0).
int exitCodeOf(const Options& options, const std::vector<LoopReport>& reports, bool broke,
               std::string& reason)
{
    // A break decides the status before any --max-late check.
    if (broke) {
        reason = "a loop woke later than --break-on";
        return kExitLate;
    }
    for (const LoopReport& r : reports) {
        // A negative maxLate turns the check off; the first loop over the limit supplies the
        // reason.
        if (options.maxLate >= 0 && r.latency.late > options.maxLate) {
            reason = r.name + " had " + std::to_string(r.latency.late) +
                     " late iterations, more than --max-late " + std::to_string(options.maxLate);
            return kExitLate;
        }
    }
    return kExitOk;
}

bool startLoops(const Options& options, SourceSession& source, StopSignal& stop,
                const TraceFs& trace, Loops& loops)
{
    std::string message;
    // Every loop is prepared before any is started, so a setup failure leaves no loop running; the
    // runners already made stay in loops for stopAll and the later clear.
    for (size_t i = 0; i < options.loops.size(); ++i) {
        loops.push_back(
            std::make_unique<LoopRunner>(static_cast<int>(i), options, source, stop, trace));
        if (!loops.back()->prepare(message)) {
            std::fprintf(stderr, "pxloop: cannot set up %s\n", message.c_str());
            return false;
        }
    }
    for (auto& loop : loops)
        loop->start();
    return true;
}

void leaveGroup(const Options& options)
{
    if (!options.group)
        return;
    HostError error;
    // The host string exists only for the call and is disposed right after it.
    LStr** group = newHostString("pxloop");
    ResetGroup__DRAVICON_pxalarms(group, error.get());
    disposeHostString(group);
}

void printHistogram(const Options& options, const std::vector<LoopReport>& reports)
{
    const std::string text = histogramText(reports, options.histogramAll);
    std::string message;
    // Without --histfile the histogram goes to stdout after the other tables; a write failure is
    // only reported and does not change the exit status.
    if (options.histogramPath.empty())
        std::printf("\n%s", text.c_str());
    else if (!writeFile(options.histogramPath, text, message))
        std::fprintf(stderr, "pxloop: --histfile: %s\n", message.c_str());
}

// Prints what the run measured, decides the exit status and says why it is
// not 0.
int report(RunInfo& run, const std::vector<LoopReport>& reports, bool broke,
           const std::string& environment)
{
    const Options& options = *run.options;
    const bool failed = printFailures(reports);
    // A loop that completed at least one iteration counts as measured.
    const bool measured = std::any_of(reports.begin(), reports.end(),
                                      [](const LoopReport& r) { return r.latency.iterations > 0; });
    // The tables are left out only when a library failure stopped every loop before any iteration.
    if (measured || !failed) {
        std::printf("\n%s", summaryTable(reports).c_str());
        std::printf("Measured with %s\n", environment.c_str());
        if (measured)
            std::printf("\n%s", attributionText(reports).c_str());
        if (options.histogram)
            printHistogram(options, reports);
    }
    std::fflush(stdout);
    // A library failure gives kExitFailed whatever the latencies were, and its reason replaces any
    // from exitCodeOf.
    run.exitStatus = failed ? kExitFailed : exitCodeOf(options, reports, broke, run.exitReason);
    if (failed)
        run.exitReason = "the library refused to run the loops";
    // A file that cannot be written overrides every earlier status and reason.
    if (!writeFiles(run, reports)) {
        run.exitStatus = kExitFailed;
        run.exitReason = "an output file could not be written";
    }
    if (run.exitStatus != kExitOk)
        std::fprintf(stderr, "pxloop: exit status %d: %s\n", run.exitStatus,
                     run.exitReason.c_str());
    return run.exitStatus;
}

// --trace needs the library's marker file; say once when it is not there.
void warnWithoutMarker(const Options& options)
{
    if (options.trace && !libraryMarkerPresent())
        std::fprintf(stderr,
                     "pxloop: --trace: %s is absent, so the library writes no trace events\n",
                     libraryMarkerPath());
}

}  // namespace

int runSession(const Options& options)
{
    // The source is opened first; if that fails, nothing else has been set up and the function
    // returns at once.
    SourceSession source(options);
    std::string message;
    if (!source.open(message)) {
        std::fprintf(stderr, "pxloop: -s/--source: %s\n", message.c_str());
        return kExitFailed;
    }
    warnWithoutMarker(options);
    // Trace logging is switched on before any loop starts and back off after the loops are gone.
    SetLogMode__DRAVICON_pxalarms(options.trace ? pxalarms::kLogTrace : pxalarms::kLogOff);
    const RtEnvironment environment(options);
    const TraceFs trace;
    StopSignal stop;
    Loops loops;
    const int64_t startNs = clockNs(CLOCK_MONOTONIC);
    // A duration of 0 or less means no time limit: INT64_MAX is never reached by the monotonic
    // clock.
    stop.setRunEndNs(options.durationNs > 0 ? startNs + options.durationNs : INT64_MAX);
    const bool started = startLoops(options, source, stop, trace, loops);
    const Ending ending = started ? watch(options, loops, stop) : Ending::kFinished;
    // Runs even when startup failed, so loops that were already prepared are aborted and joined.
    stopAll(loops, stop);
    RunInfo run;
    run.options = &options;
    // The elapsed time includes stopping and joining the loops.
    run.elapsedS = static_cast<double>(clockNs(CLOCK_MONOTONIC) - startNs) / 1e9;
    run.interrupted = ending == Ending::kSignal;
    run.ending = endingName(ending, started);
    run.memoryLocked = environment.memoryLocked();
    run.memoryLockError = environment.lockError();
    run.dmaLatencyHeld = environment.dmaLatencyHeld();
    run.dmaLatencyUs = environment.dmaLatencyUs();
    run.dmaLatencyError = environment.dmaError();
    run.breakLoop = ending == Ending::kBreak ? stop.breakLoop() : -1;
    // Taken only after stopAll has joined every thread, so the late logs can be read.
    const std::vector<LoopReport> reports = reportsOf(loops, true);
    if (run.breakLoop >= 0)
        printBreak(reports, run.breakLoop, options, trace);
    // If the loops never started, nothing is reported and the status stays kExitFailed.
    int status = kExitFailed;
    if (started)
        status = report(run, reports, ending == Ending::kBreak, environment.describe());
    loops.clear(); // every ticket goes back before the source goes
    source.close();
    SetLogMode__DRAVICON_pxalarms(pxalarms::kLogOff);
    // Leaving the group comes last, after the source is closed and logging is off.
    leaveGroup(options);
    return status;
}

}  // namespace pxloop
