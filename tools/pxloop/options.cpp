// options.cpp - GNU-style option parsing for pxloop.
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace pxloop {

namespace {

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerS = 1000000000;
constexpr int64_t kMaxPeriodNs = 3600 * kNsPerS;
constexpr int kMaxLoops = 128; // the library's alarm table

// A bad value, thrown by the value parsers; forOption() names the option.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The finished one-line message.
struct OptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum LongOnly {
    kTriggerRate = 256,
    kGroup,
    kWork,
    kTrace,
    kJson,
    kSvg,
    kMaxLate,
    kHelp,
    kVersion,
    kChaos,
    kSeed,
    kThreads,
};

const option kLongOptions[] = {
    {"loops", required_argument, nullptr, 't'},
    {"period", required_argument, nullptr, 'i'},
    {"priority", required_argument, nullptr, 'p'},
    {"processor", required_argument, nullptr, 'a'},
    {"mode", required_argument, nullptr, 'm'},
    {"duration", required_argument, nullptr, 'D'},
    {"iterations", required_argument, nullptr, 'l'},
    {"source", required_argument, nullptr, 's'},
    {"trigger-rate", required_argument, nullptr, kTriggerRate},
    {"group", no_argument, nullptr, kGroup},
    {"work", required_argument, nullptr, kWork},
    {"trace", no_argument, nullptr, kTrace},
    {"break-on", required_argument, nullptr, 'b'},
    {"histogram", optional_argument, nullptr, 'h'},
    {"json", required_argument, nullptr, kJson},
    {"svg", required_argument, nullptr, kSvg},
    {"max-late", required_argument, nullptr, kMaxLate},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"chaos", no_argument, nullptr, kChaos},
    {"seed", required_argument, nullptr, kSeed},
    {"threads", required_argument, nullptr, kThreads},
    {nullptr, 0, nullptr, 0},
};
constexpr char kShortOptions[] = ":t:i:p:a:m:D:l:s:b:h::q";

const struct {
    const char* name;
    SourceKind kind;
} kSources[] = {
    {"abs-ms", SourceKind::kAbsoluteMs},         {"abs-us", SourceKind::kAbsoluteUs},
    {"resettable-ms", SourceKind::kResettableMs}, {"resettable-us", SourceKind::kResettableUs},
    {"named-ms", SourceKind::kNamedMs},           {"named-us", SourceKind::kNamedUs},
    {"trigger", SourceKind::kTrigger},            {"scan", SourceKind::kScan},
};

// The option as the user knows it, "-i/--period" or "--work".
std::string optionLabel(int id)
{
    for (const option& o : kLongOptions) {
        if (o.name != nullptr && o.val == id)
            return id < 256 ? std::string("-") + static_cast<char>(id) + "/--" + o.name
                            : std::string("--") + o.name;
    }
    return std::string("-") + static_cast<char>(id);
}

template <class Parse>
auto forOption(int id, Parse&& parse) -> decltype(parse())
{
    try {
        return parse();
    } catch (const UsageError& e) {
        throw OptionError(optionLabel(id) + ": " + e.what());
    }
}

int64_t unitNs(const std::string& unit, int64_t defaultUnitNs)
{
    if (unit.empty())
        return defaultUnitNs;
    const struct {
        const char* suffix;
        int64_t ns;
    } units[] = {{"ns", 1},          {"us", kNsPerUs},       {"\xc2\xb5s", kNsPerUs},
                 {"ms", kNsPerMs},   {"s", kNsPerS},         {"m", 60 * kNsPerS},
                 {"h", 3600 * kNsPerS}};
    for (const auto& u : units) {
        if (unit == u.suffix)
            return u.ns;
    }
    return 0;
}

// "500us", "2ms", "1.5s"; a bare number is in defaultUnitNs.
int64_t parseTime(const std::string& text, int64_t defaultUnitNs)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    const int64_t unit = unitNs(end, defaultUnitNs);
    if (end == text.c_str() || errno != 0 || unit == 0 || !std::isfinite(value) || value < 0 ||
        value * static_cast<double>(unit) > 1e17)
        throw UsageError("'" + text + "' is not a time (a number with ns, us, ms, s, m or h)");
    return std::llround(value * static_cast<double>(unit));
}

