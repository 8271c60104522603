// chaosDriver.cpp - the loop threads, host threads and producer of a chaos run.
#include "chaosDriver.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chaosChecks.h"
#include "chaosReport.h"
#include "hostRuntime.h"
#include "libraryCalls.h"
#include "pxalarms.h"
#include "session.h"
#include "sourceSession.h"
#include "threadSafety.h"

namespace pxloop {

namespace {

// Loop threads and seats: there is one SeatWorker per index, and the seats array is indexed by the
// ticket a worker holds. Each ticket the library hands out must therefore lie in 0..127, and after
// the run exactly this many tickets must be buyable again.
constexpr int kSeats = 128;
// Triggers 0..3 are created, fired and deleted by host threads and fired by the producer.
// createTrigger uses 128..255 for deliberately bad indices.
constexpr int kTriggers = 4;
// Group names run from chaos-group-0 to chaos-group-2, so host threads keep adding to, listing and
// aborting the same few groups.
constexpr int kGroups = 3;
// The number of distinct host priorities drawn for loops. randomParameters takes every loop
// priority from this pool.
constexpr int kPriorityPool = 40;
constexpr int64_t kNsPerMs = 1000000;
// Wake-up to return of an aborted loop on a loaded 2-core machine, with a
// group start (at most 150 ms) in between; a lost abort takes far longer.
constexpr int64_t kAbortBoundNs = 1000 * kNsPerMs;
// Loop threads still running this long after the last abort have outlived
// the run.
constexpr int64_t kJoinLimitNs = 5000 * kNsPerMs;
// The producer fires every trigger and starts a scan iteration once per 4 ms, and it sets the scan
// deadline 3 ms into each period.
constexpr int64_t kProducerPeriodNs = 4 * kNsPerMs;
// Each host call made while FaultsOn is in effect fails with probability 0.05.
constexpr double kFaultProbability = 0.05;
constexpr char kClockMs[] = "chaos-clock-ms";
constexpr char kClockUs[] = "chaos-clock-us";
constexpr int32_t kFrameInner = 2;  // any frame type but the two named ends a frame
// The value of Seat::phase from a successful activation until finish; the phase is 0 at every
// other time.
constexpr int kPhaseActive = 1;

int64_t monoNs()
{
    return clockNs(CLOCK_MONOTONIC);
}

void sleepNs(int64_t durationNs)
{
    // Splits the duration into seconds and nanoseconds; for example, 1 500 000 000 ns becomes 1 s
    // and 500 000 000 ns. The remainder of an interrupted sleep is discarded, not slept.
    timespec ts{static_cast<time_t>(durationNs / 1000000000), static_cast<long>(durationNs % 1000000000)};
    nanosleep(&ts, nullptr);
}

uint64_t mix(uint64_t a, uint64_t b)
{
    // Derives one 64-bit seed from two. b+1 is scaled by a constant and added to a, so b = 0 still
    // changes the result. Two xor-shift-and-multiply rounds and a final xor-shift then spread
    // every input bit over the output. Nested as mix(seed, mix(worker, cycle)), it gives each
    // cycle its own stream for a given run seed.
    uint64_t z = a + 0x9e3779b97f4a7c15ULL * (b + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

class Rng {
public:
    explicit Rng(uint64_t seed) : engine_(seed) {}
    // in() is inclusive at both ends, so in(0, 7) yields one of eight values. chance(p) is true
    // with probability p.
    int64_t in(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(engine_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine_) < p; }

private:
    std::mt19937_64 engine_;
};

// A mutex that real-time loop threads share with ordinary host threads,
// so it inherits priority.
class CAPABILITY("mutex") PiMutex {
public:
    PiMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // With PTHREAD_PRIO_INHERIT, while a SCHED_OTHER host thread holds the mutex, a real-time
        // loop thread blocked on it lends the holder its priority. Other loop threads then cannot
        // starve the holder.
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~PiMutex() { pthread_mutex_destroy(&mutex_); }
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;
    void lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

class SCOPED_CAPABILITY PiLock {
public:
    // Locks in the constructor and unlocks in the destructor. The capability annotations let the
    // compiler's thread-safety analysis check the GUARDED_BY fields.
    explicit PiLock(PiMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~PiLock() RELEASE() { mutex_.unlock(); }
    PiLock(const PiLock&) = delete;
    PiLock& operator=(const PiLock&) = delete;

private:
    PiMutex& mutex_;
};

// ---- host faults ----------------------------------------------------------

ChaosLedger* g_faultLedger = nullptr;  // set before any thread starts, cleared after all ended
// Set only inside a FaultsOn scope. It is null on main, on the producer, and between host
// operations, so those threads never draw a fault.
thread_local Rng* t_faultRng = nullptr;
// A depth rather than a flag, so FaultsOff scopes may nest.
thread_local int t_faultsSuspended = 0;
// The RTSetCleanupProc faults injected on this thread. createClock and createTrigger zero it
// before creating and read it afterwards to tell whether the host cleanup for the new source was
// registered.
thread_local int t_cleanupFaults = 0;

bool injectFault(hostsub::HostCall call)
{
    // The cheap tests come first. A thread without a generator, or under FaultsOff, draws no
    // random number, so its sequence of draws is unchanged.
    if (t_faultRng == nullptr || t_faultsSuspended > 0 || !t_faultRng->chance(kFaultProbability))
        return false;
    // Indexed by HostCall, so this array must keep the order of hostsub::HostCall.
    static constexpr Counter kCounters[] = {Counter::kFaultNumericArrayResize,
                                           Counter::kFaultDSNewHandle,
                                           Counter::kFaultDSSetHandleSize,
                                           Counter::kFaultRTSetCleanupProc};
    g_faultLedger->add(kCounters[static_cast<int>(call)]);
    // Also counted per thread, for the creators that need to know whether their own cleanup
    // registration was faulted.
    if (call == hostsub::HostCall::kRTSetCleanupProc)
        ++t_cleanupFaults;
    return true;
}

// Host calls made on this thread may fail, drawn from `rng`.
class FaultsOn {
public:
    // Stores the pointer without keeping any previous one and clears it on exit. The pattern is
    // therefore one FaultsOn scope per operation, as cycle and HostThread::run use it.
    explicit FaultsOn(Rng& rng) { t_faultRng = &rng; }
    ~FaultsOn() { t_faultRng = nullptr; }
    FaultsOn(const FaultsOn&) = delete;
    FaultsOn& operator=(const FaultsOn&) = delete;
};

// pxloop's own allocations (name handles) are not what is under test.
class FaultsOff {
public:
    // Raises the per-thread depth for the scope; injectFault returns false while the depth is
    // above zero.
    FaultsOff() { ++t_faultsSuspended; }
    ~FaultsOff() { --t_faultsSuspended; }
    FaultsOff(const FaultsOff&) = delete;
    FaultsOff& operator=(const FaultsOff&) = delete;
};

LStr** hostString(const std::string& text)
{
    // Faults are off for the whole creation, so this thread draws faults only inside library
    // calls.
    FaultsOff off;
    return newHostString(text);
}

// ---- shared state -----------------------------------------------------------

// A ticket's seat as chaos sees it; the mutex makes an abort by ticket and
// the ticket's return exclusive, so every abort is laid to the right cycle.
struct Seat {
    // Guards owner, and orders an abort by ticket against the ticket's return in giveSeatBack.
    PiMutex mutex;
    int owner GUARDED_BY(mutex) = -1;  // the worker holding the ticket
    // Host thread writes (under mutex), the owner's loop thread reads after
    // its waits: monotonic ns of the first abort asked for and of the first
    // one the library took.  Cleared under mutex when a cycle takes the seat.
    std::atomic<int64_t> abortAskedNs{0};
    // Compared with a wait's entry time in checkAbort: a wait that started after this stamp must
    // end aborted.
    std::atomic<int64_t> abortTakenNs{0};
    // The owner's loop thread writes, host threads read: kPhaseActive from
    // its activation to its last period wait.
    std::atomic<int> phase{0};
};

// What chaos knows of one named source: the creators' references it took
// and the host cleanups that will drop some of them at the end.
struct SourceModel {
    // Held around every creation, deletion and fire of the source, so the counts below always
    // agree with what the library was told.
    PiMutex mutex;
    // Creations the library accepted and chaos has not yet deleted. For the scanned-I/O source
    // this is only ever 0 or 1.
    int creatorRefs GUARDED_BY(mutex) = 0;
    // Creations that also registered a host cleanup. runCleanupProcs drops these at the end, in
    // checkSourcesGone.
    int pendingCleanups GUARDED_BY(mutex) = 0;
};

struct World {
    // options and ledger belong to runChaos, and every thread holds World by reference. runChaos
    // must therefore outlive the threads or leave by _exit.
    explicit World(const Options& o, ChaosLedger& l) : options(o), ledger(l) {}
    const Options& options;
    ChaosLedger& ledger;
    // Indexed by ticket, not by worker.
    std::array<Seat, kSeats> seats;
    // Indexed by worker: the ticket it holds, or -1. Readers load it without a lock, then take
    // that seat's mutex and recheck owner, because the worker may have returned the ticket in
    // between.
    std::array<std::atomic<int>, kSeats> workerTicket{};  // written by the worker, read by host threads
    SourceModel clockMs, clockUs, scan;
    std::array<SourceModel, kTriggers> triggers;
    // Written by main, read by every thread at its next decision.
    std::atomic<bool> stop{false};
    // Read by every thread for processor numbers and the affinity mask. It is set from sysconf
    // before any thread starts.
    int processors = 1;
    std::array<int32_t, kPriorityPool> priorities{};  // written before the threads start
};

std::string triggerName(int k)
{
    // For example, trigger 2 gets the library's prefix followed by "2". The same name goes into a
    // loop's record and into TSrcDeleteName.
    return pxalarms::kSoftwareTriggerPrefix + std::to_string(k);
}

std::string workerName(int w)
{
    // "chaos-%03d" turns worker 7 into "chaos-007". This is each structure's name, and it is what
    // abortByName and groups pass to reach a worker's structure.
    char name[16];
    std::snprintf(name, sizeof name, "chaos-%03d", w);
    return name;
}

std::string groupName(int g)
{
    return "chaos-group-" + std::to_string(g);
}

int32_t errorCode(const HostError& error)
{
    // A HostError that did not fail counts as 0, whatever its code field holds.
    return error.failed() ? error.code() : 0;
}

// ---- one loop thread ------------------------------------------------------

enum class Kind { kAbsMs, kAbsUs, kResMs, kResUs, kNamedMs, kNamedUs, kTrigger, kScan };

struct Plan {
    // Choices made once per cycle by cycle(). The timing values themselves live in the record and
    // are changed by changeParameter.
    Kind kind = Kind::kAbsUs;
    int trigger = 0;
    int32_t frameTSrc = pxalarms::kNoFrameSource;
    int32_t structType = 0;
    int64_t iterations = 0;
    bool unsetFirst = false;
    bool strayWait = false;
};

// The four process clocks, which no host thread deletes; a source failure on one of them is a
// breach.
bool isClock(Kind k)
{
    return k == Kind::kAbsMs || k == Kind::kAbsUs || k == Kind::kResMs || k == Kind::kResUs;
}
// Sources whose ticks come only from fire or scan calls, so their periods are counted in those
// ticks.
bool isProduced(Kind k)
{
    return k == Kind::kTrigger || k == Kind::kScan;
}
// Kinds whose ticks are milliseconds. Every other kind except the produced ones counts
// microseconds.
bool isMs(Kind k)
{
    return k == Kind::kAbsMs || k == Kind::kResMs || k == Kind::kNamedMs;
}

// A loop thread. run repeats cycle until stop; each cycle buys a ticket, activates, waits,
// finishes and returns the ticket, recording every result in the ledger.
class SeatWorker {
public:
    SeatWorker(World& world, int index) : world_(world), index_(index), name_(workerName(index)) {}
    // Runs when runChaos returns normally. When a thread had to be detached, runChaos leaves by
    // _exit and this destructor never runs.
    ~SeatWorker() { disposeHostString(nameHandle_); disposeHostString(sourceHandle_); }

    void start() { thread_ = std::thread([this] { run(); }); }
    // The acquire load pairs with the release store at the end of run, so once it reads true the
    // worker's writes are visible to the joining thread.
    bool done() const { return done_.load(std::memory_order_acquire); }
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }

private:
    void run();
    void cycle(uint64_t number);
    void randomParameters(Rng& rng, TimeParamRec& rec, bool first);
    int32_t tsrcType() const;
    bool activated(TimeParamRec& rec);
    bool firstWait(TimeParamRec& rec);
    bool iterate(Rng& rng, TimeParamRec& rec);
    bool changeParameter(Rng& rng, TimeParamRec& rec);
    bool frameWait(Rng& rng, TimeParamRec& rec);
    // The period wait with every check; false when the cycle must end.
    bool waitAndCheck(TimeParamRec& rec, int32_t frameType);
    bool checkAbort(const TimeParamRec& rec, int32_t result, int64_t entryNs);
    void checkReached(const TimeParamRec& rec);
    std::string describe(const TimeParamRec& rec) const;
    void finish(TimeParamRec& rec);
    void strayWait();
    void takeSeat();
    void giveSeatBack();

    World& world_;
    const int index_;
    const std::string name_;
    LStr** nameHandle_ = nullptr;
    LStr** sourceHandle_ = nullptr;
    std::thread thread_;
    // release: pairs with the acquire load in done().
    std::atomic<bool> done_{false};
    // Loop thread only.
    AlarmRef ref_{0, 0, -1};
    // Rebuilt at each cycle. Only the loop thread reads or writes plan_ and the fields below.
    Plan plan_;
    // The expectedStart of the last reached tick. havePrev_ false means the next reached tick
    // starts a new baseline for the drift check.
    int64_t prevStart_ = 0;
    bool havePrev_ = false;
    int32_t refusedCode_ = 0;  // the code a deliberately bad value must get
    bool offsetApplied_ = false;  // the next wait takes a new offset
};

void SeatWorker::run()
{
    // Made once per thread and kept across cycles; the destructor frees it.
    nameHandle_ = hostString(name_);
    // stop is read only between cycles. A cycle already under way ends by its iteration count, by
    // a draw in iterate, or by the abort endLoops sends.
    for (uint64_t n = 0; !world_.stop.load(std::memory_order_relaxed); ++n)
        cycle(n);
    // Published last, after the final cycle has returned its ticket.
    done_.store(true, std::memory_order_release);
}

int32_t SeatWorker::tsrcType() const
{
    // Every kind except the four clocks uses the named-source type, with the source's name in
    // rec.timingSourceName.
    switch (plan_.kind) {
    case Kind::kAbsMs: return pxalarms::kAbsoluteMsClock;
    case Kind::kAbsUs: return pxalarms::kAbsoluteUsClock;
    case Kind::kResMs: return pxalarms::kResettableMsClock;
    case Kind::kResUs: return pxalarms::kResettableUsClock;
    default: return pxalarms::kNamedSource;
    }
}

void SeatWorker::takeSeat()
{
    // Clears the previous owner's abort stamps, then publishes the ticket, all under the seat
    // mutex. A host thread that sees the ticket and locks the seat therefore finds this owner and
    // clean stamps.
    Seat& seat = world_.seats[static_cast<size_t>(ref_.ticket)];
    PiLock lock(seat.mutex);
    seat.owner = index_;
    seat.abortAskedNs.store(0, std::memory_order_relaxed);
    seat.abortTakenNs.store(0, std::memory_order_relaxed);
    world_.workerTicket[static_cast<size_t>(index_)].store(ref_.ticket, std::memory_order_relaxed);
}

void SeatWorker::giveSeatBack()
{
    // The ticket is unpublished and returned under the seat mutex. No abort by ticket can then
    // fall between the return and the clearing of owner and be laid to the next cycle.
    Seat& seat = world_.seats[static_cast<size_t>(ref_.ticket)];
    PiLock lock(seat.mutex);
    world_.workerTicket[static_cast<size_t>(index_)].store(-1, std::memory_order_relaxed);
    HostError error;
    AlarmDeleteRef__DRAVICON_pxalarms(&ref_, error.get());
    world_.ledger.count(Call::kAlarmDeleteRef, errorCode(error));
    world_.ledger.check(Invariant::kTicketsReturned, !error.failed(),
                        name_ + ": its own ticket was refused back: " + error.describe());
    seat.owner = -1;
    ref_.ticket = -1;
}

void SeatWorker::cycle(uint64_t number)
{
    // Seeded from the run seed, the worker index and the cycle number, so a given seed draws the
    // same plan for the same worker and cycle.
    Rng rng(mix(world_.options.seed, mix(static_cast<uint64_t>(index_), number)));
    FaultsOn faults(rng);
    {
        HostError error;
        AlarmNew__DRAVICON_pxalarms(name_.c_str(), 0, &ref_, error.get());
        world_.ledger.count(Call::kAlarmNew, errorCode(error));
        if (error.failed()) {  // a host thread holds a seat for a moment
            // No ticket was sold, so -1 keeps later code from indexing a seat.
            ref_.ticket = -1;
            sleepNs(rng.in(1, 5) * kNsPerMs);
            return;
        }
    }
    takeSeat();
    world_.ledger.add(Counter::kCycles);
    plan_ = Plan{};
    // One of the eight kinds, each equally likely.
    plan_.kind = static_cast<Kind>(rng.in(0, 7));
    plan_.trigger = static_cast<int>(rng.in(0, kTriggers - 1));
    static constexpr int32_t kFrames[] = {
        pxalarms::kNoFrameSource,    pxalarms::kNoFrameSource,     pxalarms::kNoFrameSource,
        pxalarms::kSameAsLoopSource, pxalarms::kResettableMsClock, pxalarms::kResettableUsClock};
    // Three of the six entries are kNoFrameSource, so half of the cycles never make frame waits.
    plan_.frameTSrc = kFrames[rng.in(0, 5)];
    // 80% of cycles use structure type 0; the rest use 1 or 2.
    plan_.structType = rng.chance(0.8) ? 0 : static_cast<int32_t>(rng.in(1, 2));
    plan_.iterations = rng.in(5, 100);
    plan_.unsetFirst = rng.chance(0.05);
    plan_.strayWait = rng.chance(0.1);
    havePrev_ = false;
    refusedCode_ = 0;
    // The first wait takes the initial offset, so checkReached treats it as a newly applied
    // offset.
    offsetApplied_ = true;

    // The previous cycle's source handle is freed only here, after its structure has been
    // deactivated.
    disposeHostString(sourceHandle_);
    // The four clock kinds also fall through to a trigger name; for them, tsrcType supplies the
    // clock as the source type.
    const std::string source = plan_.kind == Kind::kNamedMs   ? kClockMs
                               : plan_.kind == Kind::kNamedUs ? kClockUs
                               : plan_.kind == Kind::kScan    ? pxalarms::kScannedIOTSrcName
                                                              : triggerName(plan_.trigger);
    sourceHandle_ = hostString(source);
    TimeParamRec rec{};
    rec.timingSourceName = sourceHandle_;
    rec.name = nameHandle_;
    randomParameters(rng, rec, true);
    // firstWait runs only after a successful activation, and iterate only after a first wait that
    // kept the cycle going. finish runs in every case.
    if (activated(rec) && firstWait(rec))
        iterate(rng, rec);
    finish(rec);
    // The stray wait comes after deactivation but before the ticket goes back, while this thread
    // still owns the seat.
    if (plan_.strayWait)
        strayWait();
    giveSeatBack();
}

void SeatWorker::randomParameters(Rng& rng, TimeParamRec& rec, bool first)
{
    const Kind k = plan_.kind;
    // Periods of milliseconds: 128 loops at SCHED_FIFO on a small machine
    // must sleep most of the time.
    const int64_t unit = isProduced(k) ? 1 : isMs(k) ? 1 : 1000;
    // Periods are 1..4 ticks for produced sources and 10..50 for millisecond ones. Microsecond
    // ones get 10 000..50 000 ticks, which is also 10..50 ms. The offset is 0 half the time,
    // otherwise a value inside the period.
    rec.period = isProduced(k) ? rng.in(1, 4) : rng.in(10, 50) * unit;
    rec.offset = rng.chance(0.5) ? 0 : rng.in(0, rec.period - 1);
    // Modes 1 and 3 run missed periods back to back: first a phase on the
    // present (2 or 4), or a loop joining an old clock would replay it all.
    rec.mode = first && !(k == Kind::kResMs || k == Kind::kResUs)
                   ? (rng.chance(0.5) ? 2u : 4u)
                   : static_cast<uint32_t>(rng.in(1, 4));
    // From a pool smaller than the mapper's 59 Linux priorities: more
    // distinct priorities than that are refused (-832) by design.
    rec.priority = world_.priorities[static_cast<size_t>(rng.in(0, kPriorityPool - 1))];
    // Half the time automatic; otherwise a processor number from 0 to processors-1.
    rec.processor = rng.chance(0.5) ? pxalarms::kProcessorAutomatic
                                    : static_cast<int32_t>(rng.in(0, world_.processors - 1));
    // Clocks get no time-out (-1) half the time. Every other source always gets a finite time-out
    // of 100..600, set on the next line.
    rec.timeout = isClock(k) && rng.chance(0.5) ? -1 : static_cast<int32_t>(rng.in(5, 600));
    if (!isClock(k))
        rec.timeout = static_cast<int32_t>(rng.in(100, 600));
    // The deadline is -1, or 1 to period ticks.
    rec.deadline = rng.chance(0.5) ? -1 : rng.in(1, rec.period);
    // The frame offset stays -1 except during frameWait.
    rec.frameOffset = -1;
}

bool SeatWorker::activated(TimeParamRec& rec)
{
    AlarmActivate80__DRAVICON_pxalarms(&ref_, &rec, tsrcType(), plan_.frameTSrc, plan_.structType, 0);
    // The record's error field holds the outcome; status 0 means success, whatever code holds.
    const int32_t code = rec.error.status ? rec.error.code : 0;
    world_.ledger.count(Call::kActivate, code);
    if (code == 0)  // release: pairs with the acquire loads of the host threads
        world_.seats[static_cast<size_t>(ref_.ticket)].phase.store(kPhaseActive, std::memory_order_release);
    // The named source was deleted, or a group never filled.
    const bool expected = code == 0 || code == pxalarms::kGroupStartTimedOut ||
                          (code == pxalarms::kNoSuchTimingSource && !isClock(plan_.kind));
    // Only success, a timed-out group start, or a missing source for a non-clock kind count as
    // expected results of activation.
    world_.ledger.check(Invariant::kCodesListed, expected,
                        name_ + ": activation reported " + std::to_string(code));
    if (code == 0)
        return true;
    // The host calls the period wait all the same; it must not wait.
    const int32_t result = Wait80__DRAVICON_pxalarms(&rec, pxalarms::kIterationEnd);
    // The wait after a failed activation must return 0 with kNotWaited; any other outcome is a
    // breach.
    world_.ledger.count(Call::kWait, result);
    world_.ledger.check(Invariant::kCodesListed, result == 0 && rec.wakeReason == pxalarms::kNotWaited,
                        name_ + ": a wait after a failed activation returned " +
                            std::to_string(result) + " with wake reason " +
                            std::to_string(rec.wakeReason));
    return false;
}

bool SeatWorker::firstWait(TimeParamRec& rec)
{
    // In 5% of cycles, a first wait with mode 0 must be refused with -1 and kParameterNotSet. An
    // abort that arrives before this wait takes precedence and ends the cycle.
    if (plan_.unsetFirst) {
        const uint32_t mode = rec.mode;
        rec.mode = 0;
        const int32_t result = Wait80__DRAVICON_pxalarms(&rec, pxalarms::kIterationEnd);
        const int32_t code = rec.error.status ? rec.error.code : 0;
        world_.ledger.count(Call::kWait, code);
        if (code == pxalarms::kStructureAborted || rec.wakeReason == pxalarms::kStructureWasAborted)
            return checkAbort(rec, result, 0), false;
        world_.ledger.check(Invariant::kCodesListed, result == -1 && code == pxalarms::kParameterNotSet,
                            name_ + ": a first wait without a mode returned " +
                                std::to_string(result) + ", code " + std::to_string(code));
        // The report is cleared and the mode restored so that the real first wait below runs as
        // planned.
        rec.error.status = 0;
        rec.error.code = 0;
        rec.mode = mode;
    }
    return waitAndCheck(rec, pxalarms::kIterationEnd);
}

bool SeatWorker::iterate(Rng& rng, TimeParamRec& rec)
{
    for (int64_t i = 0; i < plan_.iterations; ++i) {
        // After stop, each iteration has an even chance of ending the loop normally. Loops that
        // carry on are stopped by the abort from endLoops.
        if (world_.stop.load(std::memory_order_relaxed) && rng.chance(0.5))
            return true;  // the others end by the closing abort
        // About one iteration in ten changes a parameter. With a frame source, three in ten also
        // make a frame wait before the period wait.
        if (rng.chance(0.1) && !changeParameter(rng, rec))
            return false;
        if (plan_.frameTSrc != pxalarms::kNoFrameSource && rng.chance(0.3) && !frameWait(rng, rec))
            return false;
        if (!waitAndCheck(rec, pxalarms::kIterationEnd))
            return false;
    }
    return true;
}

// One timing parameter changed between iterations; now and then a value the
// library must refuse, which the next wait reports without waiting.
bool SeatWorker::changeParameter(Rng& rng, TimeParamRec& rec)
{
    havePrev_ = false;  // the grid may move
    // A copy drawn as a later step (first is false), so its mode ranges over 1..4 for every kind.
    // Only the field picked below is copied back.
    TimeParamRec fresh = rec;
    randomParameters(rng, fresh, false);
    // Seven choices; the default case changes the deadline.
    switch (rng.in(0, 6)) {
    case 0: rec.period = fresh.period; break;
    case 1:
        rec.priority = fresh.priority;
        if (rng.chance(0.1)) {
            // 0 and 70000 lie outside the 1..65535 range the pool is drawn from, and the next wait
            // must refuse them with kBadPriority.
            rec.priority = rng.chance(0.5) ? 0 : 70000;
            refusedCode_ = pxalarms::kBadPriority;
        }
        break;
    case 2:
        rec.processor = fresh.processor;
        if (rng.chance(0.1)) {
            // Three past the last online processor; the next wait must refuse it with
            // kProcessorFailed.
            rec.processor = world_.processors + 3;
            refusedCode_ = pxalarms::kProcessorFailed;
        }
        break;
    case 3: rec.mode = fresh.mode; break;
    case 4:
        // Counts as a new offset only if the value actually changed, because after a new offset
        // checkReached lets modes 1 and 3 start early.
        offsetApplied_ = rec.offset != fresh.offset;
        rec.offset = fresh.offset;
        break;
    case 5: rec.timeout = fresh.timeout; break;
    default: rec.deadline = fresh.deadline; break;
    }
    if (refusedCode_ == 0)
        return true;
    const int32_t code = refusedCode_;
    refusedCode_ = 0;
    // The refused value must come back from this wait with result 0, the expected code and
    // kNotWaited. An abort that won the race ends the cycle instead.
    const int32_t result = Wait80__DRAVICON_pxalarms(&rec, pxalarms::kIterationEnd);
    const int32_t reported = rec.error.status ? rec.error.code : 0;
    world_.ledger.count(Call::kWait, reported);
    if (reported == pxalarms::kStructureAborted || rec.wakeReason == pxalarms::kStructureWasAborted)
        return checkAbort(rec, result, 0);
    world_.ledger.check(Invariant::kCodesListed,
                        result == 0 && reported == code && rec.wakeReason == pxalarms::kNotWaited,
                        name_ + ": a refused value gave result " + std::to_string(result) +
                            ", code " + std::to_string(reported) + ", expected " +
                            std::to_string(code));
    // The host clears the report and goes back to the saved values.
    rec.error.status = 0;
    rec.error.code = 0;
    rec.priority = -1;
    rec.processor = pxalarms::kProcessorUnset;
    return true;
}

bool SeatWorker::frameWait(Rng& rng, TimeParamRec& rec)
{
    // A separate frame clock restarts each iteration, so a one-tick offset
    // is a short sleep; on the loop's own source a frame starts at once.
    const bool ownClock = plan_.frameTSrc == pxalarms::kResettableMsClock ||
                          plan_.frameTSrc == pxalarms::kResettableUsClock;
    // On a separate resettable clock, 30% of frame waits use an offset: 1 on the ms clock, 500 on
    // the µs clock. All other frame waits use -1.
    rec.frameOffset =
        ownClock && rng.chance(0.3) ? (plan_.frameTSrc == pxalarms::kResettableMsClock ? 1 : 500) : -1;
    const bool ok = waitAndCheck(rec, kFrameInner);
    // Reset so the next period wait doesn't carry a frame offset.
    rec.frameOffset = -1;
    return ok;
}

bool SeatWorker::waitAndCheck(TimeParamRec& rec, int32_t frameType)
{
    // The entry time is taken before the call, for the lost-abort test in checkAbort.
    const int64_t entryNs = monoNs();
    const int32_t result = Wait80__DRAVICON_pxalarms(&rec, frameType);
    const int32_t code = rec.error.status ? rec.error.code : 0;
    // The record's code wins when it is set. Otherwise the return value is counted, so a -1 from a
    // thread without a structure counts as one of the wait's listed results.
    world_.ledger.count(Call::kWait, code != 0 ? code : result);
    // The abort check comes first: an aborted wait may also report other codes, and it ends the
    // cycle without the later checks.
    if (!checkAbort(rec, result, entryNs))
        return false;
    // A failed or missing source ends the cycle; it is a breach only for the four clocks.
    if (rec.wakeReason == pxalarms::kSourceFailed || code == pxalarms::kNoSuchTimingSource ||
        code == pxalarms::kTimingSourceFailed) {
        world_.ledger.add(Counter::kSourceFailuresSeen);
        // Clocks of the process and a loop's private clock never go away.
        world_.ledger.check(Invariant::kCodesListed, !isClock(plan_.kind),
                            name_ + ": its clock failed with " + std::to_string(code));
        return false;
    }
    // On its own active structure, any other nonzero result or code is unexpected.
    if (code != 0 || result != 0) {
        world_.ledger.check(Invariant::kCodesListed, false,
                            name_ + ": a wait on its own active structure returned " +
                                std::to_string(result) + ", code " + std::to_string(code));
        return false;
    }
    if (rec.wakeReason == pxalarms::kTickReached) {
        // Period waits get the full schedule checks; frame waits only compare the frame's actual
        // and expected starts.
        if (frameType == pxalarms::kIterationEnd)
            checkReached(rec);
        else
            world_.ledger.check(Invariant::kNoEarlyWake,
                                rec.frameActualStart >= rec.frameExpectedStart,
                                name_ + ": a frame began at tick " +
                                    std::to_string(rec.frameActualStart) + " before " +
                                    std::to_string(rec.frameExpectedStart));
    } else {
        havePrev_ = false;  // a time-out does not advance the schedule
        offsetApplied_ = false;
    }
    return true;
}

// False when the wait ended by an abort (the cycle ends).
bool SeatWorker::checkAbort(const TimeParamRec& rec, int32_t result, int64_t entryNs)
{
    // The stamps are read without the seat mutex. Host threads write them under it, and this
    // thread, the seat's owner, only compares them.
    const Seat& seat = world_.seats[static_cast<size_t>(ref_.ticket)];
    // An abort can show up as the return value, the wake reason, or the record's code.
    const bool aborted = result == pxalarms::kStructureAborted ||
                         rec.wakeReason == pxalarms::kStructureWasAborted ||
                         (rec.error.status && rec.error.code == pxalarms::kStructureAborted);
    const int64_t askedNs = seat.abortAskedNs.load(std::memory_order_relaxed);
    const int64_t takenNs = seat.abortTakenNs.load(std::memory_order_relaxed);
    // When the wait was not aborted, the lost-abort test needs three things: a real entry time
    // (not 0), a wait that actually waited, and an abort taken before the entry. Example: the
    // abort was taken at 1 000 000 ns and the wait entered at 1 004 000 ns, then returned on a
    // tick; that is a breach reported as 4 us.
    if (!aborted) {
        // A wait begun after the library took an abort must end by it,
        // whatever its tick or its source did.
        if (entryNs != 0 && rec.wakeReason != pxalarms::kNotWaited && takenNs != 0 && takenNs < entryNs)
            world_.ledger.check(Invariant::kNoLostAbort, false,
                                name_ + ": a wait begun " + std::to_string((entryNs - takenNs) / 1000) +
                                    " us after its abort returned with wake reason " +
                                    std::to_string(rec.wakeReason));
        return true;
    }
    world_.ledger.add(Counter::kAbortsSeen);
    // takeSeat cleared the stamps when this cycle began. An abort with no ask stamp was therefore
    // never requested in this cycle.
    if (!world_.ledger.check(Invariant::kNoLostAbort, askedNs != 0,
                             name_ + ": aborted though no abort was asked for its cycle"))
        return false;
    // Measured from the first ask, not from when the library took it, up to this return. For
    // example, asked at t and seen at t + 3 ms gives 3 000 000 ns, checked against the 1 000 000
    // 000 ns bound.
    const int64_t latencyNs = monoNs() - askedNs;
    world_.ledger.abortToReturnNs.note(latencyNs);
    world_.ledger.check(Invariant::kAbortBound, latencyNs <= kAbortBoundNs,
                        name_ + ": abort to return took " + std::to_string(latencyNs / 1000) + " us");
    return false;
}

// The loop's source and parameters, for a breach's text.
std::string SeatWorker::describe(const TimeParamRec& rec) const
{
    // Indexed by Kind, so the names must follow the enum's order.
    static constexpr const char* kKinds[] = {"abs-ms", "abs-us", "resettable-ms", "resettable-us",
                                             "named-ms", "named-us", "trigger", "scan"};
    return std::string(" (") + kKinds[static_cast<int>(plan_.kind)] + ", frame source " +
           std::to_string(plan_.frameTSrc) + ", mode " + std::to_string(rec.mode) + ", period " +
           std::to_string(rec.period) + ", offset " + std::to_string(rec.offset) + ", time-out " +
           std::to_string(rec.timeout) + " ms)";
}

void SeatWorker::checkReached(const TimeParamRec& rec)
{
    ChaosLedger& ledger = world_.ledger;
    // Every reached period tick counts as one iteration, even when a check below fails.
    ledger.add(Counter::kIterations);
    // A new offset reschedules at once: modes 1 and 3 then start now even
    // when the kept schedule lies ahead.
    const bool startsNow = offsetApplied_ && (rec.mode == pxalarms::kRunMissedPeriods ||
                                              rec.mode == pxalarms::kRunMissedOnNewPhase);
    // offsetApplied_ holds for exactly one reached tick. startsNow excuses that one tick for
    // starting early in modes 1 and 3.
    offsetApplied_ = false;
    ledger.check(Invariant::kNoEarlyWake, startsNow || rec.actualStart >= rec.expectedStart,
                 name_ + ": woke at tick " + std::to_string(rec.actualStart) + " before " +
                     std::to_string(rec.expectedStart) + describe(rec));
    if (plan_.kind == Kind::kAbsMs || plan_.kind == Kind::kAbsUs) {
        const int64_t tickNs = plan_.kind == Kind::kAbsMs ? kNsPerMs : 1000;
        // kEpoch1904Ns plus expectedStart ticks gives the tick's start on the same ns scale as
        // wakeTime. On the ms clock, an expectedStart of 5 begins at kEpoch1904Ns + 5 000 000.
        const int64_t startNs = pxalarms::kEpoch1904Ns + rec.expectedStart * tickNs;
        ledger.check(Invariant::kNoEarlyWake, startsNow || rec.wakeTime >= startNs,
                     name_ + ": woke " + std::to_string(startNs - rec.wakeTime) +
                         " ns before its tick" + describe(rec));
        // Only mode 2 wakes at a tick's start: mode 4 and late modes 1 and 3
        // start within the present tick.
        if (rec.mode == pxalarms::kSkipMissedPeriods)
            ledger.wakeLatencyNs.note(rec.wakeTime - startNs);
    }
    const int64_t periodTicks = rec.period;
    // The drift test needs a previous tick in the same grid and runs only for modes 1 and 2.
    if (havePrev_ && periodTicks > 0 &&
        (rec.mode == pxalarms::kRunMissedPeriods || rec.mode == pxalarms::kSkipMissedPeriods)) {
        const int64_t steps = rec.expectedStart - prevStart_;
        // On time, the schedule moves by one period.  Mode 1 never skips;
        // a mode-2 skip lands on the next point of the offset's grid (the
        // phase of that grid, not of the schedule so far).
        bool kept = steps == periodTicks;
        // Otherwise, a mode-2 move is kept only when it lands on the offset's grid and the grid
        // point before it is no later than the wake-up permits.
        if (!kept && rec.mode == pxalarms::kSkipMissedPeriods && steps > 0) {
            // The phase of expectedStart on the offset's grid, kept non-negative by the second
            // modulo. With offset 3 and period 10, expectedStart 43 gives ((40 % 10) + 10) % 10 =
            // 0, which is on the grid; 45 gives 2, which is off it.
            const int64_t phase =
                ((rec.expectedStart - rec.offset) % periodTicks + periodTicks) % periodTicks;
            // Slack for a producer that ran ahead: 5 ticks on ms sources, 2 on produced ones, and
            // 5000 (that is, 5 ms) on µs ones.
            const int64_t slackTicks = isMs(plan_.kind) ? 5 : isProduced(plan_.kind) ? 2 : 5000;
            // The wait reads its source again before it reschedules, and a
            // producer may have run ahead in between: the grid point is
            // then the first after a tick no later than the wake-up's.
            kept = phase == 0 && (rec.expectedStart - periodTicks <= rec.actualEnd + slackTicks ||
                                  rec.expectedStart - periodTicks <= rec.actualStart);
            // Skipped periods are the step rounded up to whole periods, less the one normal step.
            // A step of 30 at period 10 gives (30 + 9) / 10 - 1 = 2; a step of 25 also gives 2.
            if (kept)
                ledger.add(Counter::kSkippedPeriods,
                           static_cast<uint64_t>((steps + periodTicks - 1) / periodTicks - 1));
        }
        ledger.check(Invariant::kNoDrift, kept,
                     name_ + ": moved its start from " + std::to_string(prevStart_) + " to " +
                         std::to_string(rec.expectedStart) + ", evaluated at " +
                         std::to_string(rec.actualEnd) + describe(rec));
    }
    // Updated after every reached tick, whether it passed or not, so a single breach doesn't make
    // every later step look like drift.
    prevStart_ = rec.expectedStart;
    havePrev_ = true;
}

// The end of the structure, as a host ends it after an abort or a failure.
void SeatWorker::finish(TimeParamRec& rec)
{
    // The phase goes back to 0 before the structure ends. This release store pairs with the
    // acquire loads in oddCalls, which from then on stops deactivating this structure from a host
    // thread.
    world_.seats[static_cast<size_t>(ref_.ticket)].phase.store(0, std::memory_order_release);
    // Abort and source-failure reports are cleared so that the structure-end wait runs; any other
    // code is left in the record.
    if (rec.error.status && (rec.error.code == pxalarms::kStructureAborted ||
                             rec.error.code == pxalarms::kNoSuchTimingSource ||
                             rec.error.code == pxalarms::kTimingSourceFailed))
        rec.error.status = 0;
    const int32_t result = Wait80__DRAVICON_pxalarms(&rec, pxalarms::kStructureEnd);
    world_.ledger.count(Call::kWait, result);
    HostError error;
    // Deactivation from the thread the structure ran on must succeed.
    DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ref_.ticket), error.get());
    world_.ledger.count(Call::kDeactivate, errorCode(error));
    world_.ledger.check(Invariant::kCodesListed, !error.failed(),
                        name_ + ": deactivation on its own thread reported " + error.describe());
    {
        FaultsOff off;
        // Whatever handle the library left in rec.error.source is freed with faults off;
        // disposeHandle ignores null.
        hostsub::disposeHandle(rec.error.source);
    }
}

// A period wait after deactivation must be refused, never run on a record.
void SeatWorker::strayWait()
{
    // Every field is valid, so only the missing structure can explain a refusal.
    TimeParamRec stray{};
    stray.name = nameHandle_;
    stray.timingSourceName = sourceHandle_;
    stray.period = 10;
    stray.mode = pxalarms::kSkipMissedPeriods;
    stray.priority = 100;
    stray.timeout = 10;
    stray.processor = pxalarms::kProcessorAutomatic;
    stray.offset = 0;
    stray.deadline = -1;
    const int32_t result = Wait80__DRAVICON_pxalarms(&stray, pxalarms::kIterationEnd);
    const int32_t code = stray.error.status ? stray.error.code : 0;
    world_.ledger.count(Call::kWait, code);
    // After deactivation, the wait must return -1 with kNoSuchStructure.
    world_.ledger.check(Invariant::kCodesListed, result == -1 && code == pxalarms::kNoSuchStructure,
                        name_ + ": a wait after deactivation returned " + std::to_string(result) +
                            ", code " + std::to_string(code));
    FaultsOff off;
    hostsub::disposeHandle(stray.error.source);
}

// ---- host threads ----------------------------------------------------------

class HostThread {
public:
    HostThread(World& world, int index) : world_(world), index_(index) {}
    void start() { thread_ = std::thread([this] { run(); }); }
    void join() { thread_.join(); }

private:
    void run();
    void operate(Rng& rng);
    void abortByTicket(Rng& rng);
    void abortByName(Rng& rng);
    void createClock(Rng& rng);
    void deleteSource(SourceModel& model, const std::string& name, bool abortUsers);
    void createTrigger(Rng& rng);
    void fireTrigger(Rng& rng);
    void scanCreateOrDestroy(Rng& rng);
    void groups(Rng& rng);
    void oddCalls(Rng& rng);

    World& world_;
    const int index_;
    std::thread thread_;
};

void HostThread::run()
{
    for (uint64_t n = 0; !world_.stop.load(std::memory_order_relaxed); ++n) {
        // A fresh generator for each operation, seeded from the run seed and 1000 + index. Worker
        // seeds use indices 0..127, so the two never share an input.
        Rng rng(mix(world_.options.seed, mix(1000 + static_cast<uint64_t>(index_), n)));
        {
            // Faults are on only for the operation itself, not for the sleep that follows.
            FaultsOn faults(rng);
            operate(rng);
        }
        // Sleeps 0.5 to 4 ms between operations.
        sleepNs(rng.in(500, 4000) * 1000);
    }
}

void HostThread::operate(Rng& rng)
{
    // Twenty equal draws. Aborts by ticket take 4 and groups take 3. Abort by name, clock
    // creation, fires, scan changes and odd calls take 2 each. Clock deletion, trigger creation
    // and trigger deletion take 1 each.
    switch (rng.in(0, 19)) {
    case 0:
    case 1:
    case 2:
    case 3: abortByTicket(rng); break;
    case 4:
    case 5: abortByName(rng); break;
    case 6:
    case 7: createClock(rng); break;
    case 8: {
        const bool ms = rng.chance(0.5);
        deleteSource(ms ? world_.clockMs : world_.clockUs, ms ? kClockMs : kClockUs, rng.chance(0.5));
        break;
    }
    case 9: createTrigger(rng); break;
    case 10: {
        const int k = static_cast<int>(rng.in(0, kTriggers - 1));
        deleteSource(world_.triggers[static_cast<size_t>(k)], triggerName(k), rng.chance(0.5));
        break;
    }
    case 11:
    case 12: fireTrigger(rng); break;
    case 13:
    case 14: scanCreateOrDestroy(rng); break;
    case 15:
    case 16:
    case 17: groups(rng); break;
    default: oddCalls(rng); break;
    }
}

void HostThread::abortByTicket(Rng& rng)
{
    // Picks a random worker, not a random ticket, so tickets no worker holds are left alone.
    const int w = static_cast<int>(rng.in(0, kSeats - 1));
    const int ticket = world_.workerTicket[static_cast<size_t>(w)].load(std::memory_order_relaxed);
    if (ticket < 0)
        return;
    Seat& seat = world_.seats[static_cast<size_t>(ticket)];
    PiLock lock(seat.mutex);
    // The ticket read above may already have been returned or resold to another worker. The owner
    // check under the lock makes the abort land on this worker's current cycle.
    if (seat.owner != w)
        return;
    int64_t none = 0;
    // Stamps the ask only if none is set yet, so checkAbort measures latency from the first abort
    // of the cycle.
    seat.abortAskedNs.compare_exchange_strong(none, monoNs(), std::memory_order_relaxed);
    int32_t status = 0;
    AbortAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ticket), &status);
    world_.ledger.count(Call::kAbortAlarm, status);
    // Any ticket a worker holds must accept an abort.
    world_.ledger.check(Invariant::kCodesListed, status == 0,
                        "AbortAlarm of a sold ticket reported " + std::to_string(status));
    world_.ledger.add(Counter::kAbortsByTicket);
    none = 0;
    // The taken stamp follows the call's return, so a wait entered after it must end aborted.
    seat.abortTakenNs.compare_exchange_strong(none, monoNs(), std::memory_order_relaxed);
}

void HostThread::abortByName(Rng& rng)
{
    const int w = static_cast<int>(rng.in(0, kSeats - 1));
    const int ticket = world_.workerTicket[static_cast<size_t>(w)].load(std::memory_order_relaxed);
    if (ticket < 0)
        return;
    Seat& seat = world_.seats[static_cast<size_t>(ticket)];
    PiLock lock(seat.mutex);
    if (seat.owner != w)
        return;
    const int64_t askedNs = monoNs();
    int64_t none = 0;
    const bool first = seat.abortAskedNs.compare_exchange_strong(none, askedNs, std::memory_order_relaxed);
    HostError error;
    // The worker's name reaches the structure its ticket holds, and the seat lock keeps the ticket
    // from being returned meanwhile.
    AlarmAbort__DRAVICON_pxalarms(workerName(w).c_str(), 0, error.get());
    // AbortAlarm underneath writes only `code`.
    const int32_t code = error.code();
    world_.ledger.count(Call::kAlarmAbort, code);
    world_.ledger.add(Counter::kAbortsByName);
    // Success stamps the taken time. A failure undoes the ask stamp this call set, unless an abort
    // was already taken this cycle.
    if (code == 0) {
        none = 0;
        seat.abortTakenNs.compare_exchange_strong(none, monoNs(), std::memory_order_relaxed);
    } else if (first && seat.abortTakenNs.load(std::memory_order_relaxed) == 0) {
        // Not active: nothing was stored, so nothing was asked.
        seat.abortAskedNs.store(0, std::memory_order_relaxed);
    }
}

void HostThread::createClock(Rng& rng)
{
    const bool ms = rng.chance(0.5);
    // The PX variants take a mutable name and a flag of 1. They are the only clock creations
    // counted toward pending host cleanups.
    const bool px = rng.chance(0.5);
    SourceModel& model = ms ? world_.clockMs : world_.clockUs;
    std::string name = ms ? kClockMs : kClockUs;
    TSrcRef ref{0, 0, 0};
    HostError error;
    // The model's lock spans both the creation and the count update, so a concurrent delete always
    // sees counts that match the library.
    PiLock lock(model.mutex);
    // Zeroed under the lock just before the call, so it counts only the faults of this creation.
    t_cleanupFaults = 0;
    Call call;
    if (px) {
        call = ms ? Call::kTSrcNewTickTimerPX : Call::kTSrcNewTSCPX;
        if (ms)
            TSrcNewTickTimerPX__DRAVICON_pxalarms(&name[0], &ref, 1, error.get());
        else
            TSrcNewTSCPX__DRAVICON_pxalarms(&name[0], &ref, 1, error.get());
    } else {
        call = ms ? Call::kTSrcNewTickTimer : Call::kTSrcNewTSC;
        if (ms)
            TSrcNewTickTimer__DRAVICON_pxalarms(name.c_str(), &ref, error.get());
        else
            TSrcNewTSC__DRAVICON_pxalarms(name.c_str(), &ref, error.get());
    }
    world_.ledger.count(call, errorCode(error));
    if (error.failed())
        return;
    ++model.creatorRefs;
    // A PX creation whose RTSetCleanupProc was faulted registered no cleanup, so only the other PX
    // creations become pending.
    if (px && t_cleanupFaults == 0)
        ++model.pendingCleanups;
}

void HostThread::deleteSource(SourceModel& model, const std::string& name, bool abortUsers)
{
    PiLock lock(model.mutex);
    // The third field carries abortUsers into the delete.
    TSrcRef ref{0, 0, abortUsers ? 1 : 0};
    HostError error;
    TSrcDeleteName__DRAVICON_pxalarms(name.c_str(), &ref, error.get());
    world_.ledger.count(Call::kTSrcDeleteName, errorCode(error));
    world_.ledger.add(abortUsers ? Counter::kSourceDeletesWithAbort : Counter::kSourceDeletesWithoutAbort);
    const bool held = model.creatorRefs > 0;
    // The delete must succeed exactly when chaos still holds a creation. For example, success with
    // creatorRefs 0 is a breach, and so is failure with creatorRefs 2.
    world_.ledger.check(Invariant::kSourcesGone, held != error.failed(),
                        "TSrcDeleteName(" + name + ") with " + std::to_string(model.creatorRefs) +
                            " creations left reported " + std::to_string(errorCode(error)));
    if (!error.failed() && held)
        --model.creatorRefs;
}

void HostThread::createTrigger(Rng& rng)
{
    // 5% of creations use an index from 128 to 255, which must always be refused with
    // kBadTriggerIndex, whatever exists.
    const bool outside = rng.chance(0.05);
    const int k = outside ? static_cast<int>(rng.in(128, 255)) : static_cast<int>(rng.in(0, kTriggers - 1));
    int32_t status = 0;
    if (outside) {
        CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(static_cast<uint8_t>(k), &status);
        world_.ledger.count(Call::kCreateTrigger, status);
        world_.ledger.check(Invariant::kCodesListed, status == pxalarms::kBadTriggerIndex,
                            "creating trigger " + std::to_string(k) + " reported " + std::to_string(status));
        return;
    }
    SourceModel& model = world_.triggers[static_cast<size_t>(k)];
    PiLock lock(model.mutex);
    t_cleanupFaults = 0;
    CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(static_cast<uint8_t>(k), &status);
    world_.ledger.count(Call::kCreateTrigger, status);
    // With no creation held, any status passes. With a creation held, the library must answer
    // kTriggerExists.
    world_.ledger.check(Invariant::kCodesListed, model.creatorRefs == 0 || status == pxalarms::kTriggerExists,
                        "creating trigger " + std::to_string(k) + " that exists reported " +
                            std::to_string(status));
    if (status != 0)
        return;
    ++model.creatorRefs;
    // As in createClock, a faulted cleanup registration leaves the creation without a pending
    // cleanup.
    if (t_cleanupFaults == 0)
        ++model.pendingCleanups;
}

void HostThread::fireTrigger(Rng& rng)
{
    const int k = static_cast<int>(rng.in(0, kTriggers - 1));
    // 5% of fires use a count of -1 or 0, which must give kBadTriggerCount. The rest fire 1 to 5
    // ticks and must succeed, except that kNoSuchTimingSource is also accepted when no creation is
    // held.
    const int32_t count = rng.chance(0.05) ? static_cast<int32_t>(rng.in(-1, 0)) : static_cast<int32_t>(rng.in(1, 5));
    SourceModel& model = world_.triggers[static_cast<size_t>(k)];
    PiLock lock(model.mutex);
    int32_t status = 0;
    FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(static_cast<uint8_t>(k), count, &status);
    world_.ledger.count(Call::kFireTrigger, status);
    const int32_t expected = count < 1 ? pxalarms::kBadTriggerCount : 0;
    world_.ledger.check(Invariant::kCodesListed,
                        status == expected ||
                            (model.creatorRefs == 0 && status == pxalarms::kNoSuchTimingSource),
                        "firing trigger " + std::to_string(k) + " with " + std::to_string(count) +
                            " reported " + std::to_string(status));
}

void HostThread::scanCreateOrDestroy(Rng& rng)
{
    SourceModel& model = world_.scan;
    PiLock lock(model.mutex);
    int32_t status = 0;
    // Ten draws: 0..4 create (50%), 5..8 destroy (40%), and 9 deletes by name (10%).
    const int what = static_cast<int>(rng.in(0, 9));
    if (what < 5) {
        CreateScannedIOTSrc__DRAVICON_pxalarms(&status);
        world_.ledger.count(Call::kCreateScan, status);
        world_.ledger.check(Invariant::kCodesListed,
                            model.creatorRefs == 0 || status == pxalarms::kTriggerExists,
                            "creating the scanned-I/O source twice reported " + std::to_string(status));
        // Set to 1 rather than raised, because this source exists once or not at all.
        if (status == 0)
            model.creatorRefs = 1;
    } else if (what < 9) {
        DestroyScannedIOTSrc__DRAVICON_pxalarms(&status);
        world_.ledger.count(Call::kDestroyScan, status);
        // The destroy must succeed exactly when chaos holds the creation.
        world_.ledger.check(Invariant::kSourcesGone, (model.creatorRefs == 1) == (status == 0),
                            "destroying the scanned-I/O source (created: " +
                                std::to_string(model.creatorRefs) + ") reported " + std::to_string(status));
        // After a destroy, successful or not, chaos holds no creation.
        model.creatorRefs = 0;
    } else {
        // Host code deleting the engine's name: it takes the engine's
        // reference, never a running loop's.
        TSrcRef ref{0, 0, rng.chance(0.5) ? 1 : 0};
        HostError error;
        TSrcDeleteName__DRAVICON_pxalarms(pxalarms::kScannedIOTSrcName, &ref, error.get());
        world_.ledger.count(Call::kTSrcDeleteName, errorCode(error));
        // Deleting the name must succeed exactly when the engine's creation is held, and it uses
        // up that creation.
        world_.ledger.check(Invariant::kSourcesGone, (model.creatorRefs == 1) != error.failed(),
                            "deleting the scanned-I/O name (created: " + std::to_string(model.creatorRefs) +
                                ") reported " + std::to_string(errorCode(error)));
        model.creatorRefs = 0;
    }
}

void HostThread::groups(Rng& rng)
{
    const std::string group = groupName(static_cast<int>(rng.in(0, kGroups - 1)));
    // Made with faults off by hostString, and freed at the end of this function.
    LStr** groupHandle = hostString(group);
    HostError error;
    // Five draws: add a worker to the group (40%), reset the group, list its members, or abort it.
    switch (rng.in(0, 4)) {
    case 0:
    case 1: {
        PXBoolean allowMove = rng.chance(0.5) ? 1 : 0;
        // Always a time-out: a member that never comes must not hold the rest.
        AlarmAddToGroup__DRAVICON_pxalarms(workerName(static_cast<int>(rng.in(0, kSeats - 1))).c_str(),
                                           groupHandle, static_cast<int32_t>(rng.in(20, 150)),
                                           &allowMove, error.get());
        world_.ledger.count(Call::kAddToGroup, errorCode(error));
        break;
    }
    case 2:
        ResetGroup__DRAVICON_pxalarms(groupHandle, error.get());
        world_.ledger.count(Call::kResetGroup, errorCode(error));
        break;
    case 3:
        // Walks member indices. A failure or a -1 written back into `at` ends the walk early, and
        // the bound of kSeats + 1 steps ends it even if -1 never comes.
        for (int32_t index = 0; index >= 0 && index < kSeats + 1; ++index) {
            LStr** member = nullptr;
            int32_t at = index;
            // A failure from the previous index must not stay in the error and end this round.
            error.clear();
            GetGroupMember__DRAVICON_pxalarms(groupHandle, &at, &member, error.get());
            world_.ledger.count(Call::kGetGroupMember, errorCode(error));
            {
                FaultsOff off;
                // Each member's name handle is freed before the next call, with faults off.
                hostsub::disposeHandle(member);
            }
            if (error.failed() || at == -1)
                break;
        }
        break;
    default: {
        PXBoolean unused = 0;
        AbortGroup__DRAVICON_pxalarms(groupHandle, &unused, error.get());
        world_.ledger.count(Call::kAbortGroup, errorCode(error));
        // AbortGroup must report kGroupAborted every time, whichever group name was drawn.
        world_.ledger.check(Invariant::kCodesListed, errorCode(error) == pxalarms::kGroupAborted,
                            "AbortGroup reported " + std::to_string(errorCode(error)));
        break;
    }
    }
    FaultsOff off;
    disposeHostString(groupHandle);
}

void HostThread::oddCalls(Rng& rng)
{
    ChaosLedger& ledger = world_.ledger;
    // Seven draws; the last one is the default case.
    switch (rng.in(0, 6)) {
    case 0: {
        // Three log modes, each equally likely. SetLogMode returns no status, so it is counted as
        // 0.
        static constexpr int32_t kModes[] = {pxalarms::kLogTrace, pxalarms::kLogOff,
                                             pxalarms::kLogOffAlias};
        SetLogMode__DRAVICON_pxalarms(kModes[rng.in(0, 2)]);
        ledger.count(Call::kSetLogMode, 0);
        break;
    }
    case 1: {
        const uint32_t amount = static_cast<uint32_t>(rng.in(50, 500));
        const int kind = static_cast<int>(rng.in(0, 3));
        const int64_t beforeNs = monoNs();
        // Kinds 0 and 1 wait for an amount of 50..500 and are checked against beforeNs + amount
        // µs; for example, amount 200 on kind 0 must return no earlier than before + 200 000 ns.
        // Kinds 2 and 3 use their returned value, scaled by 1000 for kind 2, as the time they must
        // reach.
        const int64_t returned = kind == 0   ? iTSC_WaitMicroSeconds_C(amount) * 1000
                                 : kind == 1 ? iTSC_WaitClocks_C(amount * 1000)
                                 : kind == 2 ? iTSC_WaitUntilNextMultipleMicroSeconds_C(amount) * 1000
                                             : iTSC_WaitUntilNextMultipleClocks_C(amount * 1000);
        const int64_t afterNs = monoNs();
        ledger.count(Call::kHighResWait, 0);
        const int64_t reachedNs = kind < 2 ? beforeNs + amount * 1000 : returned;
        // Only kind 2 gets 1000 ns of slack below the time it must reach.
        ledger.check(Invariant::kNoEarlyWake, afterNs >= reachedNs - (kind == 2 ? 1000 : 0),
                     "a high-resolution wait returned " + std::to_string(reachedNs - afterNs) +
                         " ns early");
        break;
    }
    case 2: {
        HostError error;
        // A name no structure uses, and ticket 200 (beyond all 128 seats), must each be refused
        // with kNoSuchStructure by all three calls.
        AlarmAbort__DRAVICON_pxalarms("chaos-nobody", 0, error.get());
        ledger.count(Call::kAlarmAbort, error.code());
        int32_t status = 0;
        AbortAlarm__DRAVICON_pxalarms(200, &status);
        ledger.count(Call::kAbortAlarm, status);
        HostError deactivation;
        DeactivateAlarm__DRAVICON_pxalarms(200, deactivation.get());
        ledger.count(Call::kDeactivate, errorCode(deactivation));
        ledger.check(Invariant::kCodesListed,
                     error.code() == pxalarms::kNoSuchStructure &&
                         status == pxalarms::kNoSuchStructure &&
                         errorCode(deactivation) == pxalarms::kNoSuchStructure,
                     "an unknown structure was not refused with -804");
        break;
    }
    case 3: {
        // Deactivation from a thread the structure is not active on.
        const int w = static_cast<int>(rng.in(0, kSeats - 1));
        const int ticket = world_.workerTicket[static_cast<size_t>(w)].load(std::memory_order_relaxed);
        if (ticket < 0)
            break;
        Seat& seat = world_.seats[static_cast<size_t>(ticket)];
        PiLock lock(seat.mutex);
        // Only while the structure is active on its thread: a record not
        // yet activated loses a stored abort to this call (see README).
        if (seat.owner != w || seat.phase.load(std::memory_order_acquire) != kPhaseActive)
            break;
        HostError error;
        DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ticket), error.get());
        ledger.count(Call::kDeactivate, errorCode(error));
        // The phase is read again after the call. If the owner finished meanwhile, any result
        // passes; while it stays active, the call must be refused.
        const bool stillActive = seat.phase.load(std::memory_order_acquire) == kPhaseActive;
        ledger.check(Invariant::kCodesListed, !stillActive || errorCode(error) == pxalarms::kNoSuchStructure,
                     "DeactivateAlarm from another thread reported " +
                         std::to_string(errorCode(error)) + ", not -804");
        break;
    }
    case 4: {
        // Buys a seat when one is free and gives it back at once.
        AlarmRef ref{0, 0, -1};
        // Buying a ticket can fail when every seat is held; that failure is counted but is not a
        // breach.
        HostError error;
        AlarmNew__DRAVICON_pxalarms("chaos-host", 0, &ref, error.get());
        ledger.count(Call::kAlarmNew, errorCode(error));
        if (error.failed())
            break;
        HostError back;
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, back.get());
        ledger.count(Call::kAlarmDeleteRef, errorCode(back));
        ledger.check(Invariant::kTicketsReturned, !back.failed(), "a fresh ticket was refused back");
        break;
    }
    case 5:
        SetInstanceMutex__DRAVICON_pxalarms();
        WaitForInstanceMutex__DRAVICON_pxalarms();
        GetAlarmName__DRAVICON_pxalarms();
        GetLoggedData__DRAVICON_pxalarms();
        // Entries with no result are counted as 0 so that they show in the report's call totals.
        ledger.count(Call::kNoOpEntries, 0);
        SupportsTSC__DRAVICON_pxalarms();
        ledger.count(Call::kSupportsTSC, 0);
        break;
    default: {
        // Every processor in both pools: exercised, but the board's CPU
        // sets stay as they were.
        const uint32_t all = world_.processors >= 32 ? 0xffffffffu : (1u << world_.processors) - 1;
        SetPoolAffinityMask__DRAVICON_pxalarms(pxalarms::kSystemPool, all);
        SetPoolAffinityMask__DRAVICON_pxalarms(pxalarms::kTimedLoopPool, all);
        ledger.count(Call::kSetPoolAffinityMask, 0);
        break;
    }
    }
}

