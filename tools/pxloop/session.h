// session.h - one pxloop run: the timing source, the loops, the live
// display, the stop (duration, iteration count, --break-on or a signal) and
// the reports.
//
// runSession() runs on the main thread, which must have SIGINT, SIGTERM and
// SIGUSR1 blocked before it is called, so that every thread started from it
// inherits the mask and only the main thread takes them (sigtimedwait).
#pragma once

#include "options.h"

namespace pxloop {

enum ExitCode { kExitOk = 0, kExitLate = 1, kExitUsage = 2, kExitFailed = 3 };

int runSession(const Options& options);

}  // namespace pxloop
