// activation.cpp - activation, deactivation and abort of a structure.
#include "activation.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "ClockTimingSources.h"
#include "configApplicators.h"
#include "convertLStr.h"
#include "platformSeams.h"
#include "priorityMapper.h"
#include "processObjects.h"
#include "schedExceptions.h"

namespace pxalarms {

namespace {

// Through the kernel, as the priority mapper sets it.
void setOrdinaryScheduling()
{
    setScheduler(0, SCHED_OTHER, 0);
}

// The thread's key no longer leads to a record it has left.
void forgetCurrentStructure(const PerThreadData& record)
{
    if (currentStructureKey->get() == &record)
        currentStructureKey->set(nullptr);
}

void releaseMapping(PerThreadData& record)
{
    if (record.mappedPriority != -1)
        releaseThreadPriority(std::exchange(record.mappedPriority, -1));
}

// Unpublishes the record's sources and gives them back.  An abort holds the
// table's mutex while it wakes them, so none is woken after this.
void releaseSources(short ticket, PerThreadData& record)
{
    TimingSource* loop = nullptr;
    TimingSource* frame = nullptr;
    g_alarmTable->withObject(ticket, [&](PerThreadData& r) REQUIRES(alarmTableMutex) {
        loop = std::exchange(r.timingSource, nullptr);
        frame = std::exchange(r.frameTimingSource, nullptr);
        r.lastTimingSource = nullptr;
    });
    if (frame != nullptr && frame != loop)
        frame->release(record);
    if (loop != nullptr)
        loop->release(record);
}

// A source chosen by activation; given back unless activation publishes it.
class ChosenSource {
public:
    enum class Hold { kBorrowed, kCounted, kOwned };

    ChosenSource() = default;
    ChosenSource(TimingSource* source, Hold hold) : source_(source), hold_(hold) {}
    ChosenSource(ChosenSource&& other) noexcept
        : source_(std::exchange(other.source_, nullptr)), hold_(other.hold_)
    {
    }
    ChosenSource& operator=(ChosenSource&&) = delete;
    ~ChosenSource()
    {
        // Not attached yet: a counted source only drops the reference
        // activation took.
        if (source_ == nullptr)
            return;
        if (hold_ == Hold::kOwned)
            delete source_;
        else if (hold_ == Hold::kCounted)
            g_timingSourceManager->releaseStructureReference(source_->getName());
    }

