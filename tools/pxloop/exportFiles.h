// exportFiles.h - pxloop's files: the statistics as JSON and the histogram
// plot as SVG.  Both are built from LoopReport copies on the main thread
// after the loops have stopped.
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
};

// One object with a "loops" array, one entry per loop.
std::string statisticsJson(const RunInfo& run, const std::vector<LoopReport>& reports);
// A step plot of each loop's histogram, counts on a log scale.
std::string histogramSvg(const RunInfo& run, const std::vector<LoopReport>& reports);

// Writes text to path; false with a message naming the file.
bool writeFile(const std::string& path, const std::string& text, std::string& message);

}  // namespace pxloop
