// UserModeExtTSrc.cpp - user-mode timing sources and software triggers.
#include "UserModeExtTSrc.h"

#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>

#include "PerThreadData.h"
#include "highResTiming.h"
#include "processObjects.h"
#include "pxAssert.h"
#include "schedExceptions.h"

namespace pxalarms {

SwTrigTSrc* swTrigTable[kSoftwareTriggerCount] = {};

namespace {

constexpr int64_t kNotWaiting = -1;

class SCOPED_CAPABILITY RecordLock {
public:
    explicit RecordLock(PerThreadData* record) ACQUIRE(record->waitMutex)
        : mutex_(&record->waitMutex)
    {
        const int rc = pthread_mutex_lock(mutex_);
        PX_ASSERT(rc == 0);
    }
    ~RecordLock() RELEASE() { pthread_mutex_unlock(mutex_); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

// No producer reaches a record before its first attachment, so the fresh
// waitMutex has nothing to guard yet.
void createWaitSupport(PerThreadData* record) NO_THREAD_SAFETY_ANALYSIS
{
    initPriorityInheritanceMutex(&record->waitMutex);
    // Default attributes: timed waits run on CLOCK_REALTIME, like every
    // deadline of the library.
    const int rc = pthread_cond_init(&record->waitCond, nullptr);
    PX_ASSERT(rc == 0);
    record->awaitedTick = kNotWaiting;
}

void destroyWaitSupport(PerThreadData* record)
{
    pthread_cond_destroy(&record->waitCond);
    pthread_mutex_destroy(&record->waitMutex);
}

}  // namespace

UserModeExtTSrc::UserModeExtTSrc(const std::string& name) : TimingSource(name) {}

UserModeExtTSrc::~UserModeExtTSrc()
{
    abort();
}

void UserModeExtTSrc::signalWaiter(PerThreadData* waiter, int64_t reachedTick) const
{
    // A record not yet waiting checks everything under this lock before it
    // blocks; only one already blocked needs the signal.
    RecordLock lock(waiter);
    if (waiter->awaitedTick != kNotWaiting && reachedTick >= waiter->awaitedTick)
        pthread_cond_signal(&waiter->waitCond);
}

int32_t UserModeExtTSrc::advance(int32_t count)
{
    if (count < 1)
        return kBadTriggerCount;
    MutexLock lock(sourceMutex);
    int64_t ticks = tickCount.load(std::memory_order_relaxed);  // producers hold sourceMutex
    int32_t result = 0;
    if (ticks > std::numeric_limits<int64_t>::max() - count) {
        ticks = std::numeric_limits<int64_t>::max();
        result = kBadTriggerCount;
    } else {
        ticks += count;
    }
    // release: pairs with the acquire loads in waitUntilTick and getTick.
    tickCount.store(ticks, std::memory_order_release);
    for (PerThreadData* waiter : waiters_)
        signalWaiter(waiter, ticks);
    return result;
}

void UserModeExtTSrc::abort()
{
    MutexLock lock(sourceMutex);
    // release: pairs with the acquire load in waitUntilTick and reportError.
    aborted.store(true, std::memory_order_release);
    for (PerThreadData* waiter : waiters_)
        signalWaiter(waiter, std::numeric_limits<int64_t>::max());
}

void UserModeExtTSrc::wakeThread(PerThreadData& record)
{
    // Under sourceMutex a record is either attached, with a live waitMutex,
    // or not waiting here at all; an abort racing a deactivation then never
    // touches a destroyed mutex.
    MutexLock lock(sourceMutex);
    for (PerThreadData* waiter : waiters_) {
        if (waiter == &record) {
            signalWaiter(waiter, std::numeric_limits<int64_t>::max());
            return;
        }
    }
}

void UserModeExtTSrc::attachThread(PerThreadData& record)
{
    // The node is allocated before the lock, so producers never wait on the
    // allocator; bad_alloc here leaves everything as it was.
    std::list<PerThreadData*> node{&record};
    if (record.waitAttachments++ == 0)
        createWaitSupport(&record);
    MutexLock lock(sourceMutex);
    waiters_.splice(waiters_.end(), node);
}

void UserModeExtTSrc::release(PerThreadData& record)
{
    std::list<PerThreadData*> detached;
    {
        MutexLock lock(sourceMutex);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            const auto next = std::next(it);
            if (*it == &record)
                detached.splice(detached.end(), waiters_, it);
            it = next;
        }
    }
    // No producer of this source reaches the record any more, and no other
    // source holds it once the count is back at 0.
    if (!detached.empty()) {
        record.waitAttachments -= static_cast<int32_t>(detached.size());
        if (record.waitAttachments == 0)
            destroyWaitSupport(&record);
    }
    // May destroy this source: nothing of it is touched afterwards.
    g_timingSourceManager->releaseStructureReference(name);
}

void UserModeExtTSrc::reportError(ErrorCluster* error)
{
    SetErrorCluster(error, CTimingSourceException(aborted.load(std::memory_order_acquire)
                                                      ? kNoSuchTimingSource
                                                      : kTimingSourceFailed,
                                                  name.c_str()));
}

int64_t UserModeExtTSrc::getTick(const int64_t&)
{
    const int64_t ticks = tickCount.load(std::memory_order_acquire);
    return ticks < 0 ? 0 : ticks;
}

// What ends the wait now, in the order that decides between them: an abort
// wins over a tick a producer running ahead has already reached.
int32_t UserModeExtTSrc::reasonToWake(const PerThreadData& record, int64_t tick,
                                      bool timedOut) const
{
    if (record.currentState() == StructureState::kAborted)
        return kStructureWasAborted;
    if (aborted.load(std::memory_order_acquire))
        return kSourceFailed;
    if (timedOut)
        return kTimedOut;
    if (tickCount.load(std::memory_order_acquire) >= tick)  // pairs with advance's store
        return kTickReached;
    return kKeepWaiting;
}

int32_t UserModeExtTSrc::waitUntilTick(PerThreadData& record, int64_t tick, int32_t timeoutMs)
{
    if (reasonToWake(record, tick, false) == kTickReached)
        return kTickReached;
    PX_ASSERT(record.waitAttachments > 0);
    const bool limited = timeoutMs > 0;
    const timespec limit =
        limited ? toTimespec(deadlineAfterMs(nowNs(CLOCK_REALTIME), timeoutMs)) : timespec{};

    RecordLock lock(&record);
    record.awaitedTick = tick;
    // Producers store before they take waitMutex to signal: a change made
    // before a check is seen by it, one made after it finds the thread
    // blocked here and wakes it.
    int32_t result;
    bool timedOut = false;
    while ((result = reasonToWake(record, tick, timedOut)) == kKeepWaiting) {
        const int rc =
            limited ? pthread_cond_timedwait(&record.waitCond, &record.waitMutex, &limit)
                    : pthread_cond_wait(&record.waitCond, &record.waitMutex);
        PX_ASSERT(rc == 0 || rc == ETIMEDOUT);
        timedOut = rc == ETIMEDOUT;
    }
    record.awaitedTick = kNotWaiting;
    return result;
}

void testing::setTickCount(UserModeExtTSrc& source, int64_t tick)
{
    MutexLock lock(source.sourceMutex);
    source.tickCount.store(tick, std::memory_order_release);
}

SwTrigTSrc::SwTrigTSrc(uint8_t index, const std::string& name)
    : UserModeExtTSrc(name), triggerIndex(index)
{
}

SwTrigTSrc::~SwTrigTSrc()
{
    if (swTrigTable[triggerIndex] == this)
        swTrigTable[triggerIndex] = nullptr;
}

std::string softwareTriggerName(uint8_t index)
{
    return kSoftwareTriggerPrefix + std::to_string(index);
}

int32_t createSoftwareTrigger(uint8_t index, const std::string& name)
{
    if (index >= kSoftwareTriggerCount)
        return kBadTriggerIndex;
    return g_timingSourceManager->withLock([&]() REQUIRES(registryMutex) -> int32_t {
        // The name is taken exactly while the index is, unless host code
        // gave it to a clock: the index is then refused too, as a trigger
        // that can never fire.
        SwTrigTSrc* made = nullptr;
        if (g_timingSourceManager->addNewTSrcLocked(name, [&] {
                auto source = std::make_unique<SwTrigTSrc>(index, name);
                made = source.get();
                return source;
            }) == nullptr)
            return kTriggerExists;
        swTrigTable[index] = made;
        return 0;
    });
}

int32_t fireSoftwareTrigger(uint8_t index, int32_t count)
{
    if (index >= kSoftwareTriggerCount)
        return kBadTriggerIndex;
    return g_timingSourceManager->withLock([&]() REQUIRES(registryMutex) -> int32_t {
        SwTrigTSrc* trigger = swTrigTable[index];
        return trigger == nullptr ? kNoSuchTimingSource : trigger->advance(count);
    });
}

}  // namespace pxalarms
