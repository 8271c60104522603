// report.h - what pxloop prints: the live line of each loop, the summary
// table, the attribution of late wake-ups and the latency histogram.
//
// LoopReport is a copy of one loop's state taken by the main thread;
// formatting never touches a running loop (lateLog is set only once the
// loop's thread has been joined).  LiveDisplay redraws the block of live
// lines in place on a terminal, at most a screenful with the worst loops
// first, and appends plain blocks otherwise.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lateAttribution.h"
#include "latencyStats.h"
#include "options.h"

namespace pxloop {

struct LoopReport {
    int index = 0;
    std::string name;
    LoopOptions loop;
    LatencySnapshot latency;
    int fifoPriority = -1; // 0: not SCHED_FIFO, -1: not known
    int cpu = -1;          // processor of the last wake-up, -1: none
    const LateLog* lateLog = nullptr; // after join only
    int32_t failureCode = 0;
    std::string failure;
};

// One line of at most 79 columns.
std::string liveLine(const LoopReport& report);
std::string summaryTable(const std::vector<LoopReport>& reports);
// Per loop: the worst wake-up and the late iterations, with their causes.
std::string attributionText(const std::vector<LoopReport>& reports);
// "runnable 140 us, 1 involuntary switch, 0 page faults, same processor"
std::string describeWhy(const Attribution& why);
// The histogram in the layout of rtla timerlat hist: rows with no count in
// any loop are left out; withTotal adds a column summing all loops.
std::string histogramText(const std::vector<LoopReport>& reports, bool withTotal);
// A period in the largest unit that divides it: "1h", "100s", "250us".
std::string formatPeriod(int64_t periodNs);
// printf into a string of at most one 255-character line.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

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
