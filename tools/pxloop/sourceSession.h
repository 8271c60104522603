// sourceSession.h - the timing source the loops of one run share, and how
// its ticks map to wall-clock time.
//
// SourceSession creates what the chosen source needs before the loops start
// (a named clock, a software trigger with its producer thread, or the
// scanned-I/O source with a simulated scan thread) and removes it after the
// loops have been joined.  The producer thread is named "pxloop-producer"
// and runs at SCHED_FIFO 89, above every priority the library gives loops
// (30..88), so a loop never delays the tick it waits for.  TickClock answers, for each measured iteration,
// when its scheduled tick began on CLOCK_REALTIME:
//   - absolute clocks count from 1904-01-01 UTC;
//   - a resettable clock starts at its loop's first wait, a named clock at
//     the first wait of any loop on it, so their origin is learnt from the
//     wake-ups (noteWake);
//   - trigger and scan ticks are stamped by their producer just before it
//     produces them.
// Producer threads write the stamps; loop threads read them (acquire/release
// pairs on each slot's tick number).
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "options.h"
#include "pxalarms.h"

namespace pxloop {

// Now on the given clock, in nanoseconds.
inline int64_t clockNs(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace pxloop

namespace pxloop {

class TickClock {
public:
    virtual ~TickClock() = default;
    // Loop thread, after each wait that reached its tick: the wake time and
    // a tick that had begun by then.
    virtual void noteWake(int64_t wakeNs, int64_t tick) = 0;
    // CLOCK_REALTIME ns at which `tick` began; false when it is not known.
    virtual bool tickStartNs(int64_t tick, int64_t& startNs) const = 0;
};

class SourceSession {
public:
    explicit SourceSession(const Options& options);
    ~SourceSession();

    // Creates the source and starts its producer; false with a message when
    // the library refuses it.
    bool open(std::string& message);
    // Stops the producer and removes the source.
    void close();

    int32_t tsrcType() const { return tsrcType_; }
    const std::string& timingSourceName() const { return timingSourceName_; }
    int64_t periodTicks(int64_t periodNs) const { return periodNs / tickNs_; }
    // The clock a loop measures against: shared by all loops unless each loop
    // has a private clock.
    std::shared_ptr<TickClock> clockForLoop();

private:
    class ProducedTicks;
    bool openNamedClock(std::string& message);
    bool openProducedSource(std::string& message);
    void produce(bool trigger);

    const Options& options_;
    const int64_t tickNs_;
    int32_t tsrcType_ = pxalarms::kNamedSource;
    std::string timingSourceName_;
    std::shared_ptr<TickClock> sharedClock_;
    std::shared_ptr<ProducedTicks> produced_;
    // Set by close() on the main thread, read by the producer thread.
    std::atomic<bool> stopProducer_{false};
    std::thread producer_;
    bool namedClockCreated_ = false;
};

}  // namespace pxloop
