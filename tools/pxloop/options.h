// options.h - pxloop's command line: what a run is asked to do, its
// defaults, and the parser that turns argv into it.
//
// Options holds one LoopOptions per timed loop plus the settings shared by
// all loops.  parseOptions() checks every value it can without the library
// (units, ranges, processors that exist, periods that are whole ticks of the
// chosen timing source, output files that can be written) and names the
// offending option in its message.  cyclictest's letters mean what they mean
// there where pxloop has the feature; its other options are refused with the
// reason.  Called once by main() before any thread starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pxalarms.h"

namespace pxloop {

enum class SourceKind {
    kAbsoluteMs,
    kAbsoluteUs,
    kResettableMs,
    kResettableUs,
    kNamedMs,
    kNamedUs,
    kTrigger,
    kScan,
};

struct LoopOptions {
    int64_t periodNs = 0;
    int32_t priority = 0;   // timed-structure priority 1..65535
    int32_t processor = pxalarms::kProcessorAutomatic; // or a processor index
};

constexpr int kMaxLoops = pxalarms::kTimedStructureCapacity;
constexpr int64_t kMaxWorkNs = 10000000000; // --work: 10 s

struct Options {
    std::vector<LoopOptions> loops;
    uint32_t mode = pxalarms::kSkipMissedPeriods;
    int64_t durationNs = 10000000000;   // 0: until the iteration count or a signal;
                                        // 0 too when only -l is given
    int64_t iterations = 0;             // per loop; 0: no limit
    SourceKind source = SourceKind::kAbsoluteUs;
    int64_t producerPeriodNs = 0;       // trigger and scan sources: time between ticks
    bool group = false;
    int64_t workNs = 0;
    bool trace = false;
    int64_t breakOnNs = 0;              // 0: off
    bool histogram = false;
    bool histogramAll = false;          // -H: a column summing all loops
    int32_t histogramLimitUs = 1000;    // buckets 0..limit-1 µs, then "over"
    std::string histogramPath;          // --histfile; empty: standard output
    std::string jsonPath;
    std::string svgPath;
    int64_t maxLate = -1;               // -1: any number of late iterations is fine
    bool quiet = false;
    bool lockMemory = true;             // mlockall and pre-faulted stacks
    bool holdDmaLatency = true;         // /dev/cpu_dma_latency for the run
    int32_t dmaLatencyUs = 0;
    // --chaos: the qualification run of chaosDriver.h.
    bool chaos = false;
    uint64_t seed = 0;     // --seed, or drawn at start and printed
    int chaosThreads = 4;  // --threads: host threads besides the loops
};

struct ParseResult {
    enum class Action { kRun, kHelp, kVersion, kUsageError };
    Action action = Action::kRun;
    Options options;
    std::string error; // one line naming the option, for kUsageError
};

ParseResult parseOptions(int argc, char** argv);

const char* usageText();
const char* sourceKindName(SourceKind kind);

// Length of one tick of the source in nanoseconds.
int64_t tickLengthNs(const Options& options);

}  // namespace pxloop
