// chaosReport.h - the summary of a chaos run: a table of operations, aborts,
// injected faults, worst latencies and one line per invariant, as text and
// as JSON.  Built by the main thread from the ledger after every other
// thread of the run has ended.
#pragma once

#include <cstdint>
#include <string>

#include "chaosChecks.h"

namespace pxloop {

struct ChaosSummary {
    uint64_t seed = 0;
    int hostThreads = 0;
    int seats = 0;
    double elapsedS = 0;
    int64_t abortBoundNs = 0;
};

std::string chaosReportText(const ChaosSummary& summary, const ChaosLedger& ledger);
std::string chaosJson(const ChaosSummary& summary, const ChaosLedger& ledger);
// False when the file cannot be written.
bool writeChaosJson(const std::string& path, const ChaosSummary& summary, const ChaosLedger& ledger);

}  // namespace pxloop
