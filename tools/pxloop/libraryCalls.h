// libraryCalls.h - the exported functions of libpxalarms.so.6 that pxloop
// calls, and the host error record around them.
//
// pxloop links the shared library and calls the timed-loop functions
// directly.  The software-trigger and scanned-I/O entry points are looked up
// by name, so that a library built without them still runs the clock
// sources and pxloop says what is missing instead of failing to load.
// libraryCalls() resolves them once, on its first call (made by the main
// thread before any loop starts).
// HostError owns an ErrorCluster and the host string the library writes
// into it.
#pragma once

#include <string>

#include "pxalarms.h"

namespace pxloop {

struct LibraryCalls {
    decltype(&CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms) createTrigger = nullptr;
    decltype(&FireSoftwareTriggerTimingSource__DRAVICON_pxalarms) fireTrigger = nullptr;
    decltype(&CreateScannedIOTSrc__DRAVICON_pxalarms) createScan = nullptr;
    decltype(&DestroyScannedIOTSrc__DRAVICON_pxalarms) destroyScan = nullptr;
    decltype(&StartIterationOfScannedIOTSrc__DRAVICON_pxalarms) startScan = nullptr;
    decltype(&SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms) setScanDeadline = nullptr;

    bool hasTriggers() const;
    bool hasScannedIO() const;
};

const LibraryCalls& libraryCalls();

// A library status code with its meaning, "-832 (real-time priority refused)".
std::string describeCode(int32_t code);

// The library's report text for a terminal: without the "<append>" marker,
// the markup and the line breaks, "Timed structure(s): pxloop-0".
std::string plainReportText(LStr** source);

// A host string handle holding `text`, from the host's allocator; null when
// the allocator refuses.  disposeHostString() frees it (null is ignored).
LStr** newHostString(const std::string& text);
void disposeHostString(LStr** handle);

class HostError {
public:
    HostError() = default;
    ~HostError();
    HostError(const HostError&) = delete;
    HostError& operator=(const HostError&) = delete;

    ErrorCluster* get() { return &record_; }
    bool failed() const { return record_.status != 0; }
    int32_t code() const { return record_.code; }
    // "-805 (no such timing source): Timing source: pxloop-clock"
    std::string describe() const;
    void clear();

private:
    ErrorCluster record_{0, 0, nullptr};
};

}  // namespace pxloop
