// libraryCalls.cpp - the library's status codes and reports as text.
#include "libraryCalls.h"

#include <cstring>

#include "hostRuntime.h"

namespace pxloop {

namespace {

const char* meaningOf(int32_t code)
{
    switch (code) {
    case pxalarms::kTableFull: return "no free timed structure";
    case pxalarms::kNoSuchStructure: return "no such timed structure";
    case pxalarms::kNoSuchTimingSource: return "no such timing source";
    case pxalarms::kTriggerExists: return "software trigger exists already";
    case pxalarms::kStructureAborted: return "aborted";
    case pxalarms::kTimingSourceFailed: return "timing source failed";
    case pxalarms::kBadPriority: return "priority out of range";
    case pxalarms::kParameterNotSet: return "timing parameter not set";
    case pxalarms::kGroupStartTimedOut: return "group start timed out";
    case pxalarms::kProcessorFailed: return "processor assignment failed";
    case pxalarms::kBadTriggerIndex: return "software trigger index out of range";
    case pxalarms::kBadTriggerCount: return "tick count out of range";
    case pxalarms::kPriorityFailed: return "real-time priority refused";
    case pxalarms::kOutOfMemory: return "out of memory";
    // Unlisted codes, 0 among them, get the generic meaning.
    default: return "library failure";
    }
}

void eraseAll(std::string& text, const std::string& what)
{
    // Each search starts again from the front, so a marker that two removals bring together is
    // removed as well: "<<b>b>" becomes "<b>" and then "".
    for (size_t at; (at = text.find(what)) != std::string::npos;)
        text.erase(at, what.size());
}

}  // namespace

std::string describeCode(int32_t code)
{
    return std::to_string(code) + " (" + meaningOf(code) + ")";
}

std::string plainReportText(LStr** source)
{
    std::string text = hostsub::text(source);
    // Trailing NULs are stripped before any other cleanup.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    eraseAll(text, "<append>");
    eraseAll(text, "<b>");
    eraseAll(text, "</b>");
    // Breaks become spaces so the report fits on one terminal line; leading spaces are trimmed
    // below, but trailing ones are kept.
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    const size_t first = text.find_first_not_of(' ');
    // Empty or all-space text gives an empty string, which makes describe() print the code alone.
    return first == std::string::npos ? std::string() : text.substr(first);
}

LStr** newHostString(const std::string& text)
{
    // The handle is sized for the count field plus the bytes, with no terminator, since cnt
    // carries the length.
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
    // The report handle the library wrote into the record belongs to this object and is freed
    // here.
    hostsub::disposeHandle(record_.source);
}

std::string HostError::describe() const
{
    const std::string text = plainReportText(record_.source);
    // Without report text, only "-805 (no such timing source)" is returned.
    return text.empty() ? describeCode(record_.code) : describeCode(record_.code) + ": " + text;
}

void HostError::clear()
{
    // Only status and code are reset; the source handle is kept and still freed by the destructor.
    record_.status = 0;
    record_.code = 0;
}

}  // namespace pxloop
