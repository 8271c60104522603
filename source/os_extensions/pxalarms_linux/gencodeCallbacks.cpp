// gencodeCallbacks.cpp - exported functions called by generated code: the
// alarm table's entry points, activation, the period wait, deactivation,
// abort by ticket, and the named clock sources.
//
// A structure's record belongs to the thread it is active on (activeOwner),
// which waits and deactivates; a period wait on any other thread is refused
// before it reads the record.  Any other thread may abort it: it stores
// the aborted state and wakes the record's sources while it holds the alarm
// table's mutex.  So the sources, the owner and activation's final state
// are published under that mutex, and the structure's own later changes of
// state never overwrite an abort.  The period wait itself takes no lock of
// the library's; user-mode sources take their record's waitMutex.
#include "gencodeCallbacks.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <utility>

#include "ClockTimingSources.h"
#include "catchFrames.h"
#include "configApplicators.h"
#include "convertLStr.h"
#include "highResTiming.h"
#include "platformSeams.h"
#include "priorityMapper.h"
#include "processObjects.h"
#include "pxAssert.h"
#include "schedExceptions.h"
#include "schedule.h"

using namespace pxalarms;

namespace {

constexpr FrameType kIterationEnd = 1;
constexpr FrameType kStructureEnd = 8;
constexpr int32_t kNotWaited = 4;  // wakeReason: error was set, no wait made
constexpr TSrcType kSameAsLoopSource = 3;
constexpr TSrcType kNoFrameSource = 4;

constexpr int32_t stateValue(StructureState s)
{
    return static_cast<int32_t>(s);
}

// Moves the record from `from` to `to`, unless an abort got there first.
bool advanceState(PerThreadData& record, StructureState from, StructureState to)
{
    int32_t expected = stateValue(from);
    return record.state.compare_exchange_strong(expected, stateValue(to), std::memory_order_acq_rel);
}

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

// ---- Activation -------------------------------------------------------------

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
    case -2:
        return ChosenSource(&absoluteMsSource.get(), Hold::kBorrowed);
    case -1:
        return ChosenSource(&absoluteUsSource.get(), Hold::kBorrowed);
    case 0:
        if (TimingSource* named = g_timingSourceManager->acquireTSrc(timingSourceName))
            return ChosenSource(named, Hold::kCounted);
        break;
    case 1:
        return ChosenSource(new ResettableTimingSource(Clock::kMilliseconds), Hold::kOwned);
    case 2:
        return ChosenSource(new ResettableTimingSource(Clock::kMicroseconds), Hold::kOwned);
    }
    throw CTimingSourceException(kNoSuchTimingSource, timingSourceName.c_str());
}