// The I/O engine and a trigger producer: one tick per period, a scan's
// deadline 3/4 into it; ticks of 2 to 4 now and then run ahead of loops.
void produce(World& world)
{
    // Seeded by mix(seed, 2000), apart from the worker and host streams.
    Rng rng(mix(world.options.seed, 2000));
    // An absolute schedule: nextNs advances by one whole period each round, so time spent in the
    // calls doesn't add up to drift.
    int64_t nextNs = monoNs();
    while (!world.stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < kTriggers; ++k) {
            SourceModel& model = world.triggers[static_cast<size_t>(k)];
            // Each fire happens under the trigger's model lock, so creatorRefs can be trusted when
            // the fire fails.
            PiLock lock(model.mutex);
            int32_t status = 0;
            // 10% of fires carry 3 ticks, which lets produced sources run ahead of their loops.
            FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(static_cast<uint8_t>(k),
                                                               rng.chance(0.1) ? 3 : 1, &status);
            world.ledger.count(Call::kFireTrigger, status);
            world.ledger.check(Invariant::kCodesListed,
                               status == 0 || (model.creatorRefs == 0 &&
                                               status == pxalarms::kNoSuchTimingSource),
                               "the producer's fire of trigger " + std::to_string(k) + " reported " +
                                   std::to_string(status));
        }
        int32_t status = 0;
        StartIterationOfScannedIOTSrc__DRAVICON_pxalarms(&status);
        // Scan starts are counted with whatever status they report; only the listed code passes.
        world.ledger.count(Call::kStartScan, status);
        nextNs += kProducerPeriodNs;
        // The deadline is set 3 ms into the 4 ms period, then the thread sleeps until the absolute
        // start of the next period.
        sleepNs(kProducerPeriodNs * 3 / 4);
        status = 0;
        SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms(&status);
        world.ledger.count(Call::kScanDeadline, status);
        const timespec at{static_cast<time_t>(nextNs / 1000000000), static_cast<long>(nextNs % 1000000000)};
        // If the calls overran and nextNs has already passed, clock_nanosleep returns at once and
        // the next round starts immediately.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
}

