// schedule.h - where a timed loop's next iteration starts when it is due or
// late, or its offset changed.  Pure arithmetic in ticks, so every mode is
// tested without a clock.
#pragma once

#include <cstdint>

namespace pxalarms {

struct Schedule {
    int64_t target;         // tick the thread waits for
    int64_t expectedStart;  // the iteration's scheduled start
};

// `mode` 1 runs every missed period back to back, 2 skips them on the grid
// of `period` shifted by `offset` (by 0 when the source `ignoresOffset`),
// 3 moves the missed periods onto the present phase, 4 starts a new phase
// now; any other mode keeps the schedule.  Saturates instead of wrapping.
Schedule reschedule(uint32_t mode, int64_t now, int64_t expectedStart, int64_t period,
                    int64_t offset, bool ignoresOffset);

}  // namespace pxalarms
