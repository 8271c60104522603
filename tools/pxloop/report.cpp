// report.cpp - text output of pxloop.
#include "report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace pxloop {

std::string format(const char* pattern, ...)
{
    char line[256];
    va_list args;
    va_start(args, pattern);
    // Output longer than 255 characters is cut off, because vsnprintf stops at the buffer; callers
    // format single lines and short fields.
    std::vsnprintf(line, sizeof line, pattern, args);
    va_end(args);
    return line;
}

namespace {

long long us(int64_t ns)
{
    // Rounds down, toward negative infinity: 1999 ns gives 1 and -1 ns gives -1, where integer
    // division would give 0.
    return static_cast<long long>(std::floor(static_cast<double>(ns) / 1000.0));
}

std::string processorText(int32_t processor)
{
    return processor == pxalarms::kProcessorAutomatic ? "auto" : std::to_string(processor);
}

// A SCHED_FIFO priority, or "-" for none (another policy, or not known).
std::string fifoText(int priority)
{
    return priority > 0 ? std::to_string(priority) : "-";
}

std::string cpuText(int cpu)
{
    return cpu >= 0 ? std::to_string(cpu) : "-";
}

// Latency figures of a loop that measured nothing are "-", not 0.
struct Figures {
    std::string min, avg, p99, max;
};

Figures figuresOf(const LatencySnapshot& s, const char* avgFormat)
{
    // A loop with no iterations has meaningless minimum and maximum fields, so every figure prints
    // as "-". The average uses the caller's format: whole microseconds on the live line, one
    // decimal in the summary.
    if (s.iterations == 0)
        return {"-", "-", "-", "-"};
    return {std::to_string(us(s.minNs)), format(avgFormat, s.avgNs / 1000.0),
            format("%.0f", s.p99Us()), std::to_string(us(s.maxNs))};
}

std::string plural(int64_t count, const char* one, const char* many)
{
    // Example: 1 gives "1 page fault", and 0 gives "0 page faults".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string microseconds(int64_t ns)
{
    return format("%lld us", us(ns));
}

}  // namespace

std::string formatPeriod(int64_t periodNs)
{
    const struct {
        int64_t ns;
        const char* unit;
    } units[] = {{3600000000000, "h"}, {60000000000, "m"}, {1000000000, "s"},
                 {1000000, "ms"},      {1000, "us"},       {1, "ns"}};
    // Uses the largest unit that divides the period exactly: 1500000 ns gives "1500us", 90 s gives
    // "90s". Zero skips every unit and falls through to "0ns".
    for (const auto& u : units) {
        if (periodNs != 0 && periodNs % u.ns == 0)
            return std::to_string(periodNs / u.ns) + u.unit;
    }
    return std::to_string(periodNs) + "ns";
}

std::string liveLine(const LoopReport& r)
{
    const LatencySnapshot& s = r.latency;
    const Figures f = figuresOf(s, "%.0f");
    // Shows the requested timed-structure priority beside the FIFO priority the loop actually got,
    // e.g. "P:  100/59".
    return format("T:%3d P:%5d/%-2s cpu:%-3s I:%6s C:%7lld L:%5lld Min:%4s Avg:%4s Max:%5s", r.index,
                  r.loop.priority, fifoText(r.fifoPriority).c_str(), cpuText(r.cpu).c_str(),
                  formatPeriod(r.loop.periodNs).c_str(), static_cast<long long>(s.iterations),
                  static_cast<long long>(s.late), f.min.c_str(), f.avg.c_str(), f.max.c_str());
}

std::string summaryTable(const std::vector<LoopReport>& reports)
{
    // The header's field widths match the row format below, so the columns stay aligned.
    std::string text = format("%-10s %8s %5s %4s %9s %3s %10s %6s %7s %7s %7s %7s\n", "Loop",
                              "Period", "Prio", "FIFO", "Processor", "CPU", "Iterations", "Late",
                              "Min us", "Avg us", "P99 us", "Max us");
    for (const LoopReport& r : reports) {
        const LatencySnapshot& s = r.latency;
        const Figures f = figuresOf(s, "%.1f");
        text += format("%-10s %8s %5d %4s %9s %3s %10lld %6lld %7s %7s %7s %7s\n", r.name.c_str(),
                       formatPeriod(r.loop.periodNs).c_str(), r.loop.priority,
                       fifoText(r.fifoPriority).c_str(), processorText(r.loop.processor).c_str(),
                       cpuText(r.cpu).c_str(), static_cast<long long>(s.iterations),
                       static_cast<long long>(s.late), f.min.c_str(), f.avg.c_str(), f.p99.c_str(),
                       f.max.c_str());
    }
    return text;
}

std::string describeWhy(const Attribution& why)
{
    // A negative run delay means it could not be measured. Minor and major faults are summed, with
    // the majors noted after the total, e.g. "runnable 12 us, 1 involuntary switch, 3 page faults
    // (1 major), same processor".
    return (why.runDelayNs >= 0 ? "runnable " + microseconds(why.runDelayNs) : "run delay unknown") +
           ", " + plural(why.involuntarySwitches, "involuntary switch", "involuntary switches") +
           ", " + plural(why.minorFaults + why.majorFaults, "page fault", "page faults") +
           (why.majorFaults > 0 ? format(" (%lld major)", static_cast<long long>(why.majorFaults))
                                : "") +
           ", " +
           (why.migrations == 0 ? std::string("same processor")
                                : plural(why.migrations, "processor change", "processor changes"));
}

bool nothingCounted(const Attribution& why)
{
    // An unmeasured (negative) run delay counts as nothing here as well.
    return why.runDelayNs <= 0 && why.involuntarySwitches == 0 && why.minorFaults == 0 &&
           why.majorFaults == 0 && why.migrations == 0;
}

std::string attributionText(const std::vector<LoopReport>& reports)
{
    std::string text = "Why late (counted since the loop's previous wake-up; runnable: "
                       "waiting for a processor)\n";
    bool unexplained = false;
    for (const LoopReport& r : reports) {
        const LateLog* log = r.lateLog;
        // Loops without a late log, or whose log has no worst wake-up, are left out of the
        // section.
        if (log == nullptr || !log->hasWorst())
            continue;
        const WakeRecord& w = log->worst();
        text += format("%-10s worst %s at #%lld on cpu %s: ", r.name.c_str(),
                       microseconds(w.latencyNs).c_str(), static_cast<long long>(w.iteration),
                       cpuText(w.cpu).c_str()) +
                describeWhy(w.why) + "\n";
        unexplained = unexplained || nothingCounted(w.why);
        text += format("%-10s late %lld", "", static_cast<long long>(log->lateCount()));
        if (log->lateCount() > 0)
            text += ": " + describeWhy(log->lateTotal()) +
                    (log->lateMaxRunDelayNs() >= 0
                         ? " (at most " + microseconds(log->lateMaxRunDelayNs()) + " runnable)"
                         : "");
        text += "\n";
    }
    // The note is printed once, only if at least one loop's worst wake-up had nothing counted.
    if (unexplained)
        text += "A wake-up with nothing counted lost its time outside the thread's scheduling:\n"
                "the timer, an idle exit, the hypervisor or firmware.\n";
    return text;
}

std::string histogramText(const std::vector<LoopReport>& reports, bool withTotal)
{
    std::string text = "# Time unit is microseconds (us)\nIndex ";
    for (const LoopReport& r : reports)
        text += format("%11s", r.name.c_str());
    if (withTotal)
        text += format("%11s", "all");
    text += '\n';
    // Takes the bucket count from the first loop and indexes every loop with it, so all snapshots
    // must have the same number of buckets.
    const size_t buckets = reports.empty() ? 0 : reports.front().latency.buckets.size();
    for (size_t k = 0; k < buckets; ++k) {
        std::string row = format("%-6zu", k);
        uint64_t total = 0;
        for (const LoopReport& r : reports) {
            total += r.latency.buckets[k];
            row += format("%11llu", static_cast<unsigned long long>(r.latency.buckets[k]));
        }
        if (withTotal)
            row += format("%11llu", static_cast<unsigned long long>(total));
        // A bucket row appears only when some loop counted in it, whether or not the total column
        // is shown.
        if (total != 0)
            text += row + '\n';
    }
    LatencySnapshot all; // the "all" column's figures
    all.minNs = INT64_MAX;
    all.maxNs = INT64_MIN;
    for (const LoopReport& r : reports) {
        const LatencySnapshot& s = r.latency;
        all.over += s.over;
        if (s.iterations == 0)
            continue;
        // The "all" average is weighted by iterations. Example: 100 iterations averaging 10 us and
        // 300 averaging 20 us give (1000 + 6000) / 400 = 17.5 us. Loops with no iterations are
        // skipped here, but their "over" counts are still added above.
        all.avgNs = (all.avgNs * static_cast<double>(all.iterations) +
                     s.avgNs * static_cast<double>(s.iterations)) /
                    static_cast<double>(all.iterations + s.iterations);
        all.iterations += s.iterations;
        all.minNs = std::min(all.minNs, s.minNs);
        all.maxNs = std::max(all.maxNs, s.maxNs);
    }
    std::vector<const LatencySnapshot*> columns;
    for (const LoopReport& r : reports)
        columns.push_back(&r.latency);
    if (withTotal)
        columns.push_back(&all);
    const struct {
        const char* label;
        std::string (*value)(const LatencySnapshot&);
    } rows[] = {
        {"over:", [](const LatencySnapshot& s) { return std::to_string(s.over); }},
        {"count:", [](const LatencySnapshot& s) { return std::to_string(s.iterations); }},
        {"min:", [](const LatencySnapshot& s) { return figuresOf(s, "%.0f").min; }},
        {"avg:", [](const LatencySnapshot& s) {
             // Rounds the average to whole nanoseconds and then floors it to microseconds, so
             // 17500.4 ns prints as 17.
             return s.iterations == 0 ? std::string("-") : std::to_string(us(std::llround(s.avgNs)));
         }},
        {"max:", [](const LatencySnapshot& s) { return figuresOf(s, "%.0f").max; }},
    };
    for (const auto& row : rows) {
        text += format("%-6s", row.label);
        for (const LatencySnapshot* s : columns)
            text += format("%11s", row.value(*s).c_str());
        text += '\n';
    }
    return text;
}

// Redraws in place only on a terminal; otherwise each show() appends a fresh block.
LiveDisplay::LiveDisplay(std::FILE* out) : out_(out), inPlace_(isatty(fileno(out)) != 0) {}

namespace {

// Rows the terminal has for the block, or 0 when it does not say.
size_t terminalRows(std::FILE* out)
{
    winsize size{};
    // ws_row may itself be 0, which show() treats like an unknown size.
    return ioctl(fileno(out), TIOCGWINSZ, &size) == 0 ? size.ws_row : 0;
}

}  // namespace

void LiveDisplay::show(const std::vector<LoopReport>& reports)
{
    std::vector<const LoopReport*> shown;
    for (const LoopReport& r : reports)
        shown.push_back(&r);
    std::string more;
    const size_t rows = inPlace_ ? terminalRows(out_) : 0;
    // On a terminal the block must fit, or redrawing in place breaks: the
    // worst loops (by maximum latency) and a count of the others.
    if (rows >= 3 && shown.size() > rows - 1) {
        std::stable_sort(shown.begin(), shown.end(), [](const LoopReport* a, const LoopReport* b) {
            return a->latency.maxNs > b->latency.maxNs;
        });
        more = format("... and %zu more loops (the worst shown)", shown.size() - (rows - 2));
        shown.resize(rows - 2);
    }
    std::string block;
    // Back to the first line of the previous block, then overwrite it.
    if (inPlace_ && linesShown_ > 0)
        block += format("\033[%zuA", linesShown_);
    for (const LoopReport* r : shown)
        block += (inPlace_ ? "\r\033[K" : "") + liveLine(*r) + '\n';
    if (!more.empty())
        block += "\r\033[K" + more + '\n';
    std::fputs(block.c_str(), out_);
    std::fflush(out_);
    // Recorded so that the next call moves the cursor up by exactly this many lines before
    // overwriting them.
    linesShown_ = shown.size() + (more.empty() ? 0 : 1);
}

}  // namespace pxloop