// ---- before and after ------------------------------------------------------

// One loop alone at `priority`: the Linux priority its thread ran at
// (read from the kernel by id), or the library's refusal as a negative code.
int probePriority(int32_t priority, bool& leftRealtime)
{
    int landed = 0;
    // Runs on a fresh thread so the probe's priority changes never touch the calling thread.
    // landed and leftRealtime are written there and read after the join.
    std::thread probe([&] {
        AlarmRef ref{0, 0, -1};
        HostError error;
        AlarmNew__DRAVICON_pxalarms("chaos-probe", 0, &ref, error.get());
        if (error.failed()) {
            landed = error.code();
            return;
        }
        LStr** name = hostString("chaos-probe");
        TimeParamRec rec{};
        rec.name = name;
        // A single period wait on the µs clock, with a period of 1000 ticks (1 ms).
        rec.period = 1000;
        rec.offset = 0;
        rec.mode = pxalarms::kNewPhaseNow;
        rec.priority = priority;
        rec.timeout = 100;
        rec.processor = pxalarms::kProcessorAutomatic;
        rec.deadline = -1;
        rec.frameOffset = -1;
        AlarmActivate80__DRAVICON_pxalarms(&ref, &rec, pxalarms::kAbsoluteUsClock,
                                           pxalarms::kNoFrameSource, 0, 0);
        Wait80__DRAVICON_pxalarms(&rec, pxalarms::kIterationEnd);
        const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        sched_param param{};
        sched_getparam(tid, &param);
        // The library's code when the wait reported one. Otherwise, the thread's SCHED_FIFO
        // priority as read from the kernel, or 0 under any other policy.
        landed = rec.error.status ? rec.error.code
                 : sched_getscheduler(tid) == SCHED_FIFO ? param.sched_priority
                                                         : 0;
        rec.error.status = 0;
        Wait80__DRAVICON_pxalarms(&rec, pxalarms::kStructureEnd);
        DeactivateAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ref.ticket), error.get());
        // Read after deactivation: the thread must be back under SCHED_OTHER.
        leftRealtime = sched_getscheduler(tid) != SCHED_OTHER;
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, error.get());
        hostsub::disposeHandle(rec.error.source);
        disposeHostString(name);
    });
    probe.join();
    return landed;
}

