// AlarmStartGroupManager.cpp - synchronization groups and their start barrier.
#include "AlarmStartGroupManager.h"

#include <errno.h>

#include <iterator>

#include "highResTiming.h"
#include "pxAssert.h"
#include "schedExceptions.h"

namespace pxalarms {

namespace {
constexpr int32_t kNoTimeLimit = -1;
}  // namespace

// ---- GroupBarrier -----------------------------------------------------------

void GroupBarrier::init(uint32_t memberCount)
{
    // A member only enters through a group that holds it, so a group that
    // starts is never empty; count 0 would never release.
    PX_ASSERT(memberCount > 0);
    PX_ASSERT(!initialized_);
    // Default attributes: timed waits measure against CLOCK_REALTIME.
    pthread_cond_init(&cond_, nullptr);
    // Members read these under mutex_ only.
    MutexLock lock(mutex_);
    count_ = memberCount;
    total_ = kReleasing;
    abortEpoch_ = 0;
    initialized_ = true;
}

int GroupBarrier::condWait(const timespec* deadlineRealtime)
{
    if (deadlineRealtime != nullptr)
        return pthread_cond_timedwait(&cond_, mutex_.native(), deadlineRealtime);
    return pthread_cond_wait(&cond_, mutex_.native());
}

int GroupBarrier::wait(const int64_t* deadlineRealtimeNs, uint32_t epoch)
{
    // A deadline already past is reached at once, without a timespec the
    // kernel may refuse.
    timespec deadline{};
    const timespec* deadlinePtr = nullptr;
    if (deadlineRealtimeNs != nullptr) {
        const bool passed = *deadlineRealtimeNs <= nowNs(CLOCK_REALTIME);
        deadline = passed ? timespec{} : toTimespec(*deadlineRealtimeNs);
        deadlinePtr = &deadline;
    }
    MutexLock lock(mutex_);
    // Arriving while an earlier release is still leaving would count this
    // member into that round.
    int rc = 0;
    while (total_ > kReleasing && rc == 0 && abortEpoch_ == epoch)
        rc = condWait(deadlinePtr);
    if (abortEpoch_ != epoch)
        return ECANCELED;
    // A deadline that passed just as the drain ended still lets the member
    // arrive: it may be the one that completes the group.
    if (rc != 0 && (rc != ETIMEDOUT || total_ > kReleasing))
        return rc;
    if (arrive())
        return kCompleted;
    while (total_ < kReleasing && rc == 0 && abortEpoch_ == epoch)
        rc = condWait(deadlinePtr);
    return total_ > kReleasing ? leaveReleased(rc) : withdraw(rc, epoch);
}

bool GroupBarrier::arrive()
{
    if (total_ == kReleasing)
        total_ = 0;
    if (++total_ != count_)
        return false;
    // Releasing bit plus the other members that still have to leave.
    total_ += kReleasing - 1;
    pthread_cond_broadcast(&cond_);
    return true;
}

int GroupBarrier::leaveReleased(int rc)
{
    // Leave whatever the wait reported, or the barrier never drains; a
    // deadline that passed at that very moment still counts.
    if (--total_ == kReleasing)
        pthread_cond_broadcast(&cond_);  // the next round may enter
    return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}

int GroupBarrier::withdraw(int rc, uint32_t epoch)
{
    // Still filling: withdraw, so a later arrival does not release the group
    // one member short.
    PX_ASSERT(total_ > 0);
    if (--total_ == 0)
        total_ = kReleasing;
    return abortEpoch_ != epoch ? ECANCELED : rc;
}

void GroupBarrier::cancelWaiters()
{
    MutexLock lock(mutex_);
    ++abortEpoch_;
    pthread_cond_broadcast(&cond_);
}

uint32_t GroupBarrier::abortEpoch()
{
    MutexLock lock(mutex_);
    return abortEpoch_;
}

void GroupBarrier::destroy()
{
    PX_ASSERT(initialized_);
    {
        MutexLock lock(mutex_);
        int rc = 0;
        while (total_ > kReleasing && rc == 0)
            rc = pthread_cond_wait(&cond_, mutex_.native());
    }
    pthread_cond_destroy(&cond_);
    initialized_ = false;
}

// ---- AlarmStartGroupManager -------------------------------------------------

AlarmStartGroupManager::AlarmStartGroupManager()
{
    pthread_cond_init(&leftCond_, nullptr);
}

AlarmStartGroupManager::~AlarmStartGroupManager()
{
    {
        MutexLock lock(mutex_, startGroupManagerMutex);
        // Members waiting without limit would otherwise keep the library
        // from unloading; release them and wait until they are out.
        closing_ = true;
        for (auto& entry : groups_) {
            if (entry.second.refCount > 1)
                entry.second.startBarrier.cancelWaiters();
        }
        for (auto& entry : groups_) {
            while (entry.second.refCount > 1)
                pthread_cond_wait(&leftCond_, mutex_.native());
        }
        for (auto& entry : groups_) {
            StartGroup* g = &entry.second;
            PX_ASSERT(g->refCount == 1);
            if (g->startBarrier.initialized())
                g->startBarrier.destroy();
        }
        groups_.clear();
    }
    pthread_cond_destroy(&leftCond_);
}

StartGroup* AlarmStartGroupManager::findGroupOfAlarm(const std::string& alarmName)
{
    for (auto& entry : groups_) {
        if (entry.second.members.count(alarmName) != 0)
            return &entry.second;
    }
    return nullptr;
}

void AlarmStartGroupManager::addAlarm(const std::string& groupName, const std::string& alarmName,
                                      int32_t timeoutMs, bool allowMove)
{
    MutexLock lock(mutex_, startGroupManagerMutex);
    StartGroup* current = findGroupOfAlarm(alarmName);
    auto found = groups_.find(groupName);
    StartGroup* target = found != groups_.end() ? &found->second : nullptr;
    if (current != nullptr && current == target)
        return;  // already there; the group's time-out stays as it was
    if (current != nullptr) {
        if (!allowMove)
            throw CTimedStructureException(kInOtherGroup, groupName);
        if (current->refCount > 1)
            throw CTimedStructureException(kGroupStarting, alarmName);
    }
    // Checked before the structure leaves its old group, so a refused move
    // leaves it where it was.
    if (target != nullptr && target->refCount > 1)
        throw CTimedStructureException(kGroupStarting, groupName);
    if (target == nullptr)
        target = &groups_.try_emplace(groupName).first->second;
    // Insert before erasing: running out of memory must not drop the
    // structure from every group.
    target->members.insert(alarmName);
    target->timeoutMs = timeoutMs;
    if (current != nullptr)
        current->members.erase(alarmName);
}

void AlarmStartGroupManager::waitForGroupStart(const std::string& alarmName)
{
    StartGroup* group;
    int32_t timeoutMs;
    uint32_t epoch;
    {
        MutexLock lock(mutex_, startGroupManagerMutex);
        if (closing_)
            throw CTimedStructureException(kGroupStartTimedOut, alarmName);
        group = findGroupOfAlarm(alarmName);
        if (group == nullptr)
            return;
        if (group->refCount == 1)
            group->startBarrier.init(static_cast<uint32_t>(group->members.size()));
        ++group->refCount;
        // Read with the entry, under mutex_, so an abort that follows is
        // seen by this member even before it reaches the barrier.
        epoch = group->startBarrier.abortEpoch();
        timeoutMs = group->timeoutMs;
    }

    // The group record stays put: groups are never erased while the manager
    // lives, and the destructor waits for this member to leave.  The time
    // limit counts from this member's own arrival.
    const bool limited = timeoutMs != kNoTimeLimit;
    const int64_t deadlineRealtimeNs = limited ? deadlineAfterMs(nowNs(CLOCK_REALTIME), timeoutMs) : 0;
    const int rc = group->startBarrier.wait(limited ? &deadlineRealtimeNs : nullptr, epoch);
    {
        MutexLock lock(mutex_, startGroupManagerMutex);
        leaveRendezvous(group);
    }
    // ETIMEDOUT, ECANCELED or a failed wait: the member did not start with
    // its group.
    if (rc > 0)
        throw CTimedStructureException(kGroupStartTimedOut, alarmName);
}

void AlarmStartGroupManager::leaveRendezvous(StartGroup* group)
{
    --group->refCount;
    if (group->refCount == 1)
        group->startBarrier.destroy();
    if (closing_)
        pthread_cond_broadcast(&leftCond_);
}

void AlarmStartGroupManager::resetGroup(const std::string& groupName)
{
    MutexLock lock(mutex_, startGroupManagerMutex);
    auto found = groups_.find(groupName);
    if (found == groups_.end())
        return;
    if (found->second.refCount >= 2)
        throw CSyncGroupException(kGroupStarting, groupName);
    found->second.members.clear();
}

bool AlarmStartGroupManager::getAlarmAt(const std::string& groupName, size_t index,
                                        std::string* alarmName)
{
    PX_ASSERT(alarmName != NULL);
    MutexLock lock(mutex_, startGroupManagerMutex);
    auto found = groups_.find(groupName);
    if (found == groups_.end())
        throw CSyncGroupException(kNoSuchGroup, groupName);
    const std::set<std::string>& members = found->second.members;
    if (index >= members.size())
        return false;
    auto member = members.begin();
    std::advance(member, static_cast<std::ptrdiff_t>(index));
    *alarmName = *member;
    return true;
}

void AlarmStartGroupManager::abortGroup(const std::string& groupName)
{
    MutexLock lock(mutex_, startGroupManagerMutex);
    auto found = groups_.find(groupName);
    if (found != groups_.end() && found->second.refCount > 1)
        found->second.startBarrier.cancelWaiters();
}

int32_t AlarmStartGroupManager::refCountOf(const std::string& groupName)
{
    MutexLock lock(mutex_, startGroupManagerMutex);
    auto found = groups_.find(groupName);
    return found != groups_.end() ? found->second.refCount : 0;
}

}  // namespace pxalarms
