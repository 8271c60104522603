// report.h - what pxloop prints: the live line of each loop, the summary
// table and the latency histogram.
//
// LoopReport is a copy of one loop's state taken by the main thread;
// formatting never touches a running loop.  LiveDisplay redraws the block of
// live lines in place on a terminal and appends plain blocks otherwise.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "latencyStats.h"
#include "options.h"

namespace pxloop {

struct LoopReport {
    std::string name;
    LoopOptions loop;
    LatencySnapshot latency;
    int32_t failureCode = 0;
    std::string failure;
};

std::string liveLine(const LoopReport& report);
std::string summaryTable(const std::vector<LoopReport>& reports);
// The histogram in the layout of rtla timerlat hist: rows with no count in
// any loop are left out.
std::string histogramText(const std::vector<LoopReport>& reports);
// "1000us", "2ms": a period as the options take it.
std::string formatPeriod(int64_t periodNs);

class LiveDisplay {
public:
    explicit LiveDisplay(std::FILE* out);
    bool inPlace() const { return inPlace_; }
    void show(const std::vector<LoopReport>& reports);

private:
    std::FILE* out_;
    const bool inPlace_;
    size_t linesShown_ = 0;
};

}  // namespace pxloop