void checkMapperEmpty(ChaosLedger& ledger)
{
    // Each pair is a host priority and the SCHED_FIFO priority a lone loop at that priority must
    // land on.
    static constexpr struct {
        int32_t priority;
        int linux;
    } kLone[] = {{100, 59}, {1, 31}, {65535, 88}};
    for (const auto& p : kLone) {
        bool leftRealtime = false;
        const int landed = probePriority(p.priority, leftRealtime);
        ledger.check(Invariant::kMapperEmpty, landed == p.linux,
                     "a lone loop at priority " + std::to_string(p.priority) + " ran at " +
                         std::to_string(landed) + ", not SCHED_FIFO " + std::to_string(p.linux));
        ledger.check(Invariant::kNoRealtimeThread, !leftRealtime,
                     "the probe loop kept a real-time priority after deactivation");
    }
}

void checkTicketsReturned(ChaosLedger& ledger)
{
    // Tries kSeats + 1 purchases, of which exactly kSeats must succeed, so a ticket the library
    // kept shows up as fewer.
    std::vector<AlarmRef> refs(kSeats + 1, AlarmRef{0, 0, -1});
    int sold = 0;
    for (AlarmRef& ref : refs) {
        HostError error;
        AlarmNew__DRAVICON_pxalarms("chaos-count", 0, &ref, error.get());
        if (!error.failed())
            ++sold;
        else
            ref.ticket = -1;
    }
    ledger.check(Invariant::kTicketsReturned, sold == kSeats,
                 std::to_string(sold) + " of " + std::to_string(kSeats) + " seats could be bought after the run");
    // Every purchased ticket is returned, leaving the seats free for the probes that follow.
    for (AlarmRef& ref : refs) {
        if (ref.ticket < 0)
            continue;
        HostError error;
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, error.get());
    }
}

