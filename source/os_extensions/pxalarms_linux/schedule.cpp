// schedule.cpp - the rescheduling modes.
#include "schedule.h"

#include "highResTiming.h"
#include "pxalarms.h"

namespace pxalarms {

Schedule reschedule(uint32_t mode, int64_t now, int64_t expectedStart, int64_t period,
                    int64_t offset, bool ignoresOffset)
{
    if (now < offset)
        return {offset, offset};  // wait for the offset
    if (period == 0)
        return {now, now};
    switch (mode) {
    case kRunMissedPeriods:
        return {now, expectedStart};
    case kSkipMissedPeriods: {
        if (now == 0 && expectedStart == 0)
            return {0, 0};
        // The next grid point after now: counted from the grid's origin, so
        // an offset of any size (a time since 1904 on the absolute clocks)
        // never moves the loop past it.
        const int64_t origin = ignoresOffset ? 0 : offset;
        const int64_t periodsPassed = saturatingSub(now, origin) / period;
        const int64_t next =
            saturatingAdd(origin, saturatingMul(saturatingAdd(periodsPassed, 1), period));
        return {next, next};
    }
    case kRunMissedOnNewPhase:
        return {now, saturatingAdd(now, saturatingMul(saturatingSub(expectedStart, now) / period,
                                                      period))};
    case kNewPhaseNow:
        return {now, now};
    default:
        return {expectedStart, expectedStart};
    }
}

}  // namespace pxalarms
