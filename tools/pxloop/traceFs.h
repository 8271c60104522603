// traceFs.h - the kernel's tracing file system, for --break-on: a text line
// into trace_marker and tracing switched off, as cyclictest -b does, so the
// trace around the late wake-up survives.
//
// TraceFs finds tracefs in /proc/self/mounts (or debugfs's tracing
// directory) and opens both files on the main thread before the loops
// start, so the loop that breaks makes two writes and no open.  Only the
// loop that won StopSignal::breakOn() calls breakTrace(), once.
#pragma once

#include <string>

namespace pxloop {

class TraceFs {
public:
    TraceFs();
    ~TraceFs();
    TraceFs(const TraceFs&) = delete;
    TraceFs& operator=(const TraceFs&) = delete;

    bool mounted() const { return markerFd_ >= 0; }
    const std::string& directory() const { return directory_; }
    // Writes `line` into trace_marker, then 0 into tracing_on.
    void breakTrace(const char* line, size_t length) const;

private:
    std::string directory_;
    int markerFd_ = -1;
    int tracingOnFd_ = -1;
};

// The library's own marker file, which --trace needs.
bool libraryMarkerPresent();
const char* libraryMarkerPath();

}  // namespace pxloop