// After the host's cleanups: drops the creations chaos still holds, then
// each name must be free.
void checkSourcesGone(World& world)
{
    // Runs the registered host cleanups first, which drop the creations counted as pending.
    hostsub::runCleanupProcs();
    ChaosLedger& ledger = world.ledger;
    auto dropAndCheck = [&](SourceModel& model, const std::string& name) {
        PiLock lock(model.mutex);
        // Deletes the creations left after the cleanups ran; for example, creatorRefs 3 with 2
        // pending cleanups leaves one explicit delete.
        for (int left = model.creatorRefs - model.pendingCleanups; left > 0; --left) {
            TSrcRef ref{0, 0, 0};
            HostError error;
            TSrcDeleteName__DRAVICON_pxalarms(name.c_str(), &ref, error.get());
            ledger.check(Invariant::kSourcesGone, !error.failed(),
                         name + ": a creation chaos holds could not be deleted");
        }
        TSrcRef ref{0, 0, 0};
        HostError error;
        TSrcDeleteName__DRAVICON_pxalarms(name.c_str(), &ref, error.get());
        // With every creation dropped, one more delete must fail with kNoSuchTimingSource.
        ledger.check(Invariant::kSourcesGone, error.failed() && error.code() == pxalarms::kNoSuchTimingSource,
                     name + ": still registered after the run");
        model.creatorRefs = 0;
        model.pendingCleanups = 0;
    };
    dropAndCheck(world.clockMs, kClockMs);
    dropAndCheck(world.clockUs, kClockUs);
    for (int k = 0; k < kTriggers; ++k) {
        dropAndCheck(world.triggers[static_cast<size_t>(k)], triggerName(k));
        int32_t status = 0;
        // A trigger's name being gone is not enough: firing the trigger must also fail with
        // kNoSuchTimingSource.
        FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(static_cast<uint8_t>(k), 1, &status);
        ledger.check(Invariant::kSourcesGone, status == pxalarms::kNoSuchTimingSource,
                     "trigger " + std::to_string(k) + " can still be fired after the run");
    }
    bool engineCreated;
    {
        PiLock lock(world.scan.mutex);
        engineCreated = world.scan.creatorRefs == 1;
    }
    int32_t status = 0;
    // The engine source is destroyed only if chaos still holds its creation.
    if (engineCreated)
        DestroyScannedIOTSrc__DRAVICON_pxalarms(&status);
    // A fresh engine source proves the name free; it goes again at once.
    status = 0;
    CreateScannedIOTSrc__DRAVICON_pxalarms(&status);
    ledger.check(Invariant::kSourcesGone, status == 0,
                 "the scanned-I/O name is still registered after the run (" + std::to_string(status) + ")");
    if (status == 0) {
        DestroyScannedIOTSrc__DRAVICON_pxalarms(&status);
    }
}

