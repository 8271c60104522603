// options.cpp - GNU-style option parsing for pxloop.
#include "options.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <stdexcept>

namespace pxloop {

namespace {

// Unit sizes in nanoseconds, shared by the time parser and the unit table in unitNs(); an hour is
// the longest period checkPeriod() accepts, matching its "1us to 1h" message.
constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerS = 1000000000;
constexpr int64_t kMaxPeriodNs = 3600 * kNsPerS;

// A bad value, thrown by the value parsers; forOption() names the option.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The finished one-line message.
struct OptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ids of options that have no short letter. They start at 256 so they can never equal a short
// option character, and optionLabel() relies on that split (below 256 means a letter). Refused
// cyclictest options without a letter take kUnhonoured plus their table index, which stays clear
// of the values above it.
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
    kHistfile,
    kNoMlock,
    kNoDmaLatency,
    kLatency,
    kTracemark,
    kChaos,
    kSeed,
    kThreads,
    kUnhonoured = 512, // + index into kUnhonouredOptions
};

// Several names share one value and act as aliases. optionLabel() names an option by the first
// entry with its value, so the first alias listed is the one shown in messages, e.g. "-i/--period"
// rather than "--interval".
const option kLongOptions[] = {
    {"loops", optional_argument, nullptr, 't'},
    {"threads", optional_argument, nullptr, 't'},
    {"period", required_argument, nullptr, 'i'},
    {"interval", required_argument, nullptr, 'i'},
    {"priority", required_argument, nullptr, 'p'},
    {"processor", optional_argument, nullptr, 'a'},
    {"affinity", optional_argument, nullptr, 'a'},
    {"smp", no_argument, nullptr, 'S'},
    {"mode", required_argument, nullptr, 'L'},
    {"duration", required_argument, nullptr, 'D'},
    {"iterations", required_argument, nullptr, 'l'},
    {"source", required_argument, nullptr, 's'},
    {"trigger-rate", required_argument, nullptr, kTriggerRate},
    {"group", no_argument, nullptr, kGroup},
    {"work", required_argument, nullptr, kWork},
    {"trace", no_argument, nullptr, kTrace},
    {"break-on", required_argument, nullptr, 'b'},
    {"breaktrace", required_argument, nullptr, 'b'},
    {"tracemark", no_argument, nullptr, kTracemark},
    {"histogram", required_argument, nullptr, 'h'},
    {"histofall", required_argument, nullptr, 'H'},
    {"histfile", required_argument, nullptr, kHistfile},
    {"json", required_argument, nullptr, kJson},
    {"svg", required_argument, nullptr, kSvg},
    {"max-late", required_argument, nullptr, kMaxLate},
    {"quiet", no_argument, nullptr, 'q'},
    {"mlockall", no_argument, nullptr, 'm'},
    {"no-mlock", no_argument, nullptr, kNoMlock},
    {"no-dma-latency", no_argument, nullptr, kNoDmaLatency},
    {"laptop", no_argument, nullptr, kNoDmaLatency},
    {"default-system", no_argument, nullptr, kNoDmaLatency},
    {"latency", required_argument, nullptr, kLatency},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {"chaos", no_argument, nullptr, kChaos},
    {"seed", required_argument, nullptr, kSeed},
    {"threads", required_argument, nullptr, kThreads},
};
// The leading ':' makes getopt_long return ':' rather than '?' for a missing value, so
// parseOptions() can tell the two errors apart. "::" after t and a marks their optional values.
// The trailing argumentless letters are cyclictest's, accepted here only so that applyOption() can
// refuse them with a reason.
constexpr char kShortOptions[] = ":t::i:p:a::SL:D:l:s:b:h:H:qmAcdFMNorRuvx";

// cyclictest's options that pxloop cannot honour, each with the reason.
const struct {
    // Long name under which getopt_long recognises the refused option.
    const char* name;
    char letter; // 0: long only
    // Text shown after "not available in pxloop: " when the option is used.
    const char* reason;
} kUnhonouredOptions[] = {
    {"aligned", 'A', "loops start together with --group; their phases are the library's"},
    {"clock", 'c', "the library's clocks sleep on CLOCK_REALTIME; there is no choice"},
    {"distance", 'd', "give each loop its period with -i LIST"},
    {"fifo", 'F', "statistics go to --json FILE"},
    {"refresh_on_max", 'M', "the live lines are redrawn in place at 4 Hz"},
    {"nsecs", 'N', "latencies are shown in microseconds; --json keeps three decimals"},
    {"oscope", 'o', "there is no oscilloscope output; use --json or --histfile"},
    {"relative", 'r', "the library sleeps to absolute times only"},
    {"resolution", 'R', "the library has no clock-resolution check"},
    {"unbuffered", 'u', "the live lines are flushed as they are drawn"},
    {"verbose", 'v', "per-iteration values are not printed; use -h or --json"},
    {"posix_timers", 'x', "the library sleeps with clock_nanosleep, not POSIX timers"},
    {"system", 0, "-s chooses the timing source; the library's sleeps are its own"},
    {"policy", 0, "the library runs timed loops under SCHED_FIFO"},
    {"priospread", 0, "the library maps timed-structure priorities; give -p LIST"},
    {"secaligned", 0, "loops start at once; their phases are the library's"},
    {"spike", 0, "late iterations are listed in --json"},
    {"spike-nodes", 0, "late iterations are listed in --json"},
    {"smi", 0, "pxloop does not read SMI counters"},
    {"mainaffinity", 0, "loop threads take their processors from -a only"},
    {"dbg_cyclictest", 0, "pxloop has no debugging output"},
};
// Number of refused options; kUnhonoured + index must stay unique for each of them.
constexpr size_t kUnhonouredCount = sizeof kUnhonouredOptions / sizeof kUnhonouredOptions[0];

// The long options getopt sees: pxloop's own, then cyclictest's that are
// refused with a reason, then the terminator.
const std::vector<option>& allLongOptions()
{
    // Built once, on the first call. Refused options take optional_argument so that both "--clock"
    // and "--clock=1" are matched and refused with their reason, rather than reported as unknown
    // or as lacking a value. A refused option that has a letter shares that letter's id, so "-c"
    // and "--clock" end in the same refusal.
    static const std::vector<option> all = [] {
        std::vector<option> v(std::begin(kLongOptions), std::end(kLongOptions));
        for (size_t k = 0; k < kUnhonouredCount; ++k) {
            const auto& u = kUnhonouredOptions[k];
            v.push_back({u.name, optional_argument, nullptr,
                         u.letter != 0 ? u.letter : kUnhonoured + static_cast<int>(k)});
        }
        // getopt_long stops scanning the table at this all-null entry, so it must stay last.
        v.push_back({nullptr, 0, nullptr, 0});
        return v;
    }();
    return all;
}

// The cyclictest option behind `id`, or null.
const char* unhonouredReason(int id)
{
    // Computes each id with the same formula as allLongOptions(); the two must change together, or
    // refused options fall through to applyOption()'s switch unnoticed.
    for (size_t k = 0; k < kUnhonouredCount; ++k) {
        const auto& u = kUnhonouredOptions[k];
        if (id == (u.letter != 0 ? u.letter : kUnhonoured + static_cast<int>(k)))
            return u.reason;
    }
    return nullptr;
}

// The names -s accepts and sourceKindName() prints; both search this table in order.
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
    // Searches the full table, refused options included, so "-c" is labelled "-c/--clock". Ids
    // from 256 up have no letter and get only their long name, e.g. "--work". A letter with no
    // long entry falls through to the bare "-x" form below.
    for (const option& o : allLongOptions()) {
        if (o.name != nullptr && o.val == id)
            return id < 256 ? std::string("-") + static_cast<char>(id) + "/--" + o.name
                            : std::string("--") + o.name;
    }
    return std::string("-") + static_cast<char>(id);
}

