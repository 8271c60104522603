// libraryCalls.h - the library's status codes and reports as pxloop shows
// them, and the host error record around its calls.
//
// pxloop links the shared library and calls every exported function it uses
// directly.  HostError owns an ErrorCluster and the host string the library
// writes into it.
#pragma once

#include <string>

#include "pxalarms.h"

namespace pxloop {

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