// Loop threads end by their cycles or by one abort each.
bool endLoops(World& world, std::vector<std::unique_ptr<SeatWorker>>& workers)
{
    for (int w = 0; w < kSeats; ++w) {
        // First pass: aborts every ticket still held, with the same stamps and seat lock as
        // abortByTicket, so checkAbort measures these aborts too.
        const int ticket = world.workerTicket[static_cast<size_t>(w)].load(std::memory_order_relaxed);
        if (ticket < 0)
            continue;
        Seat& seat = world.seats[static_cast<size_t>(ticket)];
        PiLock lock(seat.mutex);
        if (seat.owner != w)
            continue;
        int64_t none = 0;
        seat.abortAskedNs.compare_exchange_strong(none, monoNs(), std::memory_order_relaxed);
        int32_t status = 0;
        AbortAlarm__DRAVICON_pxalarms(static_cast<uint32_t>(ticket), &status);
        world.ledger.count(Call::kAbortAlarm, status);
        none = 0;
        seat.abortTakenNs.compare_exchange_strong(none, monoNs(), std::memory_order_relaxed);
    }
    // One deadline for all workers, so the join phase waits at most 5 s in total, not 5 s per
    // worker.
    const int64_t limitNs = monoNs() + kJoinLimitNs;
    bool all = true;
    for (int w = 0; w < kSeats; ++w) {
        SeatWorker& worker = *workers[static_cast<size_t>(w)];
        // Polled every 2 ms.
        while (!worker.done() && monoNs() < limitNs)
            sleepNs(2 * kNsPerMs);
        // A worker not done by the deadline is not joined; the caller must detach it.
        if (!world.ledger.check(Invariant::kNoThreadLeft, worker.done(),
                                workerName(w) + " still ran 5 s after the run ended")) {
            all = false;
            continue;
        }
        worker.join();
    }
    return all;
}

}  // namespace

