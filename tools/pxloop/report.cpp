// report.cpp - text output of pxloop.
#include "report.h"

#include <unistd.h>

#include <cmath>
#include <cstdarg>

namespace pxloop {

namespace {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...)
{
    char line[256];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(line, sizeof line, pattern, args);
    va_end(args);
    return line;
}

long long us(int64_t ns)
{
    return static_cast<long long>(std::floor(static_cast<double>(ns) / 1000.0));
}

std::string processorText(int32_t processor)
{
    return processor == -2 ? "auto" : std::to_string(processor);
}

uint64_t countOf(const LatencySnapshot& s)
{
    uint64_t total = s.over;
    for (uint64_t c : s.buckets)
        total += c;
    return total;
}

}  // namespace

std::string formatPeriod(int64_t periodNs)
{
    if (periodNs % 1000000 == 0)
        return std::to_string(periodNs / 1000000) + "ms";
    return std::to_string(periodNs / 1000) + "us";
}

std::string liveLine(const LoopReport& r)
{
    const LatencySnapshot& s = r.latency;
    return format("%-10s P:%5d I:%8s C:%9lld Late:%6lld Min:%6lld Avg:%6.0f P99:%6.0f Max:%6lld",
                  r.name.c_str(), r.loop.priority, formatPeriod(r.loop.periodNs).c_str(),
                  static_cast<long long>(s.iterations), static_cast<long long>(s.late),
                  us(s.minNs), s.avgNs / 1000.0, s.p99Us(), us(s.maxNs));
}

std::string summaryTable(const std::vector<LoopReport>& reports)
{
    std::string text = format("%-10s %8s %5s %9s %10s %6s %7s %7s %7s %7s\n", "Loop", "Period",
                              "Prio", "Processor", "Iterations", "Late", "Min us", "Avg us",
                              "P99 us", "Max us");
    for (const LoopReport& r : reports) {
        const LatencySnapshot& s = r.latency;
        text += format("%-10s %8s %5d %9s %10lld %6lld %7lld %7.1f %7.0f %7lld\n", r.name.c_str(),
                       formatPeriod(r.loop.periodNs).c_str(), r.loop.priority,
                       processorText(r.loop.processor).c_str(),
                       static_cast<long long>(s.iterations), static_cast<long long>(s.late),
                       us(s.minNs), s.avgNs / 1000.0, s.p99Us(), us(s.maxNs));
    }
    return text;
}

std::string histogramText(const std::vector<LoopReport>& reports)
{
    std::string text = "# Time unit is microseconds (us)\nIndex ";
    for (const LoopReport& r : reports)
        text += format("%11s", r.name.c_str());
    text += '\n';
    const size_t buckets = reports.empty() ? 0 : reports.front().latency.buckets.size();
    for (size_t k = 0; k < buckets; ++k) {
        std::string row = format("%-6zu", k);
        bool any = false;
        for (const LoopReport& r : reports) {
            any = any || r.latency.buckets[k] != 0;
            row += format("%11llu", static_cast<unsigned long long>(r.latency.buckets[k]));
        }
        if (any)
            text += row + '\n';
    }
    const struct {
        const char* label;
        double (*value)(const LatencySnapshot&);
    } rows[] = {
        {"over:", [](const LatencySnapshot& s) { return static_cast<double>(s.over); }},
        {"count:", [](const LatencySnapshot& s) { return static_cast<double>(countOf(s)); }},
        {"min:", [](const LatencySnapshot& s) { return static_cast<double>(us(s.minNs)); }},
        {"avg:", [](const LatencySnapshot& s) { return std::floor(s.avgNs / 1000.0); }},
        {"max:", [](const LatencySnapshot& s) { return static_cast<double>(us(s.maxNs)); }},
    };
    for (const auto& row : rows) {
        text += format("%-6s", row.label);
        for (const LoopReport& r : reports)
            text += format("%11.0f", row.value(r.latency));
        text += '\n';
    }
    return text;
}

LiveDisplay::LiveDisplay(std::FILE* out) : out_(out), inPlace_(isatty(fileno(out)) != 0) {}

void LiveDisplay::show(const std::vector<LoopReport>& reports)
{
    std::string block;
    // Back to the first line of the previous block, then overwrite it.
    if (inPlace_ && linesShown_ > 0)
        block += format("\033[%zuA", linesShown_);
    for (const LoopReport& r : reports)
        block += (inPlace_ ? "\r\033[K" : "") + liveLine(r) + '\n';
    std::fputs(block.c_str(), out_);
    std::fflush(out_);
    linesShown_ = reports.size();
}

}  // namespace pxloop
