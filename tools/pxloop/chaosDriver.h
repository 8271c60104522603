// chaosDriver.h - pxloop --chaos: every exported function of the library
// driven from many host threads at once, with invariant checks.
//
// runChaos() fills all 128 seats with loop threads, each running one timed
// structure after another on a randomly chosen timing source, and starts
// --threads host threads that abort, create and delete sources, fire
// triggers, drive the scanned-I/O source, fill and reset groups and switch
// tracing, plus one producer ticking the triggers and the scans.  The host
// functions pxloop provides fail at random meanwhile.  Every decision comes
// from the seed: each loop cycle and each host operation draws from a
// generator seeded by (seed, thread, sequence number), so a printed seed
// replays the same decisions (the interleaving stays the kernel's).
// Called once by main() on the main thread; returns the exit status.
#pragma once

#include "options.h"

namespace pxloop {

int runChaos(const Options& options);

}  // namespace pxloop
