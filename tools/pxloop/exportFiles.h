// exportFiles.h - pxloop's files: the statistics as JSON (with how the run
// ended, the measurement set-up and the late-iteration attribution) and the
// histogram plot as SVG.  Both are built from LoopReport copies on the main
// thread after the loops have been joined.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "report.h"

namespace pxloop {

struct RunInfo {
    const Options* options = nullptr;
    double elapsedS = 0;
    bool interrupted = false;
    const char* ending = "duration"; // duration, iterations, signal, break-on, failed
    int exitStatus = 0;
    std::string exitReason;          // empty for status 0
    bool memoryLocked = false;
    std::string memoryLockError;     // empty: not refused
    bool dmaLatencyHeld = false;
    int32_t dmaLatencyUs = 0;
    std::string dmaLatencyError;     // empty: not refused
    int breakLoop = -1;              // index into the reports, -1: no break
};

// One object with a "loops" array, one entry per loop.
std::string statisticsJson(const RunInfo& run, const std::vector<LoopReport>& reports);
// A step plot of each loop's histogram, counts on a log scale.
std::string histogramSvg(const RunInfo& run, const std::vector<LoopReport>& reports);

// Writes text to path; false with a message
// naming the file.
bool writeFile(const std::string& path, const std::string& text, std::string& message);

}  // namespace pxloop
