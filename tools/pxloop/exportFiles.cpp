// exportFiles.cpp - JSON statistics and the SVG histogram plot.
#include "exportFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pxloop {

namespace {

// Canvas size and margins in pixels. The plot area is what remains, 860-70-180 = 610 wide and
// 480-40-50 = 390 high, and the wide right margin holds the legend.
constexpr double kWidth = 860, kHeight = 480;
constexpr double kLeft = 70, kRight = 180, kTop = 40, kBottom = 50;
// Series colours are chosen by loop index modulo their count, so a ninth loop reuses the first
// colour.
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                "#9467bd", "#8c564b", "#e377c2", "#17becf"};

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    // Trailing zeros say nothing; "12.000" reads better as "12".
    std::string s = text;
    // Because %.3f always prints a point, trimming zeros stops at it: "100.000" becomes "100." and
    // then "100", so integer digits are never lost, and "0.000" ends as "0".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// The buckets up to the last one with a count.
size_t usedBuckets(const LatencySnapshot& s)
{
    // Counts back over trailing empty buckets; the result is 0 when every bucket is empty.
    size_t used = s.buckets.size();
    while (used > 0 && s.buckets[used - 1] == 0)
        --used;
    return used;
}

// A real value always with a decimal point, so every reader takes it as
// one type; "null" when not known.
std::string real(double value)
{
    // Unlike number(), nothing is trimmed: 12 stays "12.000".
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// A negative time means unknown and gives null; otherwise ns become us, e.g. 1500 gives "1.500".
std::string usOrNull(int64_t ns)
{
    return ns < 0 ? "null" : real(static_cast<double>(ns) / 1e3);
}

// Knownness is passed separately because callers use different tests: cpu >= 0, fifoPriority > 0,
// or the dmaLatencyHeld flag.
std::string intOrNull(int64_t value, bool known)
{
    return known ? std::to_string(value) : "null";
}

std::string stringOrNull(const std::string& text)
{
    return text.empty() ? "null" : jsonString(text);
}

// Emits bare fields without braces, so wakeJson and whyLateJson can splice them into their own
// objects.
std::string whyJson(const Attribution& why)
{
    return "\"run_delay_us\": " + usOrNull(why.runDelayNs) +
           ", \"involuntary_switches\": " + std::to_string(why.involuntarySwitches) +
           ", \"minor_faults\": " + std::to_string(why.minorFaults) +
           ", \"major_faults\": " + std::to_string(why.majorFaults) +
           ", \"migrations\": " + std::to_string(why.migrations);
}

std::string wakeJson(const WakeRecord& w)
{
    return "{\"iteration\": " + std::to_string(w.iteration) +
           ", \"latency_us\": " + real(static_cast<double>(w.latencyNs) / 1e3) +
           ", \"late\": " + (w.late ? "true" : "false") + ", \"cpu\": " + intOrNull(w.cpu, w.cpu >= 0) +
           ", " + whyJson(w.why) + "}";
}

// With no late log the field is null. Otherwise it gives the totals over late wake-ups, the worst
// record, the listed late iterations and how many were not kept.
std::string whyLateJson(const LateLog* log)
{
    if (log == nullptr)
        return "null";
    std::string listed;
    for (const WakeRecord& w : log->firstLate())
        listed += (listed.empty() ? "\n       " : ",\n       ") + wakeJson(w);
    return "{\"late\": {\"count\": " + std::to_string(log->lateCount()) + ", " +
           whyJson(log->lateTotal()) +
           ", \"max_run_delay_us\": " + usOrNull(log->lateMaxRunDelayNs()) +
           "},\n      \"worst\": " + (log->hasWorst() ? wakeJson(log->worst()) : "null") +
           ",\n      \"late_iterations\": [" + listed + "], \"late_not_listed\": " +
           std::to_string(log->lateNotKept()) + "}";
}

// With no iterations all four values are null rather than zeros that would read as measured. p99
// comes from p99Us, already in microseconds.
std::string latencyJson(const LatencySnapshot& s)
{
    if (s.iterations == 0)
        return "{\"min\": null, \"avg\": null, \"p99\": null, \"max\": null}";
    return "{\"min\": " + real(static_cast<double>(s.minNs) / 1e3) + ", \"avg\": " +
           real(s.avgNs / 1e3) + ", \"p99\": " + real(s.p99Us()) +
           ", \"max\": " + real(static_cast<double>(s.maxNs) / 1e3) + "}";
}

std::string loopJson(const LoopReport& r)
{
    const LatencySnapshot& s = r.latency;
    std::string counts;
    // Counts stop at the last non-empty bucket, each bucket one microsecond wide. Wake-ups past
    // the histogram are reported apart as "over".
    for (size_t k = 0; k < usedBuckets(s); ++k)
        counts += (k == 0 ? "" : ", ") + std::to_string(s.buckets[k]);
    std::string json =
        "    {\"name\": " + jsonString(r.name) +
        ", \"period_us\": " + real(static_cast<double>(r.loop.periodNs) / 1e3) +
        ", \"priority\": " + std::to_string(r.loop.priority) +
        ", \"fifo_priority\": " + intOrNull(r.fifoPriority, r.fifoPriority > 0) +
        ", \"processor\": " + intOrNull(r.loop.processor, r.loop.processor >= 0) +
        ", \"cpu\": " + intOrNull(r.cpu, r.cpu >= 0) +
        ",\n     \"iterations\": " + std::to_string(s.iterations) +
        ", \"late\": " + std::to_string(s.late) + ",\n     \"latency_us\": " + latencyJson(s) +
        ",\n     \"why_late\": " + whyLateJson(r.lateLog) +
        ",\n     \"histogram\": {\"bucket_us\": 1, \"counts\": [" + counts +
        "], \"over\": " + std::to_string(s.over) + "}";
    // The error object appears only for a nonzero failureCode.
    json += ",\n     \"error\": " +
            (r.failureCode != 0 ? "{\"code\": " + std::to_string(r.failureCode) +
                                      ", \"text\": " + jsonString(r.failure) + "}"
                                : std::string("null"));
    return json + "}";
}

std::string breakJson(const RunInfo& run, const std::vector<LoopReport>& reports)
{
    // Describes the loop at run.breakLoop. A negative or out-of-range index gives null, and the
    // wake record is added only when that loop's late log exists and reports that it broke.
    if (run.breakLoop < 0 || static_cast<size_t>(run.breakLoop) >= reports.size())
        return "null";
    const LoopReport& r = reports[static_cast<size_t>(run.breakLoop)];
    const std::string wake =
        r.lateLog != nullptr && r.lateLog->broke() ? wakeJson(r.lateLog->breaking()) : "null";
    return "{\"loop\": " + jsonString(r.name) +
           ", \"limit_us\": " + real(static_cast<double>(run.options->breakOnNs) / 1e3) +
           ", \"wake\": " + wake + "}";
}

// A round step (1, 2 or 5 times a power of ten) giving about `marks` marks.
double niceStep(double range, int marks)
{
    // For example, range 37 with 10 marks gives raw 3.7 and decade 1; 1 and 2 fall short and 5 is
    // returned. Range must be positive for log10, which axesFor ensures by keeping xMaxUs at least
    // 1.
    const double raw = range / marks;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * decade >= raw)
            return m * decade;
    }
    return 10 * decade;
}