// Runs one parse step and prefixes any UsageError with the option's label, e.g. "-i/--period: '3x'
// is not a time ...". An OptionError is already complete, so it passes through unchanged and a
// message is never prefixed twice. The return type follows the lambda, so the same wrapper serves
// both value parsers and void checks.
template <class Parse>
auto forOption(int id, Parse&& parse) -> decltype(parse())
{
    try {
        return parse();
    } catch (const UsageError& e) {
        throw OptionError(optionLabel(id) + ": " + e.what());
    }
}

// Needs an exact suffix match: an empty suffix takes the caller's default unit, and an unknown one
// returns 0, which parseTime() treats as an error. "m" is minutes; milliseconds are "ms".
int64_t unitNs(const std::string& unit, int64_t defaultUnitNs)
{
    if (unit.empty())
        return defaultUnitNs;
    const struct {
        const char* suffix;
        int64_t ns;
    } units[] = {{"ns", 1},          {"us", kNsPerUs},       {"\xc2\xb5s", kNsPerUs},
                 {"ms", kNsPerMs},   {"s", kNsPerS},         {"m", 60 * kNsPerS},
                 {"h", 3600 * kNsPerS}, {"d", 86400 * kNsPerS}};
    for (const auto& u : units) {
        if (unit == u.suffix)
            return u.ns;
    }
    return 0;
}

