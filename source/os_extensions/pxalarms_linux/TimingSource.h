// TimingSource.h - the interface every timing source implements.
//
// A timing source numbers its ticks from 0, says which tick a moment falls
// in, and sleeps a structure's thread until a tick.  waitUntilTick, attach
// and release run on the structure's own thread and are handed its record;
// wakeThread runs on an aborting thread after it stored the aborted state,
// under the alarm table's mutex; abort() runs under the registry's mutex.
#pragma once

#include <cstdint>
#include <string>

#include "Mutex.h"
#include "pxalarms.h"
#include "threadSafety.h"

namespace pxalarms {

struct PerThreadData;

class TimingSource {
public:
    explicit TimingSource(const std::string& name) : name(name) {}
    virtual ~TimingSource() = default;
    TimingSource(const TimingSource&) = delete;
    TimingSource& operator=(const TimingSource&) = delete;

    // The table's mutex keeps the record's sources published meanwhile, so
    // deactivation cannot give this source back under the call.
    virtual void wakeThread(PerThreadData& record) REQUIRES(alarmTableMutex) = 0;
    virtual void attachThread(PerThreadData& record) = 0;
    virtual void abort() REQUIRES(registryMutex) = 0;
    // Ends the structure's use: drops its reference, detaches the record,
    // or destroys a private source.  Nothing of the source is used after it.
    virtual void release(PerThreadData& record) = 0;
    virtual void reportError(ErrorCluster* error) = 0;
    virtual const std::string& getName() const { return name; }
    virtual int64_t getTick(const int64_t& timeNs) = 0;
    // A WakeReason (pxalarms.h).  An aborted structure's wait ends with
    // kStructureWasAborted whatever
    // the tick, so no producer running ahead can make a loop unstoppable.
    virtual int32_t waitUntilTick(PerThreadData& record, int64_t tick, int32_t timeoutMs) = 0;
    virtual void reset(const int64_t&) {}
    virtual bool ignoresOffset() const { return false; }
    virtual bool deadlineMissed(const int64_t&, const int64_t&) { return false; }

protected:
    const std::string name;
};

}  // namespace pxalarms