ChosenSource chooseFrameSource(TSrcType code, const ChosenSource& loop)
{
    using Hold = ChosenSource::Hold;
    switch (code) {
    case 1:
        return ChosenSource(new ResettableTimingSource(Clock::kMilliseconds), Hold::kOwned);
    case 2:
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
    ~ActivationPriority()
    {
        if (kept_)
            return;
        releaseMapping(record_);
        setOrdinaryScheduling();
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

// Ends an earlier run the record is still in on this thread; refuses a
// record active on another thread, whose sources that thread still uses.
void leavePreviousRun(short ticket, PerThreadData& record, const std::string& hostName)
{
    forgetCurrentStructure(record);
    const bool wasActiveHere = g_alarmTable->withObject(ticket, [&](PerThreadData& r) {
        const pthread_t owner = r.activeOwner.load(std::memory_order_acquire);
        if (owner == 0)
            return false;
        if (!pthread_equal(owner, pthread_self()))
            throw CTimedStructureException(kNoSuchStructure, hostName);
        // Its abort, if any, belonged to the run that ends here.
        r.activeOwner.store(0, std::memory_order_release);
        r.setState(StructureState::kIdle);
        return true;
    });
    // Activated again without a deactivation: give the old run's sources
    // and mapping back first, or they would be held forever.
    if (wasActiveHere) {
        releaseMapping(record);
        releaseSources(ticket, record);
        // The host returned the ticket while the old run went on: the seat
        // is free now, and no new run may start on it.
        if (g_alarmTable->returnPending(ticket)) {
            setOrdinaryScheduling();
            throw CTimedStructureException(kNoSuchStructure, hostName);
        }
    }
}

void activateStructure(short ticket, TimeParamRec& data, TSrcType loopCode, TSrcType frameCode,
                       StructType structType)
{
    PerThreadData& record = g_alarmTable->getObject(ticket);
    std::string name = LStrToString(data.name);
    leavePreviousRun(ticket, record, name);

    const int32_t threadId = static_cast<int32_t>(syscall(SYS_gettid));
    g_alarmTable->withObject(ticket, [&](PerThreadData& r) REQUIRES(alarmTableMutex) {
        r.threadId = threadId;
        r.name.swap(name);  // the name lookup reads it under the same mutex
    });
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
        r.activeOwner.store(pthread_self(), std::memory_order_release);
        // An abort stored since the ticket was sold (the host stopping as
        // it starts) survives: the first wait returns it without sleeping.
        if (r.currentState() != StructureState::kAborted)
            r.setState(StructureState::kActivated);
    });
    currentStructureKey->set(&record);
    priority.keep();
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
    g_alarmTable->withObject(ticket, [](PerThreadData& r) {
        r.activeOwner.store(0, std::memory_order_release);
        r.setState(StructureState::kIdle);
    });
    g_alarmTable->returnPending(ticket);
}

void abortStructure(short ticket)
{
    g_alarmTable->withObject(ticket, [](PerThreadData& record) REQUIRES(alarmTableMutex) {
        // Stored before any wake-up, so a thread not asleep now sees it at
        // its next wait; pairs with the acquire loads in the waits.
        record.setState(StructureState::kAborted);
        if (record.timingSource == nullptr)
            return;
        record.timingSource->wakeThread(record);
        if (record.frameTimingSource != nullptr &&
            record.frameTimingSource != record.timingSource)
            record.frameTimingSource->wakeThread(record);
    });
}

// ---- Period wait ------------------------------------------------------------

// One call of the period wait, on the structure's own thread.  It reads top
// down as the call's steps: evaluate what just ended, accept the
// parameters, then end the structure, report the previous wait, or
// reschedule and wait, and record the wake-up.  Failures are thrown for the
// frame to write into the record, with the call's result set first.
class PeriodWait {
public:
    PeriodWait(PerThreadData& record, TimeParamRec& data, FrameType frameType, int32_t& result)
        : r_(record), t_(data), frameType_(frameType), result_(result),
          first_(record.firstWaitPending)
    {
    }

    void run()
    {
        readEntryTicks();
        if (!first_)
            evaluate();
        acceptParameters();
        if (frameType_ == kStructureEnd) {
            r_.setStateUnlessAborted(StructureState::kFinished);
            return;
        }
        if (reportedPreviousWait())
            return;
        t_.wakeReason = frameType_ == kIterationEnd ? waitForIteration() : waitForFrame();
        if (t_.wakeReason == kStructureWasAborted)
            failWith(0, CTimedStructureException(kStructureAborted, r_.ownName()));
        recordWake();
        if (t_.wakeReason == kSourceFailed)
            r_.lastTimingSource->reportError(&t_.error);
    }

private:
    template <class Failure>
    [[noreturn]] void failWith(int32_t result, const Failure& failure)
    {
        result_ = result;
        throw failure;
    }

    bool endsIteration() const
    {
        return frameType_ == kIterationEnd || frameType_ == kStructureEnd;
    }

    void readEntryTicks()
    {
        entryNs_ = nowNs(CLOCK_REALTIME);
        nowLoop_ = r_.ownTimingSource()->getTick(entryNs_);
        if (r_.ownFrameTimingSource() == r_.ownTimingSource())
            nowFrame_ = nowLoop_;
        else if (r_.ownFrameTimingSource() != nullptr)
            nowFrame_ = r_.ownFrameTimingSource()->getTick(entryNs_);
    }

    void evaluate()
    {
        g_traceMarker->writeEvent(TraceEvent::kWaitStart);
        t_.entryTime = entryNs_;
        if (endsIteration())
            evaluateIteration();
        evaluateFrame();
    }

    // The values in force are those accepted by the previous call.
    int64_t expectedEndOfIteration() const
    {
        if (r_.structType == 0 && r_.deadline != -1)
            return r_.deadline >= 1 ? saturatingAdd(t_.expectedStart, r_.deadline - 1)
                                    : t_.expectedStart;
        return saturatingAdd(t_.expectedStart, saturatingSub(r_.period, 1));
    }

    void evaluateIteration()
    {
        t_.actualEnd = nowLoop_;
        t_.expectedEnd = expectedEndOfIteration();
        t_.iterationDuration = saturatingSub(nowLoop_, t_.expectedStart);
        // From the previous wake-up to this entry: only the scan-driven
        // source knows a deadline of its own.
        const bool late = t_.expectedEnd < t_.actualEnd ||
                          r_.ownTimingSource()->deadlineMissed(t_.wakeTime, t_.entryTime);
        t_.finishedLate = late ? 1 : 0;
        if (late)
            g_traceMarker->writeEvent(TraceEvent::kFinishedLate);
    }

    int64_t expectedEndOfFrame() const
    {
        if (r_.deadline != -1)
            return saturatingAdd(t_.frameExpectedStart, saturatingSub(r_.deadline, 1));
        if ((r_.structType == 0 || r_.structType == 1) && endsIteration())
            return r_.ownFrameTimingSource() == r_.ownTimingSource() ? t_.expectedEnd
                                                           : saturatingSub(r_.period, 1);
        if (t_.frameOffset != -1)
            return saturatingAdd(t_.frameExpectedStart, saturatingSub(t_.frameOffset, 1));
        return nowFrame_;
    }

    void evaluateFrame()
    {
        t_.frameActualEnd = nowFrame_;
        t_.frameExpectedEnd = expectedEndOfFrame();
        t_.frameDuration = saturatingSub(nowFrame_, t_.frameExpectedStart);
        t_.frameFinishedLate = t_.frameExpectedEnd < t_.frameActualEnd ? 1 : 0;
    }

    // Every row runs, so the last refusal is the one reported.
    void acceptParameters()
    {
        int32_t refusal = 0;
        auto row = [&refusal](int32_t status) {
            if (status != 0)
                refusal = status;
        };
        acceptPriority(row);
        row(saveOrRestore(first_, &t_.period, &r_.period, NoOpApplicatorInt64(), int64_t{-1}));
        row(saveOrRestore(first_, &t_.processor, &r_.processor,
                          AffinityApplicator(r_.ownThreadId()), -1));
        row(saveOrRestore(first_, &t_.mode, &r_.mode, NoOpApplicatorUInt32(), 0u));
        row(saveOrRestore(first_, &t_.offset, &r_.offset, OffsetApplicator(&offsetChanged_),
                          int64_t{-1}));
        row(saveOrRestore(first_, &t_.timeout, &r_.timeout, NoOpApplicatorInt32(), 0));
        // Optional: no deadline is no refusal.
        if (r_.structType == 0)
            saveOrRestore(first_, &t_.deadline, &r_.deadline, NoOpApplicatorInt64(), int64_t{-1});
        else
            r_.deadline = t_.deadline;
        if (refusal != 0) {
            t_.wakeReason = kNotWaited;
            failWith(first_ ? -1 : 0, CTimedStructureException(refusal, r_.ownName()));
        }
        r_.firstWaitPending = false;
    }

    // The thread holds one mapping at most: a new priority replaces the one
    // it is listed under, activation's included.
    template <class Row>
    void acceptPriority(Row& row)
    {
        const int32_t savedBefore = first_ ? -1 : r_.priority;
        const int32_t status = saveOrRestore(
            first_, &t_.priority, &r_.priority, PriorityApplicator(false, r_.mappedPriority), -1);
        if (status == 0 && r_.priority != savedBefore)
            r_.mappedPriority = r_.priority;
        else if (status == kPriorityFailed)
            r_.mappedPriority = -1;  // released, and not listed anew
        row(status);
    }

    bool reportedPreviousWait()
    {
        if (t_.wakeReason == kStructureWasAborted)
            failWith(kStructureAborted, CTimedStructureException(kStructureAborted, r_.ownName()));
        if (t_.wakeReason != kSourceFailed)
            return false;
        PX_ASSERT(r_.lastTimingSource);
        result_ = kTimingSourceFailed;
        r_.lastTimingSource->reportError(&t_.error);
        return true;
    }

    int32_t waitForFrame()
    {
        TimingSource* frame = r_.ownFrameTimingSource();
        if (frame == nullptr)
            failWith(-1, CTimingSourceException(kNoSuchTimingSource, "secondary"));
        t_.frameExpectedStart = t_.frameOffset == -1
                                    ? nowFrame_
                                    : saturatingAdd(t_.frameExpectedStart, t_.frameOffset);
        const int32_t reason = frame->waitUntilTick(r_, t_.frameExpectedStart, r_.timeout);
        r_.lastTimingSource = frame;
        return reason;
    }

    int32_t waitForIteration()
    {
        if (advanceState(r_, StructureState::kActivated, StructureState::kRunning)) {
            // The first iteration starts at the offset, not a period later.
        } else if (t_.wakeReason == kTickReached) {
            t_.expectedStart = saturatingAdd(t_.expectedStart, r_.period);
        }
        TimingSource* loop = r_.ownTimingSource();
        const int64_t now = loop->getTick(nowNs(CLOCK_REALTIME));
        int64_t target = t_.expectedStart;
        if (now >= t_.expectedStart || offsetChanged_) {
            const Schedule next = reschedule(r_.mode, now, t_.expectedStart, r_.period, r_.offset,
                                             loop->ignoresOffset());
            target = next.target;
            t_.expectedStart = next.expectedStart;
        }
        const int32_t reason = loop->waitUntilTick(r_, target, r_.timeout);
        r_.lastTimingSource = loop;
        if (r_.ownFrameTimingSource() == loop) {
            t_.frameExpectedStart = t_.expectedStart;
        } else if (r_.ownFrameTimingSource() != nullptr) {
            // Frame ticks of a private frame clock count from each iteration.
            t_.frameExpectedStart = 0;
            r_.ownFrameTimingSource()->reset(nowNs(CLOCK_REALTIME));
        }
        return reason;
    }

    void recordWake()
    {
        const int64_t wakeNs = nowNs(CLOCK_REALTIME);
        t_.wakeTime = wakeNs;
        if (r_.ownFrameTimingSource() != nullptr)
            t_.frameActualStart = r_.ownFrameTimingSource()->getTick(wakeNs);
        if (frameType_ == kIterationEnd)
            t_.actualStart = r_.ownTimingSource()->getTick(wakeNs);
    }

    PerThreadData& r_;
    TimeParamRec& t_;
    const FrameType frameType_;
    int32_t& result_;
    const bool first_;
    int64_t entryNs_ = 0;
    int64_t nowLoop_ = 0;
    int64_t nowFrame_ = 0;
    bool offsetChanged_ = false;
};

// The structure active on the calling thread; -804 for a thread without
// one.  The owner is checked before anything else of the record is read:
// a key may outlive its run, and the seat may belong to another thread now.
PerThreadData& currentStructure(TimeParamRec& data, int32_t& result)
{
    PerThreadData* record = currentStructureKey->get();
    if (record == nullptr || !record->activeOnThisThread() ||
        record->ownTimingSource() == nullptr) {
        result = -1;
        throw CTimedStructureException(kNoSuchStructure, data.name);
    }
    return *record;
}

}  // namespace

