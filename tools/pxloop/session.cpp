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
#include "sourceSession.h"

namespace pxloop {

namespace {

constexpr int32_t kPriorityRefused = -832;
constexpr int32_t kLogOn = 2, kLogOff = 0;

using Loops = std::vector<std::unique_ptr<LoopRunner>>;

enum class Ending { kDuration, kFinished, kBreak, kSignal };

std::vector<LoopReport> reportsOf(const Loops& loops)
{
    std::vector<LoopReport> reports;
    for (const auto& loop : loops) {
        LoopReport r;
        r.name = loop->name();
        r.loop = loop->loop();
        r.latency = loop->stats().snapshot();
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
Ending watch(const Options& options, const Loops& loops, const StopSignal& stop)
{
    LiveDisplay display(stdout);
    const int64_t refreshNs = display.inPlace() ? 250000000 : 1000000000;
    const int64_t startNs = clockNs(CLOCK_MONOTONIC);
    const int64_t endNs = options.durationNs > 0 ? startNs + options.durationNs : INT64_MAX;
    int64_t nextRefreshNs = startNs + refreshNs;
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1})
        sigaddset(&signals, s);
    for (;;) {
        if (stop.breakLoop() >= 0)
            return Ending::kBreak;
        if (allDone(loops))
            return Ending::kFinished;
        int64_t nowNs = clockNs(CLOCK_MONOTONIC);
        if (nowNs >= endNs)
            return Ending::kDuration;
        if (nowNs >= nextRefreshNs) {
            if (!options.quiet)
                display.show(reportsOf(loops));
            nextRefreshNs += refreshNs;
        }
        const int64_t waitNs = std::max<int64_t>(std::min(nextRefreshNs, endNs) - nowNs, 0);
        const timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                               static_cast<long>(waitNs % 1000000000)};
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
    stop.request();
    for (auto& loop : loops)
        loop->abort();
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
        std::string& line = failures[r.failureCode];
        line = line.empty() ? r.name + ": " + r.failure : r.name + ", " + line;
    }
    for (const auto& [code, line] : failures) {
        if (code == kPriorityRefused)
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
    if (!run.options->jsonPath.empty() &&
        !writeFile(run.options->jsonPath, statisticsJson(run, reports), message))
        ok = false, std::fprintf(stderr, "pxloop: --json: %s\n", message.c_str());
    if (!run.options->svgPath.empty() &&
        !writeFile(run.options->svgPath, histogramSvg(run, reports), message))
        ok = false, std::fprintf(stderr, "pxloop: --svg: %s\n", message.c_str());
    return ok;
}

void printBreak(const StopSignal& stop, const Loops& loops, const Options& options)
{
    std::printf("pxloop: %s woke %lld us late, over --break-on %lld us; all loops stopped\n",
                loops[static_cast<size_t>(stop.breakLoop())]->name().c_str(),
                static_cast<long long>(stop.breakLatencyNs() / 1000),
                static_cast<long long>(options.breakOnNs / 1000));
}

int exitCodeOf(const Options& options, const std::vector<LoopReport>& reports, bool broke)
{
    if (broke)
        return kExitLate;
    for (const LoopReport& r : reports) {
        if (options.maxLate >= 0 && r.latency.late > options.maxLate)
            return kExitLate;
    }
    return kExitOk;
}

bool startLoops(const Options& options, SourceSession& source, StopSignal& stop, Loops& loops)
{
    std::string message;
    for (size_t i = 0; i < options.loops.size(); ++i) {
        loops.push_back(std::make_unique<LoopRunner>(static_cast<int>(i), options, source, stop));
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
    LStr** group = newHostString("pxloop");
    ResetGroup__DRAVICON_pxalarms(group, error.get());
    disposeHostString(group);
}

// Prints what the run measured and decides the exit status.
int report(const RunInfo& run, const std::vector<LoopReport>& reports, bool broke)
{
    const Options& options = *run.options;
    const bool failed = printFailures(reports);
    const bool measured = std::any_of(reports.begin(), reports.end(),
                                      [](const LoopReport& r) { return r.latency.iterations > 0; });
    if (measured || !failed) {
        std::printf("\n%s", summaryTable(reports).c_str());
        if (options.histogram)
            std::printf("\n%s", histogramText(reports).c_str());
    }
    std::fflush(stdout);
    if (!writeFiles(run, reports) || failed)
        return kExitFailed;
    return exitCodeOf(options, reports, broke);
}

}  // namespace

int runSession(const Options& options)
{
    SourceSession source(options);
    std::string message;
    if (!source.open(message)) {
        std::fprintf(stderr, "pxloop: -s/--source: %s\n", message.c_str());
        return kExitFailed;
    }
    SetLogMode__DRAVICON_pxalarms(options.trace ? kLogOn : kLogOff);
    StopSignal stop;
    Loops loops;
    const int64_t startNs = clockNs(CLOCK_MONOTONIC);
    const bool started = startLoops(options, source, stop, loops);
    const Ending ending = started ? watch(options, loops, stop) : Ending::kFinished;
    stopAll(loops, stop);
    const RunInfo run{&options, static_cast<double>(clockNs(CLOCK_MONOTONIC) - startNs) / 1e9,
                      ending == Ending::kSignal};
    const std::vector<LoopReport> reports = reportsOf(loops);
    if (ending == Ending::kBreak)
        printBreak(stop, loops, options);
    loops.clear(); // every ticket goes back before the source goes
    source.close();
    SetLogMode__DRAVICON_pxalarms(kLogOff);
    leaveGroup(options);
    if (!started)
        return kExitFailed;
    return report(run, reports, ending == Ending::kBreak);
}

}  // namespace pxloop
