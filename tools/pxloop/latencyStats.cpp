// latencyStats.cpp - counters and histogram of one loop's wake-up latency.
#include "latencyStats.h"

#include <algorithm>
#include <cmath>

namespace pxloop {

namespace {

// Single writer: a load and a store instead of a read-modify-write.
template <class T>
void bump(std::atomic<T>& counter, T by)
{
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

LatencyStats::LatencyStats(int32_t histogramLimitUs)
    : limitUs_(histogramLimitUs), buckets_(new std::atomic<uint64_t>[histogramLimitUs])
{
    for (int32_t k = 0; k < limitUs_; ++k)
        buckets_[k].store(0, std::memory_order_relaxed);
}

void LatencyStats::record(int64_t latencyNs, bool late)
{
    bump<int64_t>(iterations_, 1);
    if (late)
        bump<int64_t>(late_, 1);
    bump<int64_t>(sumNs_, latencyNs);
    if (latencyNs < minNs_.load(std::memory_order_relaxed))
        minNs_.store(latencyNs, std::memory_order_relaxed);
    if (latencyNs > maxNs_.load(std::memory_order_relaxed))
        maxNs_.store(latencyNs, std::memory_order_relaxed);
    // A step of the wall clock can make a wake-up look early; it belongs in
    // the first bucket.
    const int64_t bucket = std::max<int64_t>(latencyNs, 0) / 1000;
    if (bucket < limitUs_)
        bump<uint64_t>(buckets_[bucket], 1);
    else
        bump<uint64_t>(over_, 1);
}

LatencySnapshot LatencyStats::snapshot() const
{
    LatencySnapshot s;
    s.iterations = iterations_.load(std::memory_order_relaxed);
    s.late = late_.load(std::memory_order_relaxed);
    if (s.iterations > 0) {
        s.minNs = minNs_.load(std::memory_order_relaxed);
        s.maxNs = maxNs_.load(std::memory_order_relaxed);
        s.avgNs = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) /
                  static_cast<double>(s.iterations);
    }
    s.buckets.resize(static_cast<size_t>(limitUs_));
    for (int32_t k = 0; k < limitUs_; ++k)
        s.buckets[k] = buckets_[k].load(std::memory_order_relaxed);
    s.over = over_.load(std::memory_order_relaxed);
    return s;
}

double LatencySnapshot::p99Us() const
{
    uint64_t total = over;
    for (uint64_t count : buckets)
        total += count;
    if (total == 0)
        return 0;
    // The smallest bucket that holds the ceil(0.99 * total)-th latency.
    const uint64_t rank = (total * 99 + 99) / 100;
    uint64_t seen = 0;
    for (size_t k = 0; k < buckets.size(); ++k) {
        seen += buckets[k];
        if (seen >= rank)
            return static_cast<double>(k);
    }
    return std::floor(static_cast<double>(maxNs) / 1000.0);
}

}  // namespace pxloop
