// PeriodWait.h - one call of the period wait, on the structure's own thread.
//
// The call reads the clock at entry, evaluates the iteration or frame that
// just ended, accepts the host's parameters, computes the target tick,
// sleeps in the timing source and reads the clock at the wake-up.  It takes
// no lock of its own in the steady state: only a changed priority or
// processor reaches the mapper's and the control groups' locks, and a
// user-mode source's wait takes the record's waitMutex.
//
// Everything it has to tell the host comes back as one WaitOutcome, which
// the exported frame writes out: an aborted wait is a result like any
// other, not an exception, so a woken real-time thread unwinds nothing.
#pragma once

#include <cstdint>

#include "PerThreadData.h"
#include "pxalarms.h"

namespace pxalarms {

struct WaitOutcome {
    enum class Report {
        kNone,
        kStructure,      // CTimedStructureException(code) naming the structure
        kSource,         // the last source's own report (-805 or -817)
        kNoFrameSource,  // -805 naming the missing frame source
    };
    int32_t result = 0;  // what Wait80 returns
    Report report = Report::kNone;
    int32_t code = 0;  // kStructure's status code
    // The structure active on this thread, null when there is none.
    const PerThreadData* record = nullptr;
};

// The outcome of one call for the structure active on this thread;
// kNoSuchStructure (-804, result -1) for a thread with none.  May throw
// bad_alloc from a changed priority or processor.
WaitOutcome periodWait(TimeParamRec& data, FrameType frameType);

// Writes the outcome's report into data.error; a structure report names
// the outcome's record, or data.name when there is none.
void writeReport(const WaitOutcome& outcome, TimeParamRec& data);

}  // namespace pxalarms