// "500us", "2ms", "1.5s"; a bare number is in defaultUnitNs.
int64_t parseTime(const std::string& text, int64_t defaultUnitNs)
{
    // strtod takes the longest leading number, decimals and exponents included, and the rest of
    // the text must be a unit. Example: "1.5s" gives 1.5 × 1e9 = 1500000000 ns, and "500" with a
    // default of microseconds gives 500000 ns. The 1e17 ns cap keeps the llround result well
    // inside int64_t. The isfinite test rejects "inf" and "nan", which strtod also accepts.
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    const int64_t unit = unitNs(end, defaultUnitNs);
    if (end == text.c_str() || errno != 0 || unit == 0 || !std::isfinite(value) || value < 0 ||
        value * static_cast<double>(unit) > 1e17)
        throw UsageError("'" + text + "' is not a time (a number with ns, us, ms, s, m, h or d)");
    return std::llround(value * static_cast<double>(unit));
}

// Base 10 only, and the whole text must be consumed. The empty check is needed because strtoll on
// "" returns 0 with *end already '\0', which would otherwise pass as zero. errno catches values
// outside long long before the range test.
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

// Always returns at least one item. "" gives {""}, "1ms,,2ms" gives an empty middle item, and a
// trailing comma gives a trailing empty item. Empty items are refused later by whichever parser
// reads them.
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
    // A count from -t or -S; 0 lets buildLoops() derive it from the longest list.
    int loops = 0; // 0: not given
    std::vector<std::string> periods;
    std::vector<std::string> priorities;
    std::vector<std::string> processors; // ranges expanded
    // Zero when --trigger-rate is absent, in which case buildLoops() derives the producer period
    // from the shortest loop period.
    double triggerRateHz = 0;
    // Tells parseOptions() whether an -l run should keep its duration or drop it.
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