// The y axis starts half a decade below a count of 1, so single counts
// stand clear of the axis line.
constexpr double kFloorDecade = -0.5;

// Maps microseconds linearly and counts logarithmically to pixels. The x axis runs from 0 us at 70
// px to xMaxUs at 680 px. On the y axis, with decades 3 a count of 1 lies 0.5/3.5 of 390 px, about
// 55.7 px, above the baseline, at y≈374.3.
struct Axes {
    double xMaxUs;
    double decades; // y spans 10^kFloorDecade .. 10^decades
    double x(double us) const { return kLeft + us / xMaxUs * (kWidth - kLeft - kRight); }
    // The count must be positive; svgSeries keeps zero buckets away from here.
    double y(double count) const
    {
        return kHeight - kBottom -
               (std::log10(count) - kFloorDecade) / (decades - kFloorDecade) *
                   (kHeight - kTop - kBottom);
    }
};

// Both loops start at 1, so the plot is never empty in either direction. decades is
// ceil(log10(highest+1)): 999 gives 3 and 1000 gives 4, so a count that is an exact power of ten
// stays below the top grid line.
Axes axesFor(const std::vector<LoopReport>& reports)
{
    size_t used = 1;
    uint64_t highest = 1;
    for (const LoopReport& r : reports) {
        used = std::max(used, usedBuckets(r.latency));
        for (uint64_t c : r.latency.buckets)
            highest = std::max(highest, c);
    }
    return Axes{static_cast<double>(used), std::max(1.0, std::ceil(std::log10(highest + 1.0)))};
}

