// PerThreadData.h - the record of one timed structure, and the key that
// points a structure's thread at its record.
//
// The structure's own thread writes every field.  Its name, thread id and
// sources, which other threads read, it publishes under the alarm table's
// mutex (GUARDED_BY(alarmTableMutex)) and reads back without it through the
// own*() accessors, being their only writer.  `state` and `activeOwner` are
// atomic: an aborting thread stores `state` before waking the structure,
// and the name lookup reads both.  Lock order: Mutex.h.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Mutex.h"
#include "threadSafety.h"

namespace pxalarms {

class TimingSource;

enum class StructureState : int32_t {
    kIdle = 0,
    kActivated = 1,
    kRunning = 2,
    kAborted = 3,
    kFinished = 4,
};

struct PerThreadData {
    int32_t structType = 0;
    // Compared by the name lookup under the table's mutex.
    std::string name GUARDED_BY(alarmTableMutex);
    // Null until activation chooses them, so that an abort or deactivation of
    // a never-activated structure touches nothing.  Published and cleared
    // under the alarm table's mutex, which an abort holds while it wakes
    // them, so it never wakes a source deactivation has given back.
    TimingSource* timingSource GUARDED_BY(alarmTableMutex) = nullptr;
    TimingSource* frameTimingSource GUARDED_BY(alarmTableMutex) = nullptr;
    // The source of the last wait; only the structure's own thread uses it.
    TimingSource* lastTimingSource = nullptr;
    int64_t period = -1;
    uint32_t mode = 0;
    int32_t processor = -1;
    int32_t priority = -1;
    int64_t offset = -1;
    int64_t deadline = -1;
    int32_t timeout = 0;
    // Read by AlarmAbort under the table's mutex.
    int32_t threadId GUARDED_BY(alarmTableMutex) = 0;
    // The thread the structure is active on, 0 (no thread) from a ticket
    // sale or deactivation until an activation succeeds.  Stored under the
    // alarm table's mutex; the period wait reads it without the lock before
    // it touches anything else of the record, so a thread whose key is
    // stale never runs on a seat another structure holds.
    std::atomic<pthread_t> activeOwner{0};
    // The priority under which the thread is listed in the priority mapper,
    // -1 when it is in no slot; so one release gives back any mapping.
    int32_t mappedPriority = -1;
    // True from activation to the first period wait, which resets and
    // applies every parameter afresh.
    bool firstWaitPending = false;
    // Written by the structure's thread and by an aborting thread (a store of
    // kAborted followed by a wake-up); read after every wake-up.  A plain
    // 32-bit word so a sleeping thread can wait on it.
    std::atomic<int32_t> state{0};
    // Tick a thread waits for on a user-mode source.
    int64_t awaitedTick GUARDED_BY(waitMutex) = -1;
    // Priority inheritance: a producer holds it while it signals.  Both exist
    // while waitAttachments is above 0 (UserModeExtTSrc.h).
    NativeMutex waitMutex;
    // glibc's condition variable does not inherit priority: every signal,
    // and a waiter on its rare paths (a time-out, two signals racing), take
    // its internal lock plainly.  Acceptable here: its one waiter is this
    // structure's thread, and every signal is sent holding waitMutex, which
    // the waiter takes back with inheritance; so the waiter is held up at
    // most for one signal, unless the producer is preempted inside it.
    pthread_cond_t waitCond;
    // User-mode sources this record is attached to; only its own thread
    // changes it, in attachThread and release.
    int32_t waitAttachments = 0;

    StructureState currentState() const
    {
        return static_cast<StructureState>(state.load(std::memory_order_acquire));
    }
    void setState(StructureState s) { state.store(static_cast<int32_t>(s), std::memory_order_release); }
    // The structure's own thread changes state without the table's mutex:
    // an abort stored at any moment must survive it.
    void setStateUnlessAborted(StructureState s)
    {
        int32_t seen = state.load(std::memory_order_acquire);
        while (seen != static_cast<int32_t>(StructureState::kAborted) &&
               !state.compare_exchange_weak(seen, static_cast<int32_t>(s), std::memory_order_acq_rel))
        {
        }
    }
    // The published fields as the structure's own thread reads them: it is
    // their only writer (activation, deactivation), so it needs no lock.
    const std::string& ownName() const
    {
        ownThreadReads();
        return name;
    }
    TimingSource* ownTimingSource() const
    {
        ownThreadReads();
        return timingSource;
    }
    TimingSource* ownFrameTimingSource() const
    {
        ownThreadReads();
        return frameTimingSource;
    }
    int32_t ownThreadId() const
    {
        ownThreadReads();
        return threadId;
    }

    bool activeOnThisThread() const
    {
        const pthread_t owner = activeOwner.load(std::memory_order_acquire);
        return owner != 0 && pthread_equal(owner, pthread_self());
    }

private:
    // Tells the analysis that the caller may read the fields it guards by
    // alarmTableMutex: only the own*() accessors call it.
    void ownThreadReads() const ASSERT_SHARED_CAPABILITY(alarmTableMutex) {}
};

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free,
              "state must be a plain 32-bit word");

// The thread-specific key; created at load, deleted at unload.
class CurrentStructureKey {
public:
    CurrentStructureKey();
    ~CurrentStructureKey();
    CurrentStructureKey(const CurrentStructureKey&) = delete;
    CurrentStructureKey& operator=(const CurrentStructureKey&) = delete;

    void set(PerThreadData* record) { pthread_setspecific(key_, record); }
    PerThreadData* get() const { return static_cast<PerThreadData*>(pthread_getspecific(key_)); }

private:
    pthread_key_t key_;
};

}  // namespace pxalarms
