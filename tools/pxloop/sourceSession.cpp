// sourceSession.cpp - timing sources, their producers and tick origins.
#include "sourceSession.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "pxalarms.h"
#include "libraryCalls.h"
#include "rtEnvironment.h"

namespace pxloop {

namespace {

constexpr char kNamedClock[] = "pxloop-clock";
constexpr uint8_t kTriggerIndex = 0;
// Above the library's SCHED_FIFO range (30..88), so loops never delay a tick.
constexpr int kProducerPriority = 89;
constexpr char kProducerThreadName[] = "pxloop-producer";

void sleepUntilRealtimeNs(int64_t deadlineNs)
{
    const timespec wake{static_cast<time_t>(deadlineNs / 1000000000),
                        static_cast<long>(deadlineNs % 1000000000)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, nullptr) != 0) {
    }
}

class AbsoluteClock : public TickClock {
public:
    explicit AbsoluteClock(int64_t tickNs) : tickNs_(tickNs) {}
    void noteWake(int64_t, int64_t) override {}
    bool tickStartNs(int64_t tick, int64_t& startNs) const override
    {
        startNs = pxalarms::kEpoch1904Ns + tick * tickNs_;
        return true;
    }

private:
    const int64_t tickNs_;
};

// A clock whose tick 0 began at the first wait made on it.  Every wake-up
// bounds the origin from above, since no wait returns before its tick.  The
// first wait on the clock starts it and returns at once, which natively
// pins the origin to within a microsecond; under an emulator that first
// pass is slow, and a later wake-up that would otherwise look early moves
// the origin back to where it must have been.
class LearntClock : public TickClock {
public:
    explicit LearntClock(int64_t tickNs) : tickNs_(tickNs) {}
    void noteWake(int64_t wakeNs, int64_t tick) override
    {
        const int64_t bound = wakeNs - tick * tickNs_;
        int64_t seen = originNs_.load(std::memory_order_relaxed);
        while (bound < seen && !originNs_.compare_exchange_weak(seen, bound)) {
        }
    }
    bool tickStartNs(int64_t tick, int64_t& startNs) const override
    {
        const int64_t origin = originNs_.load(std::memory_order_relaxed);
        startNs = origin + tick * tickNs_;
        return origin != INT64_MAX;
    }

private:
    const int64_t tickNs_;
    // Lowered by the loops' wake-ups (CAS), read by all loops.
    std::atomic<int64_t> originNs_{INT64_MAX};
};

void raiseProducerPriority()
{
    sched_param param{};
    param.sched_priority = kProducerPriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // best effort
}

}  // namespace

// Stamps of the recent ticks in a ring, written by the producer thread and
// read by the loops.  A slot is a small seqlock on sequentially consistent
// atomics: a reader that sees the same tick number before and after reading
// the time has the time of that tick, and one that lags a whole ring behind
// sees "unknown" rather than another tick's time.
class SourceSession::ProducedTicks : public TickClock {
public:
    void noteWake(int64_t, int64_t) override {}

    // Producer thread only.
    void stamp(int64_t tick, int64_t timeNs)
    {
        Slot& slot = slots_[static_cast<size_t>(tick) % kSlots];
        slot.tick.store(-1);
        slot.timeNs.store(timeNs);
        slot.tick.store(tick);
    }

    bool tickStartNs(int64_t tick, int64_t& startNs) const override
    {
        const Slot& slot = slots_[static_cast<size_t>(tick) % kSlots];
        const int64_t before = slot.tick.load();
        startNs = slot.timeNs.load();
        return before == tick && slot.tick.load() == tick;
    }

private:
    static constexpr size_t kSlots = 4096;
    struct Slot {
        std::atomic<int64_t> tick{-1};
        std::atomic<int64_t> timeNs{0};
    };
    Slot slots_[kSlots];
};

SourceSession::SourceSession(const Options& options)
    : options_(options), tickNs_(tickLengthNs(options))
{
}

SourceSession::~SourceSession()
{
    close();
}

std::shared_ptr<TickClock> SourceSession::clockForLoop()
{
    if (options_.source == SourceKind::kResettableMs ||
        options_.source == SourceKind::kResettableUs)
        return std::make_shared<LearntClock>(tickNs_);
    return sharedClock_;
}