// sysconf returns -1 on failure; the max keeps the count at no less than one.
int onlineProcessors()
{
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

// "0-1,3,auto" as one entry per loop slot; ranges are expanded in order.
std::vector<std::string> expandProcessorList(const std::string& text)
{
    std::vector<std::string> entries;
    for (const std::string& item : splitList(text)) {
        const size_t dash = item.find('-');
        if (item == "auto" || dash == std::string::npos || dash == 0) {
            entries.push_back(item);
            continue;
        }
        const int64_t first = parseInteger(item.substr(0, dash), 0, 1023);
        const int64_t last = parseInteger(item.substr(dash + 1), 0, 1023);
        if (last < first)
            throw UsageError("range '" + item + "' runs backwards");
        for (int64_t cpu = first; cpu <= last; ++cpu)
            entries.push_back(std::to_string(cpu));
    }
    return entries;
}

// Every online processor in order, for -a without a list and -S.
std::vector<std::string> everyProcessor()
{
    std::vector<std::string> all;
    for (int cpu = 0; cpu < onlineProcessors(); ++cpu)
        all.push_back(std::to_string(cpu));
    return all;
}

// One loop per online processor, refused when the library could not seat that many loops.
int loopsPerProcessor()
{
    if (onlineProcessors() > kMaxLoops)
        throw UsageError(std::to_string(onlineProcessors()) + " processors, more than " +
                         std::to_string(kMaxLoops) + " loops; give -t N");
    return onlineProcessors();
}

// A file the run will write: refused now rather than after the run.  An
// existing file is opened without being truncated and takes an empty write
// (which a /proc file refuses); a new one is created and removed again.
void checkOutputPath(const std::string& path)
{
    if (path.empty())
        throw UsageError("needs a file name");
    // The open without O_CREAT or O_TRUNC leaves an existing file's contents alone. The create
    // uses O_EXCL, so it fails rather than taking over a file that appeared after the first open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool created = fd < 0 && errno == ENOENT;
    if (created)
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool writable = fd >= 0 && ::write(fd, "", 0) == 0;
    // Saved before close() and unlink(), which may overwrite errno ahead of the message built
    // below.
    const int savedErrno = errno;
    if (fd >= 0)
        ::close(fd);
    if (created && fd >= 0)
        ::unlink(path.c_str());
    if (!writable)
        throw UsageError("cannot write '" + path + "': " + std::strerror(savedErrno));
}

// Applies one option other than --help and --version.
void applyOption(int id, const std::string& value, Options& o, PendingLists& lists)
{
    // Checked before the switch, because the refused letters have no case of their own. Options
    // apply in order and a later one overrides an earlier one: the last -i list wins, and -t after
    // -S replaces -S's loop count.
    if (const char* reason = unhonouredReason(id))
        throw UsageError(std::string("not available in pxloop: ") + reason);
    switch (id) {
    case 't':
        // A bare -t, with no value glued or following, means one loop per online processor.
        lists.loops = value.empty() ? loopsPerProcessor()
                                    : static_cast<int>(parseInteger(value, 1, kMaxLoops));
        break;
    case 'i': lists.periods = splitList(value); break;
    case 'p': lists.priorities = splitList(value); break;
    case 'a': lists.processors = value.empty() ? everyProcessor() : expandProcessorList(value); break;
    case 'S':
        lists.loops = loopsPerProcessor();
        lists.processors = everyProcessor();
        break;
    case 'L': o.mode = static_cast<uint32_t>(parseInteger(value, 1, 4)); break;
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
    case kWork:
        o.workNs = parseTime(value, kNsPerUs);
        if (o.workNs > kMaxWorkNs)
            throw UsageError("'" + value + "' is more than 10s of busy time per iteration");
        break;
    case kTrace: o.trace = true; break;
    case 'b': o.breakOnNs = parseTime(value, kNsPerUs); break;
    case kTracemark: break; // -b always leaves its line in trace_marker
    case 'h':
    case 'H':
        o.histogram = true;
        // Once any -H appears the "all" column stays on, while the bucket limit comes from the
        // last -h or -H given.
        o.histogramAll = o.histogramAll || id == 'H';
        o.histogramLimitUs = static_cast<int32_t>(parseInteger(value, 1, 1000000));
        break;
    case kHistfile:
    case kJson:
    case kSvg:
        checkOutputPath(value);
        (id == kJson ? o.jsonPath : id == kSvg ? o.svgPath : o.histogramPath) = value;
        break;
    // 0 is allowed, and then any late iteration makes the run exit with status 1.
    case kMaxLate: o.maxLate = parseInteger(value, 0, INT64_MAX); break;
    case 'q': o.quiet = true; break;
    case 'm': o.lockMemory = true; break;
    case kNoMlock: o.lockMemory = false; break;
    case kNoDmaLatency: o.holdDmaLatency = false; break;
    case kLatency:
        // --latency and --no-dma-latency undo each other, so the last one given wins.
        o.holdDmaLatency = true;
        o.dmaLatencyUs = static_cast<int32_t>(parseInteger(value, 0, 2000000000));
        break;
    case kChaos: o.chaos = true; break;
    case kSeed: o.seed = static_cast<uint64_t>(parseInteger(value, 0, INT64_MAX)); lists.seedGiven = true; break;
    case kThreads: o.chaosThreads = static_cast<int>(parseInteger(value, 1, 64)); break;
    }
}

// The i-th element of a per-loop list; a short list repeats its last element.
const std::string& pick(const std::vector<std::string>& list, size_t i)
{
    // Needs a non-empty list, or size() - 1 wraps; buildLoops() fills in defaults before calling
    // it. Example: {"1ms","500us"} with 4 loops gives 1ms, 500us, 500us, 500us.
    return list[std::min(i, list.size() - 1)];
}

int32_t parseProcessor(const std::string& text)
{
    // "auto" maps to the library's automatic-processor constant; a number must name an online
    // processor, so on 4 processors "4" is refused.
    if (text == "auto")
        return pxalarms::kProcessorAutomatic;
    const int64_t processor = parseInteger(text, 0, 1023);
    if (processor >= onlineProcessors())
        throw UsageError("processor " + text + " does not exist (" +
                         std::to_string(onlineProcessors()) + " online, numbered from 0)");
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
    // For trigger and scan the tick is o.producerPeriodNs, so that field must be set before this
    // is called. Example: with --trigger-rate 3000 the tick is llround(1e9 / 3000) = 333333 ns,
    // and 1ms is refused because 1000000 % 333333 ≠ 0. With abs-ms, a 500us period is refused the
    // same way. A period of "0" parses to 0 and fails the range test.
    const int64_t tickNs = tickLengthNs(o);
    if (periodNs <= 0 || periodNs > kMaxPeriodNs)
        throw UsageError("period '" + text + "' is out of range (1us to 1h)");
    if (periodNs % tickNs != 0)
        throw UsageError("period '" + text + "' is not a whole number of " +
                         describeTicks(o, tickNs) + " for source " + sourceKindName(o.source));
}

// No list may name more loops than the library has seats for, nor (but for
// the processor set, which loops take in turn) more than there are loops.
void checkListLength(int id, const std::vector<std::string>& list, size_t loops)
{
    // -a may be longer than the loop count, because processors are dealt out in turn. For example,
    // -t 2 -a 0-3 is accepted, while -t 2 -i 1ms,2ms,3ms is refused.
    if (list.size() > static_cast<size_t>(kMaxLoops))
        throw OptionError(optionLabel(id) + ": " + std::to_string(list.size()) +
                          " values, more than the " + std::to_string(kMaxLoops) +
                          " loops the library can run");
    if (id != 'a' && list.size() > loops)
        throw OptionError(optionLabel(id) + ": " + std::to_string(list.size()) + " values for " +
                          std::to_string(loops) + " loops");
}

// Turns the raw lists into one LoopOptions per loop.
void buildLoops(PendingLists lists, Options& o)
{
    // Takes the lists by value, so defaults can be filled in without touching the caller's copy.
    // With no -t, the count is the longest list and at least 2; for example, -i 1ms,2ms,3ms alone
    // makes 3 loops. The cap of kMaxLoops + 1 is reached only when some list is already too long,
    // and checkListLength() then refuses that list.
    size_t loops = lists.loops;
    if (loops == 0)
        loops = std::min<size_t>(std::max({lists.periods.size(), lists.priorities.size(),
                                           lists.processors.size(), size_t{2}}),
                                 kMaxLoops + 1);
    checkListLength('i', lists.periods, loops);
    checkListLength('p', lists.priorities, loops);
    checkListLength('a', lists.processors, loops);
    if (lists.periods.empty())
        lists.periods = {"1ms", "500us"};
    if (lists.priorities.empty())
        lists.priorities = {"100", "200"};
    if (lists.processors.empty())
        lists.processors = {"auto"};
    // A first pass finds the shortest period, because the producer period derived from it must be
    // set before checkPeriod() judges trigger and scan periods. With the default 1ms,500us this
    // gives a 500000 ns tick, and 1ms is a whole two ticks of it. The producer period is never
    // below 10 us unless --trigger-rate sets it.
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
        // This text already parsed in the first pass, so parsing it again here cannot throw
        // outside forOption().
        loop.periodNs = parseTime(pick(lists.periods, i), kNsPerUs);
        forOption('i', [&] { checkPeriod(pick(lists.periods, i), loop.periodNs, o); });
        loop.priority = static_cast<int32_t>(
            forOption('p', [&] { return parseInteger(pick(lists.priorities, i), 1, 65535); }));
        // Processors are taken in turn, as cyclictest's -a does.
        const std::string& processor = lists.processors[i % lists.processors.size()];
        loop.processor = forOption('a', [&] { return parseProcessor(processor); });
    }
}

