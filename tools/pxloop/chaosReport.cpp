// chaosReport.cpp - text and JSON of a chaos run.
#include "chaosReport.h"
#include "report.h"

#include <cstdio>
#include <iterator>
#include <fstream>

namespace pxloop {

namespace {

// Abort and source-deletion counters, printed in this order after the loop counters in the text
// report. The JSON lists every counter instead of this subset.
constexpr Counter kAbortCounters[] = {
    Counter::kAbortsByTicket,         Counter::kAbortsByName,
    Counter::kAbortsSeen,             Counter::kSourceDeletesWithAbort,
    Counter::kSourceDeletesWithoutAbort, Counter::kSourceFailuresSeen,
};
// Injected host-function faults. Both outputs report their sum as "host faults injected", and the
// text report then lists each one indented beneath it.
constexpr Counter kFaultCounters[] = {
    Counter::kFaultNumericArrayResize,
    Counter::kFaultDSNewHandle,
    Counter::kFaultDSSetHandleSize,
    Counter::kFaultRTSetCleanupProc,
};
// The loop counters open the counter block of the text report.
constexpr Counter kLoopCounters[] = {Counter::kCycles, Counter::kIterations, Counter::kSkippedPeriods};


// Joins the codes the ledger holds for one call, each written through `pair` from the code and its
// count and separated by `between`. For example, pair "%d (%llu)" gives "-1 (3), 5 (1)", while the
// JSON caller passes a quoted-key pattern. With no codes the result is empty.
std::string codeList(const ChaosLedger& ledger, Call call, const char* between, const char* pair)
{
    std::string text;
    for (const auto& code : ledger.codes(call)) {
        // The separator goes before every entry except the first, so the list neither starts nor
        // ends with one.
        if (!text.empty())
            text += between;
        text += format(pair, code.first, static_cast<unsigned long long>(code.second));
    }
    return text;
}

// Sums the calls of each Call value from 0 up to kCount, which relies on the enum counting densely
// from zero.
uint64_t totalOperations(const ChaosLedger& ledger)
{
    uint64_t total = 0;
    for (int c = 0; c < static_cast<int>(Call::kCount); ++c)
        total += ledger.calls(static_cast<Call>(c));
    return total;
}

uint64_t totalOf(const ChaosLedger& ledger, const Counter* begin, const Counter* end)
{
    uint64_t total = 0;
    for (const Counter* c = begin; c != end; ++c)
        total += ledger.get(*c);
    return total;
}

}  // namespace

// Builds the table in a fixed order: run header, one row per call with its codes, the operations
// total, loop and abort counters, the fault total with its breakdown, the two worst latencies,
// then one line per invariant.
std::string chaosReportText(const ChaosSummary& s, const ChaosLedger& ledger)
{
    std::string out = format("\nChaos run: seed %llu, %d host threads, %d seats, %.1f s\n\n",
                             static_cast<unsigned long long>(s.seed), s.hostThreads, s.seats, s.elapsedS);
    out += format("%-34s %12s  %s\n", "Function", "Calls", "Codes reported (count)");
    for (int c = 0; c < static_cast<int>(Call::kCount); ++c) {
        const Call call = static_cast<Call>(c);
        out += format("%-34s %12llu  %s\n", callName(call),
                      static_cast<unsigned long long>(ledger.calls(call)),
                      codeList(ledger, call, ", ", "%d (%llu)").c_str());
    }
    out += format("%-34s %12llu\n\n", "operations", static_cast<unsigned long long>(totalOperations(ledger)));
    for (const Counter c : kLoopCounters)
        out += format("%-34s %12llu\n", counterName(c), static_cast<unsigned long long>(ledger.get(c)));
    for (const Counter c : kAbortCounters)
        out += format("%-34s %12llu\n", counterName(c), static_cast<unsigned long long>(ledger.get(c)));
    out += format("%-34s %12llu\n", "host faults injected",
                  static_cast<unsigned long long>(totalOf(ledger, std::begin(kFaultCounters), std::end(kFaultCounters))));
    for (const Counter c : kFaultCounters)
        out += format("  %-32s %12llu\n", counterName(c), static_cast<unsigned long long>(ledger.get(c)));
    // The worst abort-to-return time is shown in ms with one decimal. The bound is truncated to
    // whole ms by integer division, so 2,500,000 ns prints as 2.
    out += format("%-34s %12.1f  (bound %lld ms)\n", "worst abort to return, ms",
                  static_cast<double>(ledger.abortToReturnNs.get()) / 1e6,
                  static_cast<long long>(s.abortBoundNs / 1000000));
    out += format("%-34s %12.1f\n\n", "worst wake-up latency, us",
                  static_cast<double>(ledger.wakeLatencyNs.get()) / 1e3);
    for (int i = 0; i < static_cast<int>(Invariant::kCount); ++i) {
        const Invariant inv = static_cast<Invariant>(i);
        // A single breach marks the invariant FAIL, however many checks passed.
        out += format("%-4s %-64s %10llu checks, %llu breaches\n", ledger.breaches(inv) == 0 ? "ok" : "FAIL",
                      invariantName(inv), static_cast<unsigned long long>(ledger.checks(inv)),
                      static_cast<unsigned long long>(ledger.breaches(inv)));
    }
    // The first-breach line appears only when some invariant broke.
    if (ledger.totalBreaches() != 0)
        out += "first breach: " + ledger.firstBreach() + "\n";
    return out;
}

// Assembles the JSON by hand in the same order as the text report. Each list decides its leading
// comma from the index, so no entry ends with a trailing comma.
std::string chaosJson(const ChaosSummary& s, const ChaosLedger& ledger)
{
    std::string out = format("{\"mode\": \"chaos\", \"seed\": %llu, \"host_threads\": %d, \"seats\": %d, "
                             "\"elapsed_s\": %.3f,\n \"operations\": {",
                             static_cast<unsigned long long>(s.seed), s.hostThreads, s.seats, s.elapsedS);
    for (int c = 0; c < static_cast<int>(Call::kCount); ++c) {
        const Call call = static_cast<Call>(c);
        out += format("%s\n  \"%s\": {\"calls\": %llu, \"codes\": {", c == 0 ? "" : ",", callName(call),
                      static_cast<unsigned long long>(ledger.calls(call)));
        out += codeList(ledger, call, ", ", "\"%d\": %llu") + "}}";
    }
    out += format("},\n \"operations_total\": %llu,\n \"counters\": {",
                  static_cast<unsigned long long>(totalOperations(ledger)));
    // Unlike the text report, every counter is written here, named by counterName.
    for (int c = 0; c < static_cast<int>(Counter::kCount); ++c)
        out += format("%s\"%s\": %llu", c == 0 ? "" : ", ", counterName(static_cast<Counter>(c)),
                      static_cast<unsigned long long>(ledger.get(static_cast<Counter>(c))));
    // Latencies and the bound are converted to whole microseconds by integer division, which
    // truncates: 1,999 ns becomes 1.
    out += format("},\n \"faults_injected\": %llu,\n \"abort_to_return_max_us\": %lld, \"abort_bound_us\": %lld,"
                  " \"wake_latency_max_us\": %lld,\n \"invariants\": [",
                  static_cast<unsigned long long>(totalOf(ledger, std::begin(kFaultCounters), std::end(kFaultCounters))),
                  static_cast<long long>(ledger.abortToReturnNs.get() / 1000),
                  static_cast<long long>(s.abortBoundNs / 1000),
                  static_cast<long long>(ledger.wakeLatencyNs.get() / 1000));
    for (int i = 0; i < static_cast<int>(Invariant::kCount); ++i) {
        const Invariant inv = static_cast<Invariant>(i);
        out += format("%s\n  {\"name\": \"%s\", \"checks\": %llu, \"breaches\": %llu}", i == 0 ? "" : ",",
                      invariantName(inv), static_cast<unsigned long long>(ledger.checks(inv)),
                      static_cast<unsigned long long>(ledger.breaches(inv)));
    }
    // Quotes and backslashes in the first-breach text get a backslash, so the text can sit inside
    // the JSON string below.
    std::string first;
    for (const char c : ledger.firstBreach()) {
        if (c == '"' || c == '\\')
            first += '\\';
        first += c;
    }
    out += format("],\n \"breaches\": %llu, ", static_cast<unsigned long long>(ledger.totalBreaches()));
    out += "\"first_breach\": \"" + first + "\"}\n";
    return out;
}

// The stream's state after the write gives the result. A file that could not be opened leaves the
// stream failed, so the function returns false.
bool writeChaosJson(const std::string& path, const ChaosSummary& summary, const ChaosLedger& ledger)
{
    std::ofstream file(path);
    file << chaosJson(summary, ledger);
    return static_cast<bool>(file);
}

}  // namespace pxloop
