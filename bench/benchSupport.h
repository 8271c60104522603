// benchSupport.h - what the benchmarks share: percentiles of samples, ratios
// against the baseline measured in the same run, and the real-time priority
// the measuring threads run at.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline double percentile(std::vector<int64_t> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))]);
}

inline double ratio(double measured, double baseline)
{
    return measured / std::max(baseline, 1.0);
}

// Counters <name>_median_<unit>, <name>_p99_<unit> for both sample sets
// (taken in ns) and median_ratio, p99_ratio of measured over baseline.
inline void reportMedianAndP99(benchmark::State& state, const std::string& measured,
                               const std::vector<int64_t>& measuredNs, const std::string& baseline,
                               const std::vector<int64_t>& baselineNs, bool inMicroseconds = false)
{
    const double scale = inMicroseconds ? 1e3 : 1.0;
    const std::string unit = inMicroseconds ? "_us" : "_ns";
    for (const auto& [label, p] : {std::pair{"median", 0.5}, std::pair{"p99", 0.99}}) {
        const double m = percentile(measuredNs, p);
        const double b = percentile(baselineNs, p);
        state.counters[measured + "_" + label + unit] = m / scale;
        state.counters[baseline + "_" + label + unit] = b / scale;
        state.counters[std::string(label) + "_ratio"] = ratio(m, b);
    }
}

// SCHED_FIFO 80 for the calling thread; false where the system refuses it.
inline bool useRealTimePriority()
{
    sched_param param{};
    param.sched_priority = 80;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

inline void useNormalPriority()
{
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

}  // namespace bench
