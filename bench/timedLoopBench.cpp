// Timed loops through the exported functions, each figure a ratio against a
// baseline measured in the same run on the same thread settings:
//   WakeUpVsBareSleep    wake-up lateness of the period wait against a bare
//                        clock_nanosleep(TIMER_ABSTIME) on the same thread,
//                        alternating half a period apart (median, p99)
//   WaitNothingToSleep   cost of a period wait that is due at once against
//                        one clock_gettime
//   AbortToWake          AbortAlarm of a sleeping clock loop until its wait
//                        returns, against a condition-variable hand-off
//   SteadyAllocations    heap and host allocations per steady iteration (0)
//   Scale/N              N loops of 1 ms at once: per-loop p99 lateness and
//                        CPU time per period, against N bare sleeping threads
// Every loop runs on the absolute microsecond clock, whose tick 0 is the
// 1904 epoch, so a schedule converts to wall-clock time exactly.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "hostRuntime.h"
#include "benchSupport.h"
#include "pxalarms.h"

namespace {

using bench::percentile;
using bench::ratio;

constexpr int32_t kPriority = 1000;
std::atomic<long> g_allocations{0};

int64_t nowNs(clockid_t clock = CLOCK_REALTIME)
{
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleepUntilNs(int64_t deadlineNs)
{
    const timespec wake{static_cast<time_t>(deadlineNs / 1000000000),
                        static_cast<long>(deadlineNs % 1000000000)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) != 0) {
    }
}

// One timed loop on the calling thread, driven as a host drives it.  Its
// first wait starts a new phase now (mode 4) unless told to keep the
// schedule from tick 0 in 1904, which leaves every later wait due at once.
class TimedLoop {
public:
    TimedLoop(int64_t periodUs, uint32_t mode, uint32_t firstMode = 4)
    {
        const char text[] = "bench";
        name_ = reinterpret_cast<LStr**>(DSNewHandle(sizeof(int32_t) + sizeof text - 1));
        (*name_)->cnt = sizeof text - 1;
        std::copy(text, text + sizeof text - 1, (*name_)->str);
        rec.name = name_;
        rec.period = periodUs;
        rec.deadline = -1;
        rec.offset = 0;
        rec.frameOffset = -1;
        rec.priority = kPriority;
        rec.timeout = -1;
        rec.mode = firstMode; // the loop's own mode from the second wait
        rec.processor = pxalarms::kProcessorAutomatic;
        mode_ = mode;
    }
    ~TimedLoop()
    {
        Wait80__DRAVICON_pxalarms(&rec, pxalarms::kStructureEnd);
        DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ref.ticket), &rec.error);
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, &rec.error);
        hostsub::disposeHandle(name_);
        hostsub::disposeHandle(rec.error.source);
    }
    // False when the system refuses the loop's real-time priority.
    bool start()
    {
        AlarmNew__DRAVICON_pxalarms("bench", 0, &ref, &rec.error);
        AlarmActivate80__DRAVICON_pxalarms(&ref, &rec, pxalarms::kAbsoluteUsClock,
                                           pxalarms::kNoFrameSource, 0, 0);
        Wait80__DRAVICON_pxalarms(&rec, pxalarms::kIterationEnd);
        rec.mode = mode_;
        return rec.error.status == 0;
    }
    int32_t wait() { return Wait80__DRAVICON_pxalarms(&rec, pxalarms::kIterationEnd); }
    int64_t scheduledNs() const { return pxalarms::kEpoch1904Ns + rec.expectedStart * 1000; }

    TimeParamRec rec{};
    AlarmRef ref{0, 0, -1};

private:
    LStr** name_ = nullptr;
    uint32_t mode_ = 2;
};

sched_param currentSchedParam(int* policy)
{
    // From the kernel: the library sets priorities by thread id.
    sched_param param{};
    sched_getparam(0, &param);
    *policy = sched_getscheduler(0);
    return param;
}

void BM_WakeUpVsBareSleep(benchmark::State& state)
{
    constexpr int64_t kHalfPeriodNs = 500000;
    TimedLoop loop(1000, 2);
    if (!loop.start())
        return state.SkipWithError("SCHED_FIFO refused: run as root or with CAP_SYS_NICE");
    std::vector<int64_t> loopLateNs, bareLateNs;
    loopLateNs.reserve(state.max_iterations);
    bareLateNs.reserve(state.max_iterations);
    for (auto _ : state) {
        loop.wait();
        const int64_t scheduledNs = loop.scheduledNs();
        loopLateNs.push_back(nowNs() - scheduledNs);
        sleepUntilNs(scheduledNs + kHalfPeriodNs);
        bareLateNs.push_back(nowNs() - (scheduledNs + kHalfPeriodNs));
    }
    bench::reportMedianAndP99(state, "loop", loopLateNs, "bare", bareLateNs, true);
}
BENCHMARK(BM_WakeUpVsBareSleep)->Iterations(3000)->Unit(benchmark::kMillisecond);

