// Fire-to-wake latency of a software trigger between two threads against a
// plain condition-variable hand-off between the same two threads, measured
// in the same run, the two alternating hand-off by hand-off so both see the
// same machine.  Both threads run at SCHED_FIFO 80 when permitted.  Arg 1
// adds a competing thread that spins at normal priority for the whole run.
// Counters: median and 99th percentile latency of each, and the ratios
// trigger/plain.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "UserModeExtTSrc.h"
#include "benchSupport.h"
#include "highResTiming.h"
#include "hostRuntime.h"
#include "processObjects.h"

using namespace pxalarms;

namespace {

constexpr uint8_t kTrigger = 42;
// Long enough for the waiter to be asleep again before the next hand-off.
constexpr auto kPause = std::chrono::microseconds(300);

// The baseline: a counter handed over with a default mutex and condition.
struct PlainHandOff {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int64_t count = -1;  // guarded by mutex

    void post()
    {
        pthread_mutex_lock(&mutex);
        ++count;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
    }
    void waitFor(int64_t value)
    {
        pthread_mutex_lock(&mutex);
        while (count < value)
            pthread_cond_wait(&cond, &mutex);
        pthread_mutex_unlock(&mutex);
    }
};

void BM_FireToWake(benchmark::State& state)
{
    std::atomic<bool> spinning{state.range(0) != 0};
    std::thread competitor([&] {
        while (spinning.load(std::memory_order_relaxed)) {
        }
    });

    const bool realTime = bench::useRealTimePriority();
    int32_t status = 0;
    CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(kTrigger, &status);
    PlainHandOff plain;
    // Each hand-off: the sender stores its clock reading, then posts; the
    // waiter reads the clock on waking and stores the difference.
    std::atomic<int64_t> sentNs{0};
    std::atomic<int64_t> handOffs{0};
    std::atomic<bool> stop{false};
    std::vector<int64_t> triggerNs, plainNs;
    triggerNs.reserve(100000);
    plainNs.reserve(100000);

    std::thread waiter([&] {
        if (realTime)
            bench::useRealTimePriority();
        PerThreadData record;
        record.setState(StructureState::kRunning);
        TimingSource* source = g_timingSourceManager->acquireTSrc(softwareTriggerName(kTrigger));
        source->attachThread(record);
        handOffs = 0;
        for (int64_t tick = 0;; ++tick) {
            if (source->waitUntilTick(record, tick, 1000) != kTickReached || stop)
                break;
            triggerNs.push_back(nowNs(CLOCK_MONOTONIC) - sentNs);
            ++handOffs;
            plain.waitFor(tick);
            plainNs.push_back(nowNs(CLOCK_MONOTONIC) - sentNs);
            ++handOffs;
        }
        source->release(record);
    });
    auto handOff = [&](int64_t number, auto&& post) {
        std::this_thread::sleep_for(kPause);
        sentNs = nowNs(CLOCK_MONOTONIC);
        post();
        while (handOffs != number)
            std::this_thread::yield();
    };

    int64_t number = 0;
    for (auto _ : state) {
        handOff(++number,
                [&] { FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(kTrigger, 1, &status); });
        handOff(++number, [&] { plain.post(); });
    }
    stop = true;
    FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(kTrigger, 1, &status);
    waiter.join();
    spinning = false;
    competitor.join();
    if (realTime)
        bench::useNormalPriority();
    hostsub::runCleanupProcs();

    bench::reportMedianAndP99(state, "trigger", triggerNs, "plain", plainNs);
    state.counters["sched_fifo"] = realTime ? 1 : 0;
}
BENCHMARK(BM_FireToWake)
    ->ArgName("busy_thread")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