// -t and -a take their value in the next word too ("-t 4", "-a 0-1"), as in
// cyclictest, when that word looks like one.
std::string optionalValue(int id, int argc, char** argv)
{
    // getopt_long fills optarg for an optional value only when it is glued on, as in "-t4" or
    // "--loops=4". For -t and -a the next word is taken too when it starts with a digit (or with
    // "auto" for -a), and optind is advanced so that getopt skips it. "-t -q" leaves -t bare.
    // Other options without a value get "".
    if (optarg != nullptr)
        return optarg;
    if (optind >= argc || (id != 't' && id != 'a'))
        return "";
    const std::string next = argv[optind];
    if (next.empty() || !(std::isdigit(static_cast<unsigned char>(next[0])) ||
                          (id == 'a' && next.rfind("auto", 0) == 0)))
        return "";
    ++optind;
    return next;
}

std::string unknownOption(char** argv)
{
    // For an unknown short letter getopt sets optopt to it. For an unknown long option optopt is
    // 0, so the word getopt just consumed is quoted instead.
    if (optopt != 0)
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    return std::string("unknown option '") + argv[optind - 1] + "'";
}

}  // namespace

const char* usageText()
{
    // The defaults stated here (2 loops, periods 1ms,500us, priorities 100,200, 10s run, 4 chaos
    // threads) are the ones set in buildLoops() and Options; they must be changed together.
    return R"(Usage: pxloop [OPTION]...
Runs timed loops through libpxalarms.so.6 and reports their wake-up latency:
how long after its scheduled start each iteration's period wait returned.

Loops
  -t, --loops[=N]        number of loops, at most 128 (default 2, or the longest
                         list); -t alone: one loop per online processor
  -i, --period LIST      period per loop: 500us, 2ms, 1s (a bare number is us);
                         default 1ms,500us; a short list repeats its last value
  -p, --priority LIST    timed-structure priority per loop, 1..65535, larger is
                         more urgent (default 100,200)
  -a, --processor[=SET]  processors the loops take in turn: 0-1,3 or auto
                         (default auto); -a alone: loop N on processor N
  -S, --smp              one loop per online processor, loop N on processor N
  -L, --mode N           late-iteration mode 1..4 (default 2):
                         1 run missed periods back to back, keep the schedule
                         2 skip missed periods, keep the phase
                         3 run missed periods, move the phase to now
                         4 drop missed periods, new phase now
  -s, --source KIND      timing source: abs-ms, abs-us (default), resettable-ms,
                         resettable-us, named-ms, named-us, trigger, scan
      --trigger-rate HZ  ticks per second of trigger and scan (default: one
                         tick per shortest period)
      --group            start all loops together (one start group)
      --work US          busy time per iteration, at most 10s, to provoke late
                         iterations; ends at once on Ctrl-C, -D or -b

Run and stop
  -D, --duration TIME    run time: 10s, 1m, 2h, 1d (a bare number is s; default
                         10s, none with -l; 0 runs until -l or Ctrl-C)
  -l, --iterations N     stop each loop after N iterations
  -b, --break-on US      stop all loops when one wakes later than US; writes a
                         line into tracefs trace_marker and sets tracing_on to 0
      --max-late N       exit 1 when a loop has more than N late iterations

Measurement
  -m, --mlockall         lock memory and pre-fault loop stacks (the default)
      --no-mlock         do not lock memory
      --latency US       hold /dev/cpu_dma_latency at US for the run (default 0)
      --no-dma-latency, --laptop
                         leave /dev/cpu_dma_latency alone (idle states allowed)
      --trace            the library writes its trace marker events

Output
  -q, --quiet            no live lines, only the summary
  -h, --histogram US     print a latency histogram, 1 us buckets up to US
  -H, --histofall US     the same with a column summing all loops
      --histfile FILE    write the histogram to FILE instead
      --json FILE        write statistics, histograms and late iterations as JSON
      --svg FILE         write the histogram plot as SVG
      --help, --version

Qualification
      --chaos            every library function from many threads at once for
                         -D, with invariant checks (exit 1 on a breach)
      --seed N           replay the decisions of a chaos run (default: drawn)
      --threads N        host threads of a chaos run besides its loops (4)

Late: an iteration is late when it ended after the end of its period (or its
deadline), as the library judges it (finishedLate); each iteration counts once.
Late iterations and the worst wake-up are attributed: time spent runnable but
not running (run delay), involuntary context switches, page faults and changes
of processor, counted for the loop's thread since its previous wake-up.

Priorities: timed-structure priorities become SCHED_FIFO priorities 30..88,
placed relative to each other: equal stay equal, higher stays higher. A
priority alone: 1..28 -> 31..58, 29..65506 -> 59, 65507..65535 -> 60..88.
-p 100 alone runs at 59, but at 44 when a loop at 250 took 59 first; the
live line (P:100/59), summary and JSON show the one each loop got. The
trigger and scan producer thread (pxloop-producer) runs at SCHED_FIFO 89.

cyclictest's -a -b -D -h -H -i -l -m -p -q -S -t --histfile --json --laptop
--latency mean the same here; its other options are refused with the reason.

Exit status: 0 ok; 1 more late iterations than --max-late, or a --break-on
hit; 2 bad option; 3 the library or the system refused to run the loops.
)";
}