void BM_WaitNothingToSleep(benchmark::State& state)
{
    constexpr int kCalls = 100000;
    TimedLoop loop(1000, 1, 1); // catching up since 1904: always due
    if (!loop.start())
        return state.SkipWithError("SCHED_FIFO refused: run as root or with CAP_SYS_NICE");
    double waitNs = 0, clockNs = 0;
    for (auto _ : state) {
        const int64_t startNs = nowNs(CLOCK_MONOTONIC);
        for (int i = 0; i < kCalls; ++i)
            loop.wait();
        const int64_t middleNs = nowNs(CLOCK_MONOTONIC);
        for (int i = 0; i < kCalls; ++i)
            benchmark::DoNotOptimize(nowNs());
        waitNs = static_cast<double>(middleNs - startNs) / kCalls;
        clockNs = static_cast<double>(nowNs(CLOCK_MONOTONIC) - middleNs) / kCalls;
    }
    state.counters["wait_ns"] = waitNs;
    state.counters["clock_gettime_ns"] = clockNs;
    state.counters["cost_ratio"] = waitNs / std::max(clockNs, 1.0);
}
BENCHMARK(BM_WaitNothingToSleep)->Iterations(3)->Unit(benchmark::kMillisecond);

// A flag the measured thread polls, and the moment it saw it.
struct Trial {
    std::atomic<bool> asleep{false};
    std::atomic<int64_t> wokeNs{0};
};

void waitUntilAsleep(const Trial& trial)
{
    while (!trial.asleep.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // into its sleep
}

// AbortAlarm -> the aborted wait returns, once per trial.
std::vector<int64_t> abortToWake(int trials, int* policy, sched_param* param, bool* refused)
{
    std::vector<int64_t> delaysNs;
    for (int i = 0; i < trials && !*refused; ++i) {
        Trial trial;
        std::atomic<int32_t> ticket{-1};
        std::thread sleeper([&] {
            TimedLoop loop(1000000, 2);
            *refused = !loop.start();
            *param = currentSchedParam(policy);
            ticket.store(loop.ref.ticket);
            trial.asleep.store(true);
            if (!*refused)
                loop.wait();
            trial.wokeNs.store(nowNs());
        });
        waitUntilAsleep(trial);
        int32_t status = 0;
        const int64_t abortNs = nowNs();
        AbortAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ticket.load()), &status);
        sleeper.join();
        delaysNs.push_back(trial.wokeNs.load() - abortNs);
    }
    return delaysNs;
}

// A condition variable's signal -> the waiter runs, on the loop's settings.
std::vector<int64_t> handOff(int trials, int policy, const sched_param& param)
{
    std::vector<int64_t> delaysNs;
    for (int i = 0; i < trials; ++i) {
        Trial trial;
        std::mutex mutex;
        std::condition_variable cond;
        bool go = false;
        std::thread sleeper([&] {
            pthread_setschedparam(pthread_self(), policy, &param);
            std::unique_lock<std::mutex> lock(mutex);
            trial.asleep.store(true);
            cond.wait(lock, [&] { return go; });
            trial.wokeNs.store(nowNs());
        });
        waitUntilAsleep(trial);
        const int64_t signalNs = nowNs();
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
        }
        cond.notify_one();
        sleeper.join();
        delaysNs.push_back(trial.wokeNs.load() - signalNs);
    }
    return delaysNs;
}

void BM_AbortToWake(benchmark::State& state)
{
    constexpr int kTrials = 200;
    std::vector<int64_t> abortNs, handOffNs;
    for (auto _ : state) {
        int policy = SCHED_OTHER;
        sched_param param{};
        bool refused = false;
        abortNs = abortToWake(kTrials, &policy, &param, &refused);
        if (refused)
            return state.SkipWithError("SCHED_FIFO refused: run as root or with CAP_SYS_NICE");
        handOffNs = handOff(kTrials, policy, param);
    }
    state.counters["abort_median_us"] = percentile(abortNs, 0.5) / 1e3;
    state.counters["abort_max_us"] = percentile(abortNs, 1.0) / 1e3;
    state.counters["handoff_median_us"] = percentile(handOffNs, 0.5) / 1e3;
    state.counters["handoff_max_us"] = percentile(handOffNs, 1.0) / 1e3;
    state.counters["median_ratio"] = ratio(percentile(abortNs, 0.5), percentile(handOffNs, 0.5));
    state.counters["max_ratio"] = ratio(percentile(abortNs, 1.0), percentile(handOffNs, 1.0));
}
BENCHMARK(BM_AbortToWake)->Iterations(1)->Unit(benchmark::kMillisecond);

long hostAllocations()
{
    using hostsub::HostCall;
    return hostsub::callCount(HostCall::kNumericArrayResize) +
           hostsub::callCount(HostCall::kDSNewHandle) + hostsub::callCount(HostCall::kDSSetHandleSize);
}

