// Wake-up lateness of a clock timing source's sleep against a bare
// clock_nanosleep(TIMER_ABSTIME) loop, measured in the same run, on the same
// thread and priority (SCHED_FIFO 80 when permitted), the two sleeps
// alternating period by period so both see the same machine.  Counters:
// median and 99th percentile lateness of each, and the ratios source/bare.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <vector>

#include "ClockTimingSources.h"
#include "benchSupport.h"
#include "highResTiming.h"
#include "processObjects.h"

using namespace pxalarms;

namespace {

constexpr int64_t kPeriodNs = 500000;  // 0.5 ms

void BM_WakeUpLateness(benchmark::State& state)
{
    const bool realTime = bench::useRealTimePriority();
    PerThreadData record;
    record.setState(StructureState::kRunning);
    ResettableTimingSource source(Clock::kMicroseconds);
    const int64_t ticksPerPeriod = kPeriodNs / 1000;

    std::vector<int64_t> sourceLateNs;
    std::vector<int64_t> bareLateNs;
    sourceLateNs.reserve(100000);
    bareLateNs.reserve(100000);
    for (auto _ : state) {
        const int64_t sourceStartNs = nowNs(CLOCK_REALTIME);
        source.reset(sourceStartNs);
        source.waitUntilTick(record, ticksPerPeriod, 0);
        sourceLateNs.push_back(nowNs(CLOCK_REALTIME) - (sourceStartNs + kPeriodNs));

        const int64_t bareDeadlineNs = nowNs(CLOCK_REALTIME) + kPeriodNs;
        const timespec wake = toTimespec(bareDeadlineNs);
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) != 0) {
        }
        bareLateNs.push_back(nowNs(CLOCK_REALTIME) - bareDeadlineNs);
    }
    if (realTime)
        bench::useNormalPriority();

    bench::reportMedianAndP99(state, "source", sourceLateNs, "bare", bareLateNs);
    state.counters["sched_fifo"] = realTime ? 1 : 0;
}
BENCHMARK(BM_WakeUpLateness)->Iterations(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