void pxalarms::acquireOrCreateClockSource(const char* name, Clock clock)
{
    const std::string key(name);
    g_timingSourceManager->acquireOrAddTSrc(
        key, [&] { return std::make_unique<ClockTimingSource>(clock, key); });
}

extern "C" {

void AlarmNew__DRAVICON_pxalarms(const char* name, int32_t, AlarmRef* ref, ErrorCluster* error)
{
    PX_ASSERT(error != NULL);
    if (error->status)
        return;
    PX_ASSERT(ref != NULL);
    errorClusterFrame(error, [&] {
        const short ticket = g_alarmTable->buyTicketNoThrow();
        ref->ticket = ticket;
        if (ticket < 0)
            throw CTimedStructureException(kTableFull, name);
    });
}

void AlarmDeleteRef__DRAVICON_pxalarms(AlarmRef* ref, ErrorCluster* error)
{
    PX_ASSERT(ref != NULL);
    errorClusterFrame(
        error,
        [&] {
            if (!g_alarmTable->returnTicket(ticketOf(ref)))
                throw CTimedStructureException(kNoSuchStructure, "unknown");
        },
        "error != __null");
}

void AlarmActivate80__DRAVICON_pxalarms(AlarmRef* ref, TimeParamRec* data, TSrcType tsrcType,
                                        TSrcType frameTSrcType, StructType structType, int32_t)
{
    PX_ASSERT(data != NULL && data->name != NULL && ref != NULL);
    ticketErrorClusterFrame(
        &data->error, [&] { return CTimedStructureException(kNoSuchStructure, data->name); },
        [&] { activateStructure(ticketOf(ref), *data, tsrcType, frameTSrcType, structType); });
}

int32_t Wait80__DRAVICON_pxalarms(TimeParamRec* data, FrameType frameType)
{
    PX_ASSERT(data != NULL);
    if (data->error.status) {
        data->wakeReason = kNotWaited;
        return 0;
    }
    int32_t result = 0;
    errorClusterFrame(&data->error, [&] {
        PeriodWait(currentStructure(*data, result), *data, frameType, result).run();
    });
    return result;
}

void DeactivateAlarm__DRAVICON_pxalarms(uint32_t ticket, ErrorCluster* error)
{
    ticketErrorClusterFrame(
        error, [] { return CTimedStructureException(kNoSuchStructure, "unknown"); },
        [&] { deactivateStructure(ticketFromWord(ticket)); });
}

void AbortAlarm__DRAVICON_pxalarms(uint32_t ticket, int32_t* statusPtr)
{
    PX_ASSERT(statusPtr != NULL);
    statusFrame(statusPtr, [&] { abortStructure(ticketFromWord(ticket)); });
}

void TSrcNewTickTimer__DRAVICON_pxalarms(const char* name, TSrcRef*, ErrorCluster* error)
{
    PX_ASSERT(name != NULL);
    errorClusterFrame(error, [&] { acquireOrCreateClockSource(name, Clock::kMilliseconds); });
}

void TSrcNewTSC__DRAVICON_pxalarms(const char* name, TSrcRef*, ErrorCluster* error)
{
    PX_ASSERT(name != NULL);
    errorClusterFrame(error, [&] { acquireOrCreateClockSource(name, Clock::kMicroseconds); });
}

void TSrcDeleteName__DRAVICON_pxalarms(const char* name, TSrcRef* ref, ErrorCluster* error)
{
    PX_ASSERT(ref != NULL);
    PX_ASSERT(name != NULL);
    // A null record (the host cleanup's call) reports nothing.
    errorClusterFrame(
        error,
        [&] {
            const std::string key(name);
            const bool found = ref->abortUsers != 0 ? g_timingSourceManager->removeTSrc(key)
                                                    : g_timingSourceManager->releaseTSrc(key);
            if (!found)
                throw CTimingSourceException(kNoSuchTimingSource, name);
        },
        nullptr);
}

// Kept for the host's calls; they have nothing to do.
void SetInstanceMutex__DRAVICON_pxalarms(void) {}
void WaitForInstanceMutex__DRAVICON_pxalarms(void) {}
void GetAlarmName__DRAVICON_pxalarms(void) {}
void GetLoggedData__DRAVICON_pxalarms(void) {}

}  // extern "C"