const char* sourceKindName(SourceKind kind)
{
    for (const auto& s : kSources) {
        if (s.kind == kind)
            return s.name;
    }
    // Reached only by a SourceKind value outside the table.
    return "?";
}

int64_t tickLengthNs(const Options& options)
{
    switch (options.source) {
    case SourceKind::kAbsoluteMs:
    case SourceKind::kResettableMs:
    case SourceKind::kNamedMs: return kNsPerMs;
    case SourceKind::kTrigger:
    // The producer period, which is zero until buildLoops() has set it.
    case SourceKind::kScan: return options.producerPeriodNs;
    default: return kNsPerUs;
    }
}

ParseResult parseOptions(int argc, char** argv)
{
    ParseResult result;
    PendingLists lists;
    optind = 0; // full re-initialisation, so the parser can run more than once
    // Silences getopt's own messages; every error is reported once through result.error.
    opterr = 0;
    int id = 0;
    try {
        // GNU getopt_long permutes argv, so non-option words are moved to the end and caught by
        // the check after the loop.
        while ((id = getopt_long(argc, argv, kShortOptions, allLongOptions().data(), nullptr)) !=
               -1) {
            if (id == '?')
                throw UsageError(unknownOption(argv));
            if (id == ':')
                throw UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
            // Returns at once, so options after --help or --version are never checked: "pxloop
            // --help --bogus" prints the help. An error in an earlier option still wins.
            if (id == kHelp || id == kVersion) {
                result.action = id == kHelp ? ParseResult::Action::kHelp
                                            : ParseResult::Action::kVersion;
                return result;
            }
            const std::string value = optionalValue(id, argc, argv);
            forOption(id, [&] { applyOption(id, value, result.options, lists); });
        }
        // A leftover word, wherever it stood on the command line, is refused.
        if (optind < argc)
            throw UsageError(std::string("unexpected argument '") + argv[optind] + "'");
        // An iteration count alone is run to the end.
        if (result.options.iterations > 0 && !lists.durationGiven)
            result.options.durationNs = 0;
        // Checked only after every option has been read, because -h may come after --histfile.
        if (!result.options.histogram && !result.options.histogramPath.empty())
            throw OptionError("--histfile: needs -h US or -H US");
        // Runs after all options, since the loop lists need the final source, loop count and
        // trigger rate.
        buildLoops(lists, result.options);
        if (result.options.chaos && !lists.seedGiven)
            result.options.seed = std::random_device{}();
    } catch (const std::runtime_error& e) {
        // Both error types end here. options may be half filled, but main() reads only the
        // message.
        result.action = ParseResult::Action::kUsageError;
        result.error = e.what();
    }
    return result;
}

}  // namespace pxloop