bool SourceSession::open(std::string& message)
{
    switch (options_.source) {
    case SourceKind::kAbsoluteMs:
    case SourceKind::kAbsoluteUs:
        tsrcType_ = options_.source == SourceKind::kAbsoluteMs ? pxalarms::kAbsoluteMsClock
                                                               : pxalarms::kAbsoluteUsClock;
        sharedClock_ = std::make_shared<AbsoluteClock>(tickNs_);
        return true;
    case SourceKind::kResettableMs:
    case SourceKind::kResettableUs:
        tsrcType_ = options_.source == SourceKind::kResettableMs ? pxalarms::kResettableMsClock
                                                                 : pxalarms::kResettableUsClock;
        return true;
    case SourceKind::kNamedMs:
    case SourceKind::kNamedUs: return openNamedClock(message);
    case SourceKind::kTrigger:
    case SourceKind::kScan: return openProducedSource(message);
    }
    return false;
}

bool SourceSession::openNamedClock(std::string& message)
{
    HostError error;
    TSrcRef ref{0, 0, 0};
    if (options_.source == SourceKind::kNamedMs)
        TSrcNewTickTimer__DRAVICON_pxalarms(kNamedClock, &ref, error.get());
    else
        TSrcNewTSC__DRAVICON_pxalarms(kNamedClock, &ref, error.get());
    if (error.failed()) {
        message = "cannot create the named clock: " + error.describe();
        return false;
    }
    namedClockCreated_ = true;
    timingSourceName_ = kNamedClock;
    sharedClock_ = std::make_shared<LearntClock>(tickNs_);
    return true;
}

bool SourceSession::openProducedSource(std::string& message)
{
    const bool trigger = options_.source == SourceKind::kTrigger;
    int32_t status = 0;
    if (trigger)
        CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(kTriggerIndex, &status);
    else
        CreateScannedIOTSrc__DRAVICON_pxalarms(&status);
    if (status != 0) {
        message = std::string("cannot create the ") + (trigger ? "software trigger" : "scanned-I/O") +
                  " source: " + describeCode(status);
        return false;
    }
    timingSourceName_ = trigger ? pxalarms::kSoftwareTriggerPrefix + std::to_string(kTriggerIndex)
                                : pxalarms::kScannedIOTSrcName;
    produced_ = std::make_shared<ProducedTicks>();
    sharedClock_ = produced_;
    producer_ = std::thread([this, trigger] { produce(trigger); });
    return true;
}

void SourceSession::close()
{
    if (producer_.joinable()) {
        stopProducer_.store(true, std::memory_order_relaxed);
        producer_.join();
        if (options_.source == SourceKind::kScan) {
            int32_t status = 0;
            DestroyScannedIOTSrc__DRAVICON_pxalarms(&status);
        }
        // A software trigger goes with the host's cleanup at exit.
    }
    if (namedClockCreated_) {
        namedClockCreated_ = false;
        HostError error;
        TSrcRef ref{0, 0, 0};
        TSrcDeleteName__DRAVICON_pxalarms(kNamedClock, &ref, error.get());
    }
}

// One tick per period: a trigger fires, or a scan starts and its deadline
// passes three quarters of a period later.
void SourceSession::produce(bool trigger)
{
    pthread_setname_np(pthread_self(), kProducerThreadName);
    prefaultStack();
    raiseProducerPriority();
    int64_t nextNs = clockNs(CLOCK_REALTIME);
    for (int64_t tick = 0; !stopProducer_.load(std::memory_order_relaxed); ++tick) {
        nextNs += tickNs_;
        sleepUntilRealtimeNs(nextNs);
        produced_->stamp(tick, clockNs(CLOCK_REALTIME));
        int32_t status = 0;
        if (trigger) {
            FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(kTriggerIndex, 1, &status);
            continue;
        }
        StartIterationOfScannedIOTSrc__DRAVICON_pxalarms(&status);
        sleepUntilRealtimeNs(nextNs + tickNs_ * 3 / 4);
        status = 0;
        SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms(&status);
    }
}

}  // namespace pxloop
