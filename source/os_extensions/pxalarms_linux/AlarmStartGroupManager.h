// AlarmStartGroupManager.h - synchronization groups: named sets of timed
// structures whose threads start together.
//
// AlarmStartGroupManager (one process-wide instance) maps group names to
// StartGroup records; each group's members meet at its GroupBarrier when
// they are activated (waitForGroupStart, on each structure's own thread).
// The group API (timedStructuresAPI.cpp) fills, lists, empties and aborts
// groups from any host thread.  The manager's mutex_, held with its name
// startGroupManagerMutex, guards the map and every group record.  Members
// wait at a barrier with it released, so the group API stays usable;
// refCount keeps membership changes away from a starting group.  Lock
// order: Mutex.h.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Mutex.h"
#include "threadSafety.h"

namespace pxalarms {

// A reusable barrier whose arrival counter carries a releasing bit, so that
// members of a next round cannot enter before the released ones have left.
// Members arrive already at their real-time priority, so mutex_ inherits
// priority: a preempted low-priority member holding it cannot stall a
// high-priority one.
class GroupBarrier {
public:
    static constexpr uint32_t kReleasing = 0x80000000u;
    // wait() result of the member whose arrival completed the group.
    static constexpr int kCompleted = -1;

    GroupBarrier() = default;
    GroupBarrier(const GroupBarrier&) = delete;
    GroupBarrier& operator=(const GroupBarrier&) = delete;

    void init(uint32_t memberCount) REQUIRES(startGroupManagerMutex) EXCLUDES(mutex_);
    // Blocks until the group is released.  deadlineRealtimeNs (absolute,
    // CLOCK_REALTIME) is null for no limit; epoch is abortEpoch() as read
    // when the member entered the rendezvous.  Returns 0, kCompleted,
    // ETIMEDOUT (the arrival is withdrawn unless the release came at that
    // moment), or ECANCELED when cancelWaiters() ran since epoch was read
    // and the group had not been released.
    int wait(const int64_t* deadlineRealtimeNs, uint32_t epoch) EXCLUDES(mutex_);
    // Wakes every member waiting now; each withdraws its arrival.
    void cancelWaiters() EXCLUDES(mutex_);
    uint32_t abortEpoch() EXCLUDES(mutex_);
    // Waits for released members still leaving, then tears down.
    void destroy() REQUIRES(startGroupManagerMutex) EXCLUDES(mutex_);
    bool initialized() const REQUIRES(startGroupManagerMutex) { return initialized_; }

private:
    int condWait(const timespec* deadlineRealtime) REQUIRES(mutex_);
    // Steps of wait().  arrive() is true for the member that completes the
    // group and releases it.
    bool arrive() REQUIRES(mutex_);
    int leaveReleased(int rc) REQUIRES(mutex_);
    int withdraw(int rc, uint32_t epoch) REQUIRES(mutex_);

    bool initialized_ GUARDED_BY(startGroupManagerMutex) = false;
    uint32_t count_ GUARDED_BY(mutex_) = 0;  // members that must arrive; fixed at init
    uint32_t total_ GUARDED_BY(mutex_) = 0;  // arrivals, or kReleasing + leavers
    uint32_t abortEpoch_ GUARDED_BY(mutex_) = 0;  // bumped by cancelWaiters()
    Mutex mutex_ ACQUIRED_AFTER(startGroupManagerMutex);
    // Created by init().  glibc's condition variable does not inherit
    // priority: its internal lock is taken plainly.  Acceptable here: the
    // barrier is used once per group start, before any first period, where
    // every member waits for its slowest peer anyway; an inversion can
    // delay a start, never a period.
    pthread_cond_t cond_;
};

struct StartGroup {
    // 1 plus the number of members inside waitForGroupStart.  The barrier
    // is initialised only while this is > 1.
    int32_t refCount GUARDED_BY(startGroupManagerMutex) = 1;
    GroupBarrier startBarrier;
    int32_t timeoutMs GUARDED_BY(startGroupManagerMutex) = 0;  // -1: no limit; the last add wins
    std::set<std::string> members GUARDED_BY(startGroupManagerMutex);  // byte order of the names
};

class AlarmStartGroupManager {
public:
    AlarmStartGroupManager();
    // Releases members still waiting (they report -821) and waits until
    // they have left, so unloading never stops the process.
    ~AlarmStartGroupManager();
    AlarmStartGroupManager(const AlarmStartGroupManager&) = delete;
    AlarmStartGroupManager& operator=(const AlarmStartGroupManager&) = delete;

    // Throws CTimedStructureException -812 (in another group, no move) or
    // -814 (its current group or the target group is starting).
    void addAlarm(const std::string& groupName, const std::string& alarmName, int32_t timeoutMs,
                  bool allowMove) EXCLUDES(startGroupManagerMutex);
    // On the structure's own thread: returns once the whole group has
    // arrived (at once for a structure in no group).  Throws
    // CTimedStructureException -821 naming the structure when the wait timed
    // out, was aborted or the library is being unloaded.
    void waitForGroupStart(const std::string& alarmName) EXCLUDES(startGroupManagerMutex);
    // Empties the group; a missing group is no error.  Throws
    // CSyncGroupException -814 while the group is starting.
    void resetGroup(const std::string& groupName) EXCLUDES(startGroupManagerMutex);
    // Copies the member at index (byte order of the names) into alarmName;
    // false when the index is past the end.  Throws CSyncGroupException -806
    // for no such group.
    bool getAlarmAt(const std::string& groupName, size_t index, std::string* alarmName)
        EXCLUDES(startGroupManagerMutex);
    // Releases the members waiting at the group's barrier now (they report
    // -821); membership stays.  A group that is idle or missing is untouched.
    void abortGroup(const std::string& groupName) EXCLUDES(startGroupManagerMutex);

    // For tests: the group's refCount, 0 when there is no such group.
    int32_t refCountOf(const std::string& groupName) EXCLUDES(startGroupManagerMutex);

private:
    using GroupMap = std::map<std::string, StartGroup>;

    StartGroup* findGroupOfAlarm(const std::string& alarmName)
        REQUIRES(mutex_, startGroupManagerMutex);
    void leaveRendezvous(StartGroup* group) REQUIRES(mutex_, startGroupManagerMutex);

    GroupMap groups_ GUARDED_BY(mutex_);  // groups are never erased
    bool closing_ GUARDED_BY(mutex_) = false;  // set by the destructor
    // With mutex_: a member left while closing_.  A glibc condition
    // variable, without priority inheritance; only the unloading thread
    // waits on it, never a timed loop.
    pthread_cond_t leftCond_;
    Mutex mutex_;
};

}  // namespace pxalarms
