// PeriodWait.cpp - the period wait's steps, in the order they run.
#include "PeriodWait.h"

#include <time.h>

#include "TimingSource.h"
#include "configApplicators.h"
#include "highResTiming.h"
#include "processObjects.h"
#include "pxAssert.h"
#include "schedExceptions.h"
#include "schedule.h"

namespace pxalarms {

namespace {

using Report = WaitOutcome::Report;

// Each call builds one of these, so every step below works from the same entry readings; first_ is
// copied from firstWaitPending here, so acceptParameters clearing that flag does not change how
// the rest of this call behaves.
class PeriodWait {
public:
    PeriodWait(PerThreadData& record, TimeParamRec& data, FrameType frameType)
        : r_(record), t_(data), frameType_(frameType), first_(record.firstWaitPending)
    {
    }

    // Steps run in a fixed order. The entry ticks are read first, then the ended iteration or
    // frame is evaluated (except on the first call, which has no earlier start to measure from),
    // then parameters are accepted, and only then may the thread sleep.
    WaitOutcome run()
    {
        const WaitOutcome done{0, Report::kNone, 0, &r_};
        readEntryTicks();
        if (!first_)
            evaluate();
        // A refusal returns before any wait, with result -1 on the first call and 0 later;
        // wakeReason kNotWaited tells the next call that no tick was reached.
        if (const int32_t refusal = acceptParameters()) {
            t_.wakeReason = kNotWaited;
            return structureReport(first_ ? -1 : 0, refusal);
        }
        // A structure end sleeps on nothing: it only marks the record finished, and an abort
        // already stored stays in place.
        if (frameType_ == kStructureEnd) {
            r_.setStateUnlessAborted(StructureState::kFinished);
            return done;
        }
        // What the host passed back of the previous wait.
        if (t_.wakeReason == kStructureWasAborted)
            return structureReport(kStructureAborted, kStructureAborted);
        // A source that failed the previous wait is reported through that source's own error
        // before any new wait; lastTimingSource was set by that wait.
        if (t_.wakeReason == kSourceFailed) {
            PX_ASSERT(r_.lastTimingSource);
            return WaitOutcome{kTimingSourceFailed, Report::kSource, 0, &r_};
        }
        // Only iteration ends sleep on the loop source; any other frame type needs a frame source.
        if (frameType_ != kIterationEnd && r_.ownFrameTimingSource() == nullptr)
            return WaitOutcome{-1, Report::kNoFrameSource, 0, &r_};

        // The reason is stored in t_, so the next call sees how this wait ended. An abort during
        // this wait returns result 0, while an abort seen from the previous wait returns
        // kStructureAborted.
        t_.wakeReason = frameType_ == kIterationEnd ? waitForIteration() : waitForFrame();
        if (t_.wakeReason == kStructureWasAborted)
            return structureReport(0, kStructureAborted);
        // Wake readings are taken even when the source failed, so the next evaluation measures
        // from this wake-up.
        recordWake();
        if (t_.wakeReason == kSourceFailed)
            return WaitOutcome{0, Report::kSource, 0, &r_};
        return done;
    }

private:
    WaitOutcome structureReport(int32_t result, int32_t code) const
    {
        return WaitOutcome{result, Report::kStructure, code, &r_};
    }

    bool endsIteration() const { return frameType_ == kIterationEnd || frameType_ == kStructureEnd; }

    // One CLOCK_REALTIME reading is converted by both sources, so loop and frame ticks describe
    // the same instant. nowFrame_ stays 0 without a frame source, and currentStructure guarantees
    // the loop source is set.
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
        // Example: with structType 0, deadline 5 and expectedStart 100 the end is 104, and
        // deadline 0 gives 100; otherwise period 10 gives 109. Saturating arithmetic keeps -1 or
        // huge values from wrapping.
        if (r_.structType == 0 && r_.deadline != -1)
            return r_.deadline >= 1 ? saturatingAdd(t_.expectedStart, r_.deadline - 1)
                                    : t_.expectedStart;
        return saturatingAdd(t_.expectedStart, saturatingSub(r_.period, 1));
    }

