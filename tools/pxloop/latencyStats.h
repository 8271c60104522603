// latencyStats.h - the wake-up latency record of one loop.
//
// LatencyStats counts iterations and late iterations and keeps the minimum,
// maximum and sum of the wake-up latency and a histogram of 1 us buckets.
// One writer, the loop's own thread, calls record() once per iteration; any
// other thread may take a snapshot() at any time for the live lines.  Every
// field is a relaxed atomic: a snapshot may mix two iterations' counts, which
// a live display can live with, and record() never locks or allocates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace pxloop {

struct LatencySnapshot {
    int64_t iterations = 0;
    int64_t late = 0;
    int64_t minNs = 0; // 0 when no iteration was measured (iterations == 0)
    int64_t maxNs = 0;
    double avgNs = 0;
    std::vector<uint64_t> buckets; // buckets[k]: latencies in [k, k+1) us
    uint64_t over = 0;             // latencies at or above the last bucket
    // The 99th percentile in whole us (the bucket that holds it); beyond the
    // histogram's limit the maximum stands in.
    double p99Us() const;
};

class LatencyStats {
public:
    explicit LatencyStats(int32_t histogramLimitUs);

    // Loop thread only: one measured wake-up, and whether the iteration the
    // library judged at that wait was late.
    void record(int64_t latencyNs, bool late);

    LatencySnapshot snapshot() const;

private:
    const int32_t limitUs_;
    // Written by the loop thread (relaxed stores), read by snapshot().
    std::atomic<int64_t> iterations_{0};
    std::atomic<int64_t> late_{0};
    std::atomic<int64_t> minNs_{INT64_MAX};
    std::atomic<int64_t> maxNs_{INT64_MIN};
    std::atomic<int64_t> sumNs_{0};
    std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
    std::atomic<uint64_t> over_{0};
};

}  // namespace pxloop
