// UserModeExtTSrc.h - timing sources whose ticks are produced by code.
//
//   UserModeExtTSrc  a tick count advanced by a producer; each attached
//                    structure thread sleeps on its own record's waitCond
//   SwTrigTSrc       a software trigger, one per index of swTrigTable,
//                    registered as "___SwTrigTSrc_<index>"
//
// A waiter holds only its record's waitMutex; it re-checks its structure's
// state, the source's abort and the tick under it before it blocks, and
// every producer signals under it, so no wake-up is lost.  Lock order:
// Mutex.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "Mutex.h"
#include "PerThreadData.h"
#include "TimingSource.h"
#include "pxalarms.h"
#include "threadSafety.h"

namespace pxalarms {

class UserModeExtTSrc;

namespace testing {
// Moves the tick count, so that tests reach the end of the int64 range.
void setTickCount(UserModeExtTSrc& source, int64_t tick);
}  // namespace testing

class UserModeExtTSrc : public TimingSource {
public:
    explicit UserModeExtTSrc(const std::string& name);
    // Wakes every attached thread with kSourceFailed; the registry destroys
    // its sources under its mutex.
    ~UserModeExtTSrc() REQUIRES(registryMutex) override;

    // Adds `count` (at least 1) ticks and wakes the threads whose tick came.
    // Returns 0, or kBadTriggerCount for a count below 1 (nothing changes)
    // or one that would pass INT64_MAX (the count stops there).
    int32_t advance(int32_t count) EXCLUDES(sourceMutex);

    void wakeThread(PerThreadData& record) REQUIRES(alarmTableMutex) EXCLUDES(sourceMutex) override;
    void attachThread(PerThreadData& record) EXCLUDES(sourceMutex) override;
    void abort() REQUIRES(registryMutex) EXCLUDES(sourceMutex) override;
    void release(PerThreadData& record) EXCLUDES(sourceMutex) override;
    void reportError(ErrorCluster* error) override;
    int64_t getTick(const int64_t& timeNs) override;
    int32_t waitUntilTick(PerThreadData& record, int64_t tick, int32_t timeoutMs) override;

private:
    friend void testing::setTickCount(UserModeExtTSrc&, int64_t);

    static constexpr int32_t kKeepWaiting = -1;  // no wake reason yet
    int32_t reasonToWake(const PerThreadData& record, int64_t tick, bool timedOut) const;

    // sourceMutex keeps the attached record's waitMutex alive.  Signals it
    // when it sleeps for a tick <= reachedTick.
    void signalWaiter(PerThreadData* waiter, int64_t reachedTick) const REQUIRES(sourceMutex);

    // Last tick produced, -1 before the first.  Written by producers under
    // sourceMutex (release); read by waiters without it (acquire), and again
    // under their waitMutex, which every producer takes after the store.
    std::atomic<int64_t> tickCount{-1};
    // Set once by abort() under sourceMutex, read by waiters as tickCount.
    std::atomic<bool> aborted{false};
    Mutex sourceMutex ACQUIRED_AFTER(alarmTableMutex, registryMutex)
        ACQUIRED_BEFORE(PerThreadData::waitMutex);
    // Attached records, in order of attachment.
    std::list<PerThreadData*> waiters_ GUARDED_BY(sourceMutex);
};

class SwTrigTSrc final : public UserModeExtTSrc {
public:
    SwTrigTSrc(uint8_t index, const std::string& name);
    // Frees the index.
    ~SwTrigTSrc() REQUIRES(registryMutex) override;

private:
    const uint8_t triggerIndex;
};

// Trigger index to its source, null where none exists.  Triggers are
// destroyed under the same mutex, so a fire reaches either a live trigger or
// nothing.
extern SwTrigTSrc* swTrigTable[kSoftwareTriggerCount] GUARDED_BY(registryMutex);

std::string softwareTriggerName(uint8_t index);

// Creates and registers trigger `index` under `name`: 0, kBadTriggerIndex,
// or kTriggerExists when the index or the name is taken.  Throws bad_alloc
// with nothing registered.
int32_t createSoftwareTrigger(uint8_t index, const std::string& name) EXCLUDES(registryMutex);
// 0 or the code of advance, kBadTriggerIndex, or kNoSuchTimingSource for an
// empty index.
int32_t fireSoftwareTrigger(uint8_t index, int32_t count) EXCLUDES(registryMutex);

}  // namespace pxalarms
