// libraryCalls.cpp - entry points found by name, and the library's reports.
#include "libraryCalls.h"

#include <dlfcn.h>

#include <cstring>

#include "hostRuntime.h"

namespace pxloop {

namespace {

template <class Function>
void lookUp(Function& function, const char* name)
{
    function = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

LibraryCalls resolve()
{
    LibraryCalls c;
    lookUp(c.createTrigger, "CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms");
    lookUp(c.fireTrigger, "FireSoftwareTriggerTimingSource__DRAVICON_pxalarms");
    lookUp(c.createScan, "CreateScannedIOTSrc__DRAVICON_pxalarms");
    lookUp(c.destroyScan, "DestroyScannedIOTSrc__DRAVICON_pxalarms");
    lookUp(c.startScan, "StartIterationOfScannedIOTSrc__DRAVICON_pxalarms");
    lookUp(c.setScanDeadline, "SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms");
    return c;
}

const char* meaningOf(int32_t code)
{
    switch (code) {
    case -800: return "no free timed structure";
    case -804: return "no such timed structure";
    case -805: return "no such timing source";
    case -809: return "software trigger exists already";
    case -816: return "aborted";
    case -817: return "timing source failed";
    case -818: return "priority out of range";
    case -820: return "timing parameter not set";
    case -821: return "group start timed out";
    case -825: return "processor assignment failed";
    case -830: return "software trigger index out of range";
    case -831: return "tick count out of range";
    case -832: return "real-time priority refused";
    case 2: return "out of memory";
    default: return "library failure";
    }
}

void eraseAll(std::string& text, const std::string& what)
{
    for (size_t at; (at = text.find(what)) != std::string::npos;)
        text.erase(at, what.size());
}

}  // namespace

bool LibraryCalls::hasTriggers() const
{
    return createTrigger && fireTrigger;
}

bool LibraryCalls::hasScannedIO() const
{
    return createScan && destroyScan && startScan && setScanDeadline;
}

const LibraryCalls& libraryCalls()
{
    static const LibraryCalls calls = resolve();
    return calls;
}

std::string describeCode(int32_t code)
{
    return std::to_string(code) + " (" + meaningOf(code) + ")";
}

std::string plainReportText(LStr** source)
{
    std::string text = hostsub::text(source);
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    eraseAll(text, "<append>");
    eraseAll(text, "<b>");
    eraseAll(text, "</b>");
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

LStr** newHostString(const std::string& text)
{
    auto handle = reinterpret_cast<LStr**>(DSNewHandle(sizeof(int32_t) + text.size()));
    if (handle == nullptr)
        return nullptr;
    (*handle)->cnt = static_cast<int32_t>(text.size());
    std::memcpy((*handle)->str, text.data(), text.size());
    return handle;
}

void disposeHostString(LStr** handle)
{
    hostsub::disposeHandle(handle);
}

HostError::~HostError()
{
    hostsub::disposeHandle(record_.source);
}

std::string HostError::describe() const
{
    const std::string text = plainReportText(record_.source);
    return text.empty() ? describeCode(record_.code) : describeCode(record_.code) + ": " + text;
}

void HostError::clear()
{
    record_.status = 0;
    record_.code = 0;
}

}  // namespace pxloop