int runChaos(const Options& options)
{
    ChaosLedger ledger;
    World world(options, ledger);
    // The number of online processors, used for processor numbers and affinity masks.
    world.processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    Rng poolRng(mix(options.seed, 3000));
    // A pool of 40 host priorities from 1 to 65535, drawn from a seed of its own, so the pool
    // depends only on the run seed.
    for (int32_t& priority : world.priorities)
        priority = static_cast<int32_t>(poolRng.in(1, 65535));
    // Slot 0 is always 100, the priority of the start probe and of the first kLone probe.
    world.priorities[0] = 100;
    std::printf("pxloop chaos: seed %llu, %d host threads, %d seats, %.0f s\n",
                static_cast<unsigned long long>(options.seed), options.chaosThreads, kSeats,
                static_cast<double>(options.durationNs) / 1e9);
    std::fflush(stdout);
    {
        bool leftRealtime = false;
        // Before any chaos thread starts, one real-time loop must be possible; a negative code
        // ends the run.
        const int landed = probePriority(100, leftRealtime);
        if (landed < 0) {
            std::fprintf(stderr, "pxloop: the library refused a real-time loop: %s%s\n",
                         describeCode(landed).c_str(),
                         landed == pxalarms::kPriorityFailed
                             ? " (run as root, or grant CAP_SYS_NICE or an rtprio limit)"
                             : "");
            return kExitFailed;
        }
    }
    // Counted after the first thread ended: a sanitizer starts its own
    // helper thread with the process's first thread.
    const size_t threadsBefore = processThreadIds().size();
    // The ledger pointer is set before the hook is installed, because the hook dereferences it on
    // the first fault.
    g_faultLedger = &ledger;
    hostsub::setFaultHook(injectFault);
    const int64_t startNs = monoNs();
    std::vector<std::unique_ptr<SeatWorker>> workers;
    for (int w = 0; w < kSeats; ++w) {
        // Every worker's ticket is -1 before any thread starts, so host threads find no ticket to
        // abort.
        world.workerTicket[static_cast<size_t>(w)].store(-1, std::memory_order_relaxed);
        workers.push_back(std::make_unique<SeatWorker>(world, w));
    }
    for (auto& worker : workers)
        worker->start();
    std::vector<std::unique_ptr<HostThread>> hosts;
    for (int h = 0; h < options.chaosThreads; ++h) {
        hosts.push_back(std::make_unique<HostThread>(world, h));
        hosts.back()->start();
    }
    std::thread producer([&world] { produce(world); });
    const int64_t endNs = startNs + options.durationNs;
    // The run ends early at the first breach. It wakes at least every 100 ms, and the max with 1
    // keeps the sleep positive near the end.
    while (monoNs() < endNs && ledger.totalBreaches() == 0)
        sleepNs(std::min<int64_t>(100 * kNsPerMs, std::max<int64_t>(endNs - monoNs(), 1)));
    // Host threads and the producer are joined before endLoops, so no abort, fire or creation
    // races the final aborts.
    world.stop.store(true, std::memory_order_relaxed);
    for (auto& host : hosts)
        host->join();
    producer.join();
    const bool joined = endLoops(world, workers);
    // Faults stop once the loops have ended, so the end-of-run checks run without injected
    // failures.
    hostsub::setFaultHook(nullptr);
    const double elapsedS = static_cast<double>(monoNs() - startNs) / 1e9;
    // The after-run checks need every loop thread gone, and their order matters. Tickets are
    // counted first, then sources are released (running the host cleanups), then the mapper is
    // probed. Only then are the real-time threads and the thread count read, after the probe
    // threads have ended.
    if (joined) {
        // Cleared only when every loop thread was joined; with detached threads the pointer stays
        // set.
        g_faultLedger = nullptr;
        checkTicketsReturned(ledger);
        checkSourcesGone(world);
        checkMapperEmpty(ledger);
        const std::vector<std::string> realtime = realtimeThreads();
        ledger.check(Invariant::kNoRealtimeThread, realtime.empty(),
                     realtime.empty() ? std::string() : realtime.front());
        ledger.check(Invariant::kNoThreadLeft, processThreadIds().size() == threadsBefore,
                     std::to_string(processThreadIds().size()) + " threads after the run, " +
                         std::to_string(threadsBefore) + " before");
    } else {
        // A std::thread still joinable when destroyed terminates the process, so unfinished
        // workers are detached.
        for (auto& worker : workers) {
            if (!worker->done())
                worker->detach();
        }
    }
    ChaosSummary summary{options.seed, options.chaosThreads, kSeats, elapsedS, kAbortBoundNs};
    std::fputs(chaosReportText(summary, ledger).c_str(), stdout);
    if (!options.jsonPath.empty() && !writeChaosJson(options.jsonPath, summary, ledger))
        std::fprintf(stderr, "pxloop: cannot write %s\n", options.jsonPath.c_str());
    std::fflush(stdout);
    // Any breach makes the exit status kExitLate.
    const int status = ledger.totalBreaches() == 0 ? kExitOk : kExitLate;
    if (status != kExitOk)
        std::fprintf(stderr, "pxloop: chaos breach with seed %llu: %s\n",
                     static_cast<unsigned long long>(options.seed), ledger.firstBreach().c_str());
    if (!joined) {
        // Loop threads that never ended cannot be joined; leave at once.
        std::fflush(stderr);
        // _exit skips static destructors and atexit handlers, and leaves without destroying World,
        // which detached loop threads may still be using.
        _exit(status);
    }
    return status;
}

}  // namespace pxloop