int64_t parseInteger(const std::string& text, int64_t low, int64_t high)
{
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        throw UsageError("'" + text + "' is not a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high));
    return value;
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// The raw per-loop lists, kept until the loop count and the source are known;
// an empty list was not given and takes its default.
struct PendingLists {
    int loops = 0; // 0: not given
    std::vector<std::string> periods;
    std::vector<std::string> priorities;
    std::vector<std::string> processors;
    double triggerRateHz = 0;
    bool durationGiven = false;
    bool seedGiven = false;
};

SourceKind parseSource(const std::string& text)
{
    for (const auto& s : kSources) {
        if (text == s.name)
            return s.kind;
    }
    throw UsageError("unknown timing source '" + text +
                     "' (abs-ms, abs-us, resettable-ms, resettable-us, named-ms, named-us, "
                     "trigger, scan)");
}

// Applies one option other than --help and --version.
void applyOption(int id, const std::string& value, Options& o, PendingLists& lists)
{
    switch (id) {
    case 't': lists.loops = static_cast<int>(parseInteger(value, 1, kMaxLoops)); break;
    case 'i': lists.periods = splitList(value); break;
    case 'p': lists.priorities = splitList(value); break;
    case 'a': lists.processors = splitList(value); break;
    case 'm': o.mode = static_cast<uint32_t>(parseInteger(value, 1, 4)); break;
    case 'D':
        o.durationNs = parseTime(value, kNsPerS);
        lists.durationGiven = true;
        break;
    case 'l': o.iterations = parseInteger(value, 1, INT64_MAX / 2); break;
    case 's': o.source = parseSource(value); break;
    case kTriggerRate:
        lists.triggerRateHz = static_cast<double>(parseInteger(value, 1, 100000));
        break;
    case kGroup: o.group = true; break;
    case kWork: o.workNs = parseTime(value, kNsPerUs); break;
    case kTrace: o.trace = true; break;
    case 'b': o.breakOnNs = parseTime(value, kNsPerUs); break;
    case 'h':
        o.histogram = true;
        if (!value.empty())
            o.histogramLimitUs = static_cast<int32_t>(parseInteger(value, 1, 1000000));
        break;
    case kJson: o.jsonPath = value; break;
    case kSvg: o.svgPath = value; break;
    case kMaxLate: o.maxLate = parseInteger(value, 0, INT64_MAX); break;
    case 'q': o.quiet = true; break;
    case kChaos: o.chaos = true; break;
    case kSeed: o.seed = static_cast<uint64_t>(parseInteger(value, 0, INT64_MAX)); lists.seedGiven = true; break;
    case kThreads: o.chaosThreads = static_cast<int>(parseInteger(value, 1, 64)); break;
    }
}

// The i-th element of a per-loop list; a short list repeats its last element.
const std::string& pick(const std::vector<std::string>& list, size_t i)
{
    return list[std::min(i, list.size() - 1)];
}

int32_t parseProcessor(const std::string& text)
{
    if (text == "auto")
        return -2;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int64_t processor = parseInteger(text, 0, 1023);
    if (processor >= online)
        throw UsageError("processor " + text + " does not exist (" + std::to_string(online) +
                         " online, numbered from 0)");
    return static_cast<int32_t>(processor);
}

std::string describeTicks(const Options& o, int64_t tickNs)
{
    if (o.source == SourceKind::kTrigger || o.source == SourceKind::kScan)
        return "ticks of " + std::to_string(tickNs) + " ns (the --trigger-rate)";
    return tickNs == kNsPerMs ? "milliseconds" : "microseconds";
}

void checkPeriod(const std::string& text, int64_t periodNs, const Options& o)
{
    const int64_t tickNs = tickLengthNs(o);
    if (periodNs <= 0 || periodNs > kMaxPeriodNs)
        throw UsageError("period '" + text + "' is out of range (1us to 1h)");
    if (periodNs % tickNs != 0)
        throw UsageError("period '" + text + "' is not a whole number of " +
                         describeTicks(o, tickNs) + " for source " + sourceKindName(o.source));
}

void checkListLength(int id, const std::vector<std::string>& list, size_t loops)
{
    if (list.size() > loops)
        throw OptionError(optionLabel(id) + ": " + std::to_string(list.size()) + " values for " +
                         std::to_string(loops) + " loops");
}

// Turns the raw lists into one LoopOptions per loop.
void buildLoops(PendingLists lists, Options& o)
{
    size_t loops = lists.loops;
    if (loops == 0)
        loops = std::max({lists.periods.size(), lists.priorities.size(),
                          lists.processors.size(), size_t{2}});
    checkListLength('i', lists.periods, loops);
    checkListLength('p', lists.priorities, loops);
    checkListLength('a', lists.processors, loops);
    if (lists.periods.empty())
        lists.periods = {"1ms", "500us"};
    if (lists.priorities.empty())
        lists.priorities = {"100", "200"};
    if (lists.processors.empty())
        lists.processors = {"auto"};
    int64_t shortestNs = INT64_MAX;
    for (size_t i = 0; i < loops; ++i)
        shortestNs = std::min(
            shortestNs, forOption('i', [&] { return parseTime(pick(lists.periods, i), kNsPerUs); }));
    if (lists.triggerRateHz > 0)
        o.producerPeriodNs = std::llround(1e9 / lists.triggerRateHz);
    else
        o.producerPeriodNs = std::max<int64_t>(shortestNs, 10 * kNsPerUs);
    o.loops.resize(loops);
    for (size_t i = 0; i < loops; ++i) {
        LoopOptions& loop = o.loops[i];
        loop.periodNs = parseTime(pick(lists.periods, i), kNsPerUs);
        forOption('i', [&] { checkPeriod(pick(lists.periods, i), loop.periodNs, o); });
        loop.priority = static_cast<int32_t>(
            forOption('p', [&] { return parseInteger(pick(lists.priorities, i), 1, 65535); }));
        loop.processor = forOption('a', [&] { return parseProcessor(pick(lists.processors, i)); });
    }
}

std::string unknownOption(char** argv)
{
    if (optopt != 0)
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    return std::string("unknown option '") + argv[optind - 1] + "'";
}

}  // namespace

const char* usageText()
{
    return R"(Usage: pxloop [OPTION]...
Runs timed loops through libpxalarms.so.6 and reports their wake-up latency.

  -t, --loops N          number of loops (default 2, at most 128)
  -i, --period LIST      period per loop: 500us, 2ms, 1s (a bare number is us);
                         default 1ms,500us
  -p, --priority LIST    timed-structure priority per loop, 1..65535 (default 100,200)
  -a, --processor LIST   processor per loop, or auto (default auto)
  -m, --mode N           late-iteration mode 1..4 (default 2):
                         1 run missed periods back to back, keep the schedule
                         2 skip missed periods, keep the phase
                         3 run missed periods, move the phase to now
                         4 drop missed periods, new phase now
  -D, --duration TIME    run time: 10s, 1m, 500ms (a bare number is s; default 10s,
                         none with -l; 0 runs until -l or Ctrl-C)
  -l, --iterations N     stop each loop after N iterations
  -s, --source KIND      timing source: abs-ms, abs-us (default), resettable-ms,
                         resettable-us, named-ms, named-us, trigger, scan
      --trigger-rate HZ  ticks per second of the trigger and scan sources
                         (default: one tick per shortest period)
      --group            start all loops together (one start group)
      --work US          busy time per iteration, to provoke late iterations
      --trace            write the library's trace marker events
  -b, --break-on US      stop all loops when one wakes later than US
  -h, --histogram[=US]   print a latency histogram, 1 us buckets up to US (1000)
      --json FILE        write statistics and histograms as JSON
      --svg FILE         write the histogram plot as SVG
      --max-late N       exit 1 when a loop has more than N late iterations
  -q, --quiet            no live lines, only the summary
      --chaos            qualification: every library function from many threads
                         at once for -D, with invariant checks (exit 1 on a breach)
      --seed N           replay the decisions of a chaos run (default: drawn, printed)
      --threads N        host threads of a chaos run besides its loops (default 4)
      --help             show this help
      --version          show the version

Exit status: 0 ok, 1 more late iterations than --max-late (or a --break-on hit),
2 bad option, 3 the library or the system refused to run the loops.
)";
}