// Escapes the characters that would break SVG text or attribute values; loop names pass through
// here before entering the legend.
std::string xmlText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string svgAxes(const Axes& a)
{
    // Draws vertical grid lines at round steps labelled in us, horizontal lines at each power of
    // ten labelled with the count, then both axis titles.
    const double bottom = kHeight - kBottom, right = kWidth - kRight;
    std::string svg = "<g stroke=\"#ccc\" font-size=\"11\" fill=\"#333\">\n";
    const double step = niceStep(a.xMaxUs, 10);
    // The 1e-9 slack keeps rounding in the repeated additions from dropping the mark at xMaxUs
    // itself.
    for (double us = 0; us <= a.xMaxUs + 1e-9; us += step)
        svg += "<line x1=\"" + number(a.x(us)) + "\" y1=\"" + number(kTop) + "\" x2=\"" +
               number(a.x(us)) + "\" y2=\"" + number(bottom) + "\"/><text stroke=\"none\" x=\"" +
               number(a.x(us)) + "\" y=\"" + number(bottom + 15) +
               "\" text-anchor=\"middle\">" + number(us) + "</text>\n";
    // Lines start at a count of 1 (d = 0); the half decade below it has no line.
    for (int d = 0; d <= static_cast<int>(a.decades); ++d) {
        const double y = a.y(std::pow(10.0, d));
        svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(y) + "\" x2=\"" +
               number(right) + "\" y2=\"" + number(y) + "\"/><text stroke=\"none\" x=\"" +
               number(kLeft - 6) + "\" y=\"" + number(y + 4) + "\" text-anchor=\"end\">" +
               number(std::pow(10.0, d)) + "</text>\n";
    }
    svg += "</g>\n<text x=\"" + number((kLeft + right) / 2) + "\" y=\"" + number(kHeight - 12) +
           "\" text-anchor=\"middle\" font-size=\"13\">wake-up latency (us)</text>\n"
           "<text transform=\"translate(18 " + number((kTop + bottom) / 2) +
           ") rotate(-90)\" text-anchor=\"middle\" font-size=\"13\">iterations (log scale)</text>\n";
    return svg;
}

// Steps over every bucket up to the last with a count; an empty bucket
// sits on the baseline, since zero has no place on a log scale.
std::string svgSeries(const Axes& a, const LatencySnapshot& s, const char* colour)
{
    // Bucket k is drawn as a flat step from k to k+1 us at its count's height, and the step ends
    // join into one path. A loop with no counts gives a path with empty data.
    std::string d;
    const double baseline = kHeight - kBottom;
    for (size_t k = 0; k < usedBuckets(s); ++k) {
        const std::string y =
            number(s.buckets[k] == 0 ? baseline : a.y(static_cast<double>(s.buckets[k])));
        d += (k == 0 ? "M" : " L") + number(a.x(static_cast<double>(k))) + " " + y + " L" +
             number(a.x(static_cast<double>(k + 1))) + " " + y;
    }
    return "<path fill=\"none\" stroke-width=\"1.5\" stroke=\"" + std::string(colour) +
           "\" d=\"" + d + "\"/>\n";
}

// Dashed marks at the loop's p99 and maximum, labelled at the top; a value
// past the plotted range is marked at its right edge.
std::string svgMarks(const Axes& a, size_t i, const LatencySnapshot& s, const char* colour)
{
    // Each loop gets two label rows of 12 px, p99 above max; the 'm' test picks the max row. For
    // loop 1, the max label sits at 40+12+12*3 = 88.
    if (s.iterations == 0)
        return "";
    std::string svg;
    const struct {
        const char* label;
        double us;
    } marks[] = {{"p99", s.p99Us()}, {"max", static_cast<double>(s.maxNs) / 1e3}};
    for (const auto& m : marks) {
        // A value past xMaxUs is clamped to the right edge of the plot.
        const double x = a.x(std::min(m.us, a.xMaxUs));
        const double labelY = kTop + 12 + 12 * static_cast<double>(2 * i + (m.label[0] == 'm'));
        svg += "<line class=\"" + std::string(m.label) + "\" x1=\"" + number(x) + "\" y1=\"" +
               number(kTop) + "\" x2=\"" + number(x) + "\" y2=\"" + number(kHeight - kBottom) +
               "\" stroke=\"" + colour + "\" stroke-dasharray=\"4 3\"/><text x=\"" +
               number(x + 3) + "\" y=\"" + number(labelY) + "\" font-size=\"10\" fill=\"" +
               colour + "\">" + m.label + " " + number(std::floor(m.us)) + "</text>\n";
    }
    return svg;
}