void BM_SteadyAllocations(benchmark::State& state)
{
    constexpr int kCalls = 10000;
    TimedLoop loop(1000, 1, 1);
    if (!loop.start())
        return state.SkipWithError("SCHED_FIFO refused: run as root or with CAP_SYS_NICE");
    loop.wait(); // the second call still settles the saved parameters
    long allocations = 0;
    for (auto _ : state) {
        const long heapBefore = g_allocations.load(), hostBefore = hostAllocations();
        for (int i = 0; i < kCalls; ++i)
            loop.wait();
        allocations = g_allocations.load() - heapBefore + hostAllocations() - hostBefore;
    }
    state.counters["allocations_per_iteration"] = static_cast<double>(allocations) / kCalls;
}
BENCHMARK(BM_SteadyAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

struct ThreadFigures {
    std::vector<int64_t> lateNs;
    int64_t cpuNs = 0;
};

// Runs `body(figures)` on n threads at once, each until endNs.
template <class Body>
std::vector<ThreadFigures> onThreads(int n, Body body)
{
    std::vector<ThreadFigures> figures(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (auto& f : figures) {
        f.lateNs.reserve(4000);
        threads.emplace_back([&f, &body] {
            const int64_t cpuStartNs = nowNs(CLOCK_THREAD_CPUTIME_ID);
            body(f);
            f.cpuNs = nowNs(CLOCK_THREAD_CPUTIME_ID) - cpuStartNs;
        });
    }
    for (auto& t : threads)
        t.join();
    return figures;
}

struct ScaleFigures {
    double medianP99Ns = 0, worstP99Ns = 0, cpuPerPeriodNs = 0;
};

ScaleFigures summarise(const std::vector<ThreadFigures>& threads)
{
    std::vector<int64_t> p99s;
    int64_t cpuNs = 0, periods = 0;
    for (const auto& t : threads) {
        p99s.push_back(static_cast<int64_t>(percentile(t.lateNs, 0.99)));
        cpuNs += t.cpuNs;
        periods += static_cast<int64_t>(t.lateNs.size());
    }
    return {percentile(p99s, 0.5), percentile(p99s, 1.0),
            static_cast<double>(cpuNs) / static_cast<double>(std::max<int64_t>(periods, 1))};
}

void BM_Scale(benchmark::State& state)
{
    constexpr int64_t kPeriodNs = 1000000, kRunNs = 1000000000;
    const int n = static_cast<int>(state.range(0));
    ScaleFigures loops, bare;
    for (auto _ : state) {
        std::atomic<bool> refused{false};
        std::atomic<int> policy{SCHED_OTHER}, priority{0};
        const int64_t loopsEndNs = nowNs() + kRunNs;
        loops = summarise(onThreads(n, [&](ThreadFigures& f) {
            TimedLoop loop(kPeriodNs / 1000, 2);
            if (!loop.start())
                return refused.store(true);
            int p = 0;
            priority.store(currentSchedParam(&p).sched_priority);
            policy.store(p);
            while (nowNs() < loopsEndNs && loop.wait() == 0)
                f.lateNs.push_back(nowNs() - loop.scheduledNs());
        }));
        if (refused.load())
            return state.SkipWithError("SCHED_FIFO refused: run as root or with CAP_SYS_NICE");
        const int64_t bareEndNs = nowNs() + kRunNs;
        bare = summarise(onThreads(n, [&](ThreadFigures& f) {
            sched_param param{};
            param.sched_priority = priority.load();
            pthread_setschedparam(pthread_self(), policy.load(), &param);
            for (int64_t nextNs = nowNs() + kPeriodNs; nextNs < bareEndNs; nextNs += kPeriodNs) {
                sleepUntilNs(nextNs);
                f.lateNs.push_back(nowNs() - nextNs);
            }
        }));
    }
    state.counters["loop_p99_median_us"] = loops.medianP99Ns / 1e3;
    state.counters["loop_p99_worst_us"] = loops.worstP99Ns / 1e3;
    state.counters["bare_p99_median_us"] = bare.medianP99Ns / 1e3;
    state.counters["p99_ratio"] = ratio(loops.medianP99Ns, bare.medianP99Ns);
    state.counters["loop_cpu_per_period_us"] = loops.cpuPerPeriodNs / 1e3;
    state.counters["bare_cpu_per_period_us"] = bare.cpuPerPeriodNs / 1e3;
    state.counters["cpu_ratio"] = ratio(loops.cpuPerPeriodNs, bare.cpuPerPeriodNs);
}
BENCHMARK(BM_Scale)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond);

void* countedAllocation(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

}  // namespace

// Every heap allocation of the process is counted, the library's included.
void* operator new(size_t size)
{
    return countedAllocation(size);
}
void* operator new[](size_t size)
{
    return countedAllocation(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept
{
    std::free(block);
}

BENCHMARK_MAIN();