const char* sourceKindName(SourceKind kind)
{
    for (const auto& s : kSources) {
        if (s.kind == kind)
            return s.name;
    }
    return "?";
}

int64_t tickLengthNs(const Options& options)
{
    switch (options.source) {
    case SourceKind::kAbsoluteMs:
    case SourceKind::kResettableMs:
    case SourceKind::kNamedMs: return kNsPerMs;
    case SourceKind::kTrigger:
    case SourceKind::kScan: return options.producerPeriodNs;
    default: return kNsPerUs;
    }
}

ParseResult parseOptions(int argc, char** argv)
{
    ParseResult result;
    PendingLists lists;
    optind = 0; // full re-initialisation, so the parser can run more than once
    opterr = 0;
    int id = 0;
    try {
        while ((id = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
            if (id == '?')
                throw UsageError(unknownOption(argv));
            if (id == ':')
                throw UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
            if (id == kHelp || id == kVersion) {
                result.action = id == kHelp ? ParseResult::Action::kHelp
                                            : ParseResult::Action::kVersion;
                return result;
            }
            const std::string value = optarg != nullptr ? optarg : "";
            forOption(id, [&] { applyOption(id, value, result.options, lists); });
        }
        if (optind < argc)
            throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
        // An iteration count alone is run to the end.
        if (result.options.iterations > 0 && !lists.durationGiven)
            result.options.durationNs = 0;
        buildLoops(lists, result.options);
        if (result.options.chaos && !lists.seedGiven)
            result.options.seed = std::random_device{}();
    } catch (const std::runtime_error& e) {
        result.action = ParseResult::Action::kUsageError;
        result.error = e.what();
    }
    return result;
}

}  // namespace pxloop