    TimingSource* get() const { return source_; }
    TimingSource* publish() { return std::exchange(source_, nullptr); }

private:
    TimingSource* source_ = nullptr;
    Hold hold_ = Hold::kBorrowed;
};

ChosenSource chooseLoopSource(TSrcType code, const std::string& timingSourceName)
{
    using Hold = ChosenSource::Hold;
    switch (code) {
    case kAbsoluteMsClock:
        return ChosenSource(&absoluteMsSource.get(), Hold::kBorrowed);
    case kAbsoluteUsClock:
        return ChosenSource(&absoluteUsSource.get(), Hold::kBorrowed);
    case kNamedSource:
        if (TimingSource* named = g_timingSourceManager->acquireTSrc(timingSourceName))
            return ChosenSource(named, Hold::kCounted);
        break;
    case kResettableMsClock:
        return ChosenSource(new ResettableTimingSource(Clock::kMilliseconds), Hold::kOwned);
    case kResettableUsClock:
        return ChosenSource(new ResettableTimingSource(Clock::kMicroseconds), Hold::kOwned);
    }
    throw CTimingSourceException(kNoSuchTimingSource, timingSourceName.c_str());
}

ChosenSource chooseFrameSource(TSrcType code, const ChosenSource& loop)
{
    using Hold = ChosenSource::Hold;
    switch (code) {
    case kResettableMsClock:
        return ChosenSource(new ResettableTimingSource(Clock::kMilliseconds), Hold::kOwned);
    case kResettableUsClock:
        return ChosenSource(new ResettableTimingSource(Clock::kMicroseconds), Hold::kOwned);
    case kSameAsLoopSource:
        return ChosenSource(loop.get(), Hold::kBorrowed);
    case kNoFrameSource:
        return ChosenSource();
    }
    throw CTimingSourceException(kNoSuchTimingSource, "secondary");
}

// The priority mapping activation made, given back with the thread's
// ordinary scheduling when activation fails after it: a failed start leaves
// no thread listed in the mapper and none at a real-time priority.
class ActivationPriority {
public:
    ActivationPriority(PerThreadData& record, int32_t priority) : record_(record)
    {
        // A refusal (-818, -832) is not reported here; the first period
        // wait applies the priority again and reports it.
        if (setThreadPriority(priority, true, -1) == 0)
            record_.mappedPriority = priority;
    }
    // The claim, made first and given back last, restores ordinary
    // scheduling.
    ~ActivationPriority()
    {
        if (!kept_)
            releaseMapping(record_);
    }
    ActivationPriority(const ActivationPriority&) = delete;
    ActivationPriority& operator=(const ActivationPriority&) = delete;
    void keep() { kept_ = true; }

private:
    PerThreadData& record_;
    bool kept_ = false;
};

void nameThread(const std::string& name)
{
    char shortName[16] = {};
    std::memcpy(shortName, name.data(), name.size() < 15 ? name.size() : 15);
    prctl(PR_SET_NAME, shortName, 0, 0, 0);
}

// The record belongs to the activating thread from the first step of its
// activation, not only from the last: another thread's activation meets an
// owner and is refused (it would give back this thread's mapping when it
// failed), and a ticket returned meanwhile waits for the run to end.  An
// earlier run of this thread ends here, giving its sources and mapping
// back.  Unless kept, the claim is given back with ordinary scheduling, and
// a return made meanwhile completes.
class ActivationClaim {
public:
    // The claim, the thread id and the new name are one step under the
    // table's mutex: an abort by name never meets a claimed seat that still
    // carries its last structure's name.
    ActivationClaim(short ticket, PerThreadData& record, std::string& name, int32_t threadId)
        : ticket_(ticket)
    {
        forgetCurrentStructure(record);
        wasActiveHere_ =
            g_alarmTable->withObject(ticket, [&](PerThreadData& r) REQUIRES(alarmTableMutex) {
            const pthread_t owner = r.activeOwner.load(std::memory_order_acquire);
            if (owner != 0 && !pthread_equal(owner, pthread_self()))
                throw CTimedStructureException(kNoSuchStructure, name);
            r.activeOwner.store(pthread_self(), std::memory_order_release);
            r.threadId = threadId;
            r.name.swap(name);
            if (owner == 0)
                return false;
            // Its abort, if any, belonged to the run that ends here.
            r.setState(StructureState::kIdle);
            return true;
        });
    }
    void endEarlierRun(PerThreadData& record)
    {
        if (!wasActiveHere_)
            return;
        releaseMapping(record);
        releaseSources(ticket_, record);
        // Returned while the old run went on: no new run may start on it.
        if (g_alarmTable->isReturning(ticket_))
            throw CTimedStructureException(kNoSuchStructure, record.ownName());
    }
    ~ActivationClaim()
    {
        if (kept_)
            return;
        setOrdinaryScheduling();
        g_alarmTable->endRun(ticket_, [](PerThreadData&) {});
    }
    ActivationClaim(const ActivationClaim&) = delete;
    ActivationClaim& operator=(const ActivationClaim&) = delete;
    void keep() { kept_ = true; }

private:
    const short ticket_;
    bool wasActiveHere_ = false;
    bool kept_ = false;
};

}  // namespace

void activateStructure(short ticket, TimeParamRec& data, TSrcType loopCode, TSrcType frameCode,
                       StructType structType)
{
    PerThreadData& record = g_alarmTable->getObject(ticket);
    std::string name = LStrToString(data.name);
    const int32_t threadId = static_cast<int32_t>(syscall(SYS_gettid));
    ActivationClaim claim(ticket, record, name, threadId);
    claim.endEarlierRun(record);

    g_cpuPool->addToTimedStructuresGroup(threadId);
    setThreadProcessor(threadId, pthread_self(), data.processor);
    ActivationPriority priority(record, data.priority);
    record.structType = structType;
    nameThread(record.ownName());

    ChosenSource loop = chooseLoopSource(loopCode, LStrToString(data.timingSourceName));
    g_startGroupManager->waitForGroupStart(record.ownName());
    ChosenSource frame = chooseFrameSource(frameCode, loop);
    loop.get()->attachThread(record);
    if (frame.get() != nullptr && frame.get() != loop.get())
        frame.get()->attachThread(record);  // clocks only: cannot fail

    record.firstWaitPending = true;
    g_alarmTable->withObject(ticket, [&](PerThreadData& r) REQUIRES(alarmTableMutex) {
        r.timingSource = loop.publish();
        r.frameTimingSource = frame.publish();
        // An abort stored since the ticket was sold (the host stopping as
        // it starts) survives: the first wait returns it without sleeping.
        if (r.currentState() != StructureState::kAborted)
            r.setState(StructureState::kActivated);
    });
    currentStructureKey->set(&record);
    priority.keep();
    claim.keep();
}

void deactivateStructure(short ticket)
{
    PerThreadData& record = g_alarmTable->getObject(ticket);
    // Only the thread it runs on gives its priority and sources back:
    // another thread's call would free them under the running loop.
    const pthread_t owner = record.activeOwner.load(std::memory_order_acquire);
    if (owner != 0 && !pthread_equal(owner, pthread_self()))
        throw CTimedStructureException(kNoSuchStructure, "unknown");
    forgetCurrentStructure(record);
    // Not active: no run to end, and an abort stored for the coming
    // activation is a stop request that must not be lost.
    if (owner == 0)
        return;
    releaseMapping(record);
    setOrdinaryScheduling();
    releaseSources(ticket, record);
    // An abort that came too late for this run never reaches the next.
    g_alarmTable->endRun(ticket, [](PerThreadData& r) { r.setState(StructureState::kIdle); });
}

void abortRecord(PerThreadData& record)
{
    // Stored before any wake-up, so a thread not asleep now sees it at
    // its next wait; pairs with the acquire loads in the waits.
    record.setState(StructureState::kAborted);
    if (record.timingSource == nullptr)
        return;
    record.timingSource->wakeThread(record);
    if (record.frameTimingSource != nullptr && record.frameTimingSource != record.timingSource)
        record.frameTimingSource->wakeThread(record);
}

void abortStructure(short ticket)
{
    g_alarmTable->withObject(ticket, [](PerThreadData& record) REQUIRES(alarmTableMutex) {
        abortRecord(record);
    });
}

}  // namespace pxalarms