std::string svgLegendEntry(size_t i, const LoopReport& r)
{
    // Legend entries are stacked 34 px apart in the right margin. Max is shown in us to one
    // decimal: 12,345 ns / 100 = 123.45, rounded to 123, then / 10 gives 12.3.
    const double x = kWidth - kRight + 15, y = kTop + 10 + 34 * static_cast<double>(i);
    const char* colour = kColours[i % (sizeof kColours / sizeof kColours[0])];
    return "<rect x=\"" + number(x) + "\" y=\"" + number(y - 9) +
           "\" width=\"14\" height=\"10\" fill=\"" + colour + "\"/><text x=\"" + number(x + 20) +
           "\" y=\"" + number(y) + "\" font-size=\"12\">" + xmlText(r.name) + " (" +
           formatPeriod(r.loop.periodNs) + ")</text><text x=\"" + number(x + 20) + "\" y=\"" +
           number(y + 14) + "\" font-size=\"10\" fill=\"#555\">max " +
           number(std::round(r.latency.maxNs / 1e2) / 10) + " us, over " + std::to_string(r.latency.over) +
           "</text>\n";
}

}  // namespace

std::string statisticsJson(const RunInfo& run, const std::vector<LoopReport>& reports)
{
    // run.options is dereferenced without a check and must point at the run's options.
    const Options& o = *run.options;
    std::string json =
        "{\n  \"tool\": \"pxloop\",\n  \"source\": " + jsonString(sourceKindName(o.source)) +
        ",\n  \"mode\": " + std::to_string(o.mode) + ",\n  \"elapsed_s\": " + real(run.elapsedS) +
        ",\n  \"interrupted\": " + (run.interrupted ? "true" : "false") +
        ",\n  \"ending\": " + jsonString(run.ending) +
        ",\n  \"exit_status\": " + std::to_string(run.exitStatus) +
        ",\n  \"exit_reason\": " + stringOrNull(run.exitReason) +
        ",\n  \"measurement\": {\"memory_locked\": " + (run.memoryLocked ? "true" : "false") +
        ", \"memory_lock_error\": " + stringOrNull(run.memoryLockError) +
        ", \"dma_latency_us\": " + intOrNull(run.dmaLatencyUs, run.dmaLatencyHeld) +
        ", \"dma_latency_error\": " + stringOrNull(run.dmaLatencyError) + "}" +
        ",\n  \"break_on\": " + breakJson(run, reports) + ",\n  \"loops\": [\n";
    // Every loop object but the last is followed by a comma.
    for (size_t i = 0; i < reports.size(); ++i)
        json += loopJson(reports[i]) + (i + 1 < reports.size() ? ",\n" : "\n");
    return json + "  ]\n}\n";
}

std::string histogramSvg(const RunInfo& run, const std::vector<LoopReport>& reports)
{
    // All loops share one set of axes so their curves compare directly. Each loop's series, marks
    // and legend entry are drawn in turn, so later loops paint over earlier ones.
    const Axes axes = axesFor(reports);
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) +
                      "\" height=\"" + number(kHeight) + "\" viewBox=\"0 0 " + number(kWidth) +
                      " " + number(kHeight) + "\" font-family=\"sans-serif\">\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
                      "<text x=\"" + number(kLeft) + "\" y=\"24\" font-size=\"15\">pxloop wake-up "
                      "latency, source " + sourceKindName(run.options->source) + ", " +
                      number(run.elapsedS) + " s</text>\n" + svgAxes(axes);
    for (size_t i = 0; i < reports.size(); ++i) {
        const char* colour = kColours[i % (sizeof kColours / sizeof kColours[0])];
        svg += svgSeries(axes, reports[i].latency, colour);
        svg += svgMarks(axes, i, reports[i].latency, colour);
        svg += svgLegendEntry(i, reports[i]);
    }
    return svg + "</svg>\n";
}

bool writeFile(const std::string& path, const std::string& text, std::string& message)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    bool ok = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // errno is captured before fclose can overwrite it. The close result still counts, since
    // buffered data may fail to write only then. When fopen fails, the message carries fopen's
    // errno.
    const int savedErrno = errno;
    if (file != nullptr)
        ok = std::fclose(file) == 0 && ok;
    if (!ok)
        message = "cannot write '" + path + "': " + std::strerror(savedErrno);
    return ok;
}

}  // namespace pxloop