    void evaluateIteration()
    {
        t_.actualEnd = nowLoop_;
        t_.expectedEnd = expectedEndOfIteration();
        // The iteration is measured from its expected start, not its actual wake-up; for example,
        // expectedStart 100 and nowLoop_ 107 give a duration of 7.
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
        // The deadline takes precedence, then an iteration end of structType 0 or 1, then the
        // frame offset. The final fallback of nowFrame_ makes the expected end equal the actual
        // end, so such a frame is never late.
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

    // The steady state: every value as an earlier call accepted it (and so
    // none unset), so no row has anything to apply, restore or refuse.
    bool unchangedSinceLastCall() const
    {
        // For structType other than 0 the deadline is not compared, because it is copied from the
        // host unchecked on both paths.
        return !first_ && t_.priority == r_.priority && t_.period == r_.period &&
               t_.processor == r_.processor && t_.mode == r_.mode && t_.offset == r_.offset &&
               t_.timeout == r_.timeout && (r_.structType != 0 || t_.deadline == r_.deadline);
    }

    // Every row runs, so the last refusal is the one returned (0: none).
    int32_t acceptParameters()
    {
        if (unchangedSinceLastCall()) {
            if (r_.structType != 0)
                r_.deadline = t_.deadline;
            return 0;
        }
        int32_t refusal = 0;
        // Every row still runs after a refusal, so each parameter is handled on every changed
        // call; only the last non-zero status survives.
        auto row = [&refusal](int32_t status) {
            if (status != 0)
                refusal = status;
        };
        row(acceptPriority());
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
        // The flag stays set after any refusal, so the next call again takes the first-call path
        // for every row.
        if (refusal == 0)
            r_.firstWaitPending = false;
        return refusal;
    }

    // The thread holds one mapping at most: a new priority replaces the one
    // it is listed under, activation's included.
    int32_t acceptPriority()
    {
        // On the first call the baseline is -1, so any accepted priority counts as a new mapping;
        // on kPriorityFailed the old mapping is recorded as gone.
        const int32_t savedBefore = first_ ? -1 : r_.priority;
        const int32_t status = saveOrRestore(
            first_, &t_.priority, &r_.priority, PriorityApplicator(false, r_.mappedPriority), -1);
        if (status == 0 && r_.priority != savedBefore)
            r_.mappedPriority = r_.priority;
        else if (status == kPriorityFailed)
            r_.mappedPriority = -1;  // released, and not listed anew
        return status;
    }

    int32_t waitForFrame()
    {
        TimingSource* frame = r_.ownFrameTimingSource();
        // Without a frame offset the frame starts at the entry tick; otherwise it advances from
        // the previous start, for example 20 with offset 5 gives 25.
        t_.frameExpectedStart = t_.frameOffset == -1
                                    ? nowFrame_
                                    : saturatingAdd(t_.frameExpectedStart, t_.frameOffset);
        const int32_t reason = frame->waitUntilTick(r_, t_.frameExpectedStart, r_.timeout);
        r_.lastTimingSource = frame;
        return reason;
    }

    int32_t waitForIteration()
    {
        // The first iteration starts at the offset, not a period later; a
        // timed-out wait keeps its tick.
        int32_t activated = static_cast<int32_t>(StructureState::kActivated);
        // The exchange succeeds only on the first iteration after activation, which keeps the
        // offset start. Later, only a wait that reached its tick advances the start, for example
        // 100 with period 10 gives 110.
        if (!r_.state.compare_exchange_strong(activated, static_cast<int32_t>(StructureState::kRunning),
                                              std::memory_order_acq_rel) &&
            t_.wakeReason == kTickReached)
            t_.expectedStart = saturatingAdd(t_.expectedStart, r_.period);

        TimingSource* loop = r_.ownTimingSource();
        const int64_t now = loop->getTick(nowNs(CLOCK_REALTIME));
        int64_t target = t_.expectedStart;
        // If the start has already passed or the offset changed, reschedule chooses both the tick
        // to sleep until and the new expected start from the mode.
        if (now >= t_.expectedStart || offsetChanged_) {
            const Schedule next = reschedule(r_.mode, now, t_.expectedStart, r_.period, r_.offset,
                                             loop->ignoresOffset());
            target = next.target;
            t_.expectedStart = next.expectedStart;
        }
        const int32_t reason = loop->waitUntilTick(r_, target, r_.timeout);
        r_.lastTimingSource = loop;
        // A frame on the loop source starts with the iteration; a separate frame clock is reset to
        // count from 0 at each iteration.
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
        // Only an iteration wait moves the iteration's actual start; frame waits leave it alone.
        if (frameType_ == kIterationEnd)
            t_.actualStart = r_.ownTimingSource()->getTick(wakeNs);
    }

    PerThreadData& r_;
    TimeParamRec& t_;
    const FrameType frameType_;
    const bool first_;
    int64_t entryNs_ = 0;
    int64_t nowLoop_ = 0;
    int64_t nowFrame_ = 0;
    bool offsetChanged_ = false;
};

// The structure active on the calling thread, or null.  The owner is
// checked before anything else of the record is read: a key may outlive its
// run, and the seat may belong to another thread now.
PerThreadData* currentStructure()
{
    // The key may still point at a record whose run has ended, so ownership is checked before the
    // sources are read.
    PerThreadData* record = currentStructureKey->get();
    if (record == nullptr || !record->activeOnThisThread() ||
        record->ownTimingSource() == nullptr)
        return nullptr;
    return record;
}

}  // namespace

WaitOutcome periodWait(TimeParamRec& data, FrameType frameType)
{
    PerThreadData* record = currentStructure();
    // A null record makes writeReport name the structure from data.name.
    if (record == nullptr)
        return WaitOutcome{-1, Report::kStructure, kNoSuchStructure, nullptr};
    return PeriodWait(*record, data, frameType).run();
}

void writeReport(const WaitOutcome& outcome, TimeParamRec& data)
{
    switch (outcome.report) {
    case Report::kNone:
        return;
    case Report::kStructure:
        // A record is present whenever run produced the outcome, so the name comes from the record
        // rather than the host's copy.
        if (outcome.record != nullptr)
            SetErrorCluster(&data.error,
                            CTimedStructureException(outcome.code, outcome.record->ownName()));
        else
            SetErrorCluster(&data.error, CTimedStructureException(outcome.code, data.name));
        return;
    case Report::kSource:
        // Only run produces kSource, and always with a record whose last wait set
        // lastTimingSource.
        outcome.record->lastTimingSource->reportError(&data.error);
        return;
    case Report::kNoFrameSource:
        SetErrorCluster(&data.error, CTimingSourceException(kNoSuchTimingSource, "secondary"));
        return;
    }
}

}  // namespace pxalarms
