// Error reporting at the host boundary: exception texts and names taken from
// host strings, SetErrorCluster, the catch frames, and the checks that stop a
// caller who breaks an exported function's contract.
#include <stdexcept>

#include "catchFrames.h"
#include "convertLStr.h"
#include "hostRuntime.h"
#include "schedExceptions.h"
#include "testSupport.h"

using namespace pxalarms;
using hostsub::HostCall;

namespace {
// SetErrorCluster is expected to put exactly one of these labels in front of the exception's name,
// chosen by the exception's type: structure, timing source or synchronization group.
const std::string kStructure = "<append>\n\r<b>Timed structure(s):</b> ";
const std::string kSource = "<append>\n\r<b>Timing source:</b> ";
const std::string kGroup = "<append>\n\r<b>Synchronization group:</b> ";
// A one-byte string holding NUL. The char* constructor would stop at the NUL and give an empty
// string. Every expected text ends with this byte.
const std::string kNul(1, '\0');
}  // namespace

TEST(ErrorReporting, ReportIsTheLabelThenEveryByteOfTheNameThenNul)
{
    // Built with an explicit length of 6, so the embedded NUL and the bytes after it stay in the
    // name.
    const std::string odd("a\0b\xff\xc3\xa9", 6);  // host names keep NUL and high bytes
    LStr** name = nullptr;
    // The next DSNewHandle is refused, so the first StringToLStr returns null and leaves name
    // null. The second call then gets its handle.
    hostsub::failNext(HostCall::kDSNewHandle, 1);
    EXPECT_EQ(StringToLStr(&name, odd), nullptr) << "the host has no memory for a new name";
    EXPECT_EQ(name, nullptr);
    ASSERT_NE(StringToLStr(&name, odd), nullptr);
    // Each exception is paired with its label followed by the name. The name may come in as a C
    // string or as a host handle, with the same result. A null handle gives the label alone.
    const std::pair<CTLSchedException, std::string> cases[] = {
        {CTimedStructureException(-804, "unknown"), kStructure + "unknown"},
        {CTimedStructureException(-816, name), kStructure + odd},
        {CTimingSourceException(-805, "clk"), kSource + "clk"},
        {CTimingSourceException(-805, name), kSource + odd},
        {CSyncGroupException(-810, "g"), kGroup + "g"},
        {CSyncGroupException(-806, static_cast<LStr**>(nullptr)), kGroup},
    };
    // A fresh HostError for each case, so no earlier text can carry over into the comparison.
    for (const auto& [exception, text] : cases) {
        testsupport::HostError error;
        SetErrorCluster(error.get(), exception);
        EXPECT_EQ(error.cluster.code, exception.code);
        // The trailing NUL is compared too: the label, every byte of the name, one NUL, and
        // nothing after.
        EXPECT_EQ(error.text(), text + kNul);
    }
    // The name was made through the host substitute and goes back through it.
    hostsub::disposeHandle(name);
}

TEST(ErrorReporting, FailedResizeStillReportsTheCodeAndKeepsTheOldText)
{
    testsupport::HostError error;
    SetErrorCluster(error.get(), CTimingSourceException(7, "x"));
    // The second report's resize of the text is refused once. The code and status must still be
    // written.
    hostsub::failNext(HostCall::kNumericArrayResize, 1);
    SetErrorCluster(error.get(), CTimedStructureException(-816, "second loop"));
    EXPECT_EQ(error.cluster.status, 1);
    EXPECT_EQ(error.cluster.code, -816);
    // The first report's text, "x", is what remains.
    EXPECT_EQ(error.text(), kSource + "x" + kNul);
}

// The record starts with a warning's text, which every failure that brings
// no text of its own must leave in place.
TEST(ErrorReporting, CatchFramesMapEachKindOfFailure)
{
    // plain is the code the error-cluster frame leaves, ticket the code of the ticket frame, and
    // status what the status frame writes.
    struct Case {
        std::function<void()> work;
        int32_t plain, ticket, status;
    };
    // bad_alloc gives 2 in all three frames and runtime_error gives 42. TicketOutOfRange gives 42
    // except in the ticket frame, which reports -804 from unknown. The scheduling exception keeps
    // -817 in both cluster frames while the status frame writes 42.
    const Case cases[] = {
        {[] {}, 7, 0, 0},
        {[] { throw CTimingSourceException(-817, "tsc"); }, -817, -817, 42},
        {[] { throw std::bad_alloc(); }, 2, 2, 2},
        {[] { throw std::runtime_error("x"); }, 42, 42, 42},
        {[] { throw TicketOutOfRange(); }, 42, -804, -804},
    };
    // The ticket frame builds its report from this only on TicketOutOfRange. The oom case below
    // shows that when building it throws, the report becomes code 2.
    const auto unknown = [] { return CTimedStructureException(-804, "unknown"); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        testsupport::HostError plain, ticket;
        // A code-7 record with text "old" lets each case show whether a failure replaced the text
        // or left it.
        SetErrorCluster(plain.get(), CTimingSourceException(7, "old"));
        int32_t status = 0;
        errorClusterFrame(plain.get(), c.work);
        ticketErrorClusterFrame(ticket.get(), unknown, c.work);
        statusFrame(&status, c.work);
        errorClusterFrame(nullptr, c.work, nullptr);  // reports nowhere, and survives
        EXPECT_EQ(plain.cluster.code, c.plain);
        // The status flag is set only when the frame saw a failure. With no throw the code stays 7
        // and the flag stays clear.
        EXPECT_EQ(plain.cluster.status, c.plain != 7);
        // Only the scheduling exception brings its own name, "tsc". Every other kind keeps "old".
        EXPECT_EQ(plain.text(), kSource + (c.plain == -817 ? "tsc" : "old") + kNul);
        EXPECT_EQ(ticket.cluster.code, c.ticket);
        EXPECT_EQ(status, c.status);
    }
    testsupport::HostError oom;
    ticketErrorClusterFrame(
        oom.get(), []() -> CTimedStructureException { throw std::bad_alloc(); },
        [] { throw TicketOutOfRange(); });
    EXPECT_EQ(oom.cluster.code, 2) << "no memory for the -804 report";
}

// Without these checks the calls would go on and report nothing, or crash
// naming nothing. Death tests run first, while the process has one thread.
TEST(ErrorReportingDeathTest, BrokenCallerContractStopsNamingTheCheck)
{
    testsupport::chooseDeathTestStyle();
    // Called outside EXPECT_DEATH: with a null record and no failure the frame returns normally,
    // so the check only fires once there is something to report.
    errorClusterFrame(nullptr, [] {}, "(error) != __null", "Exported");  // null is fine until a failure
    TSrcRef ref{0, 0, 0};
    testsupport::HostError error;
    // Each call breaks one contract and is paired with a regular expression for the assertion text
    // it must die with. Parentheses and asterisks are escaped because EXPECT_DEATH matches a
    // regex.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] { errorClusterFrame(nullptr, [] { throw std::bad_alloc(); }, "(error) != __null", "Exported"); },
         "Exported: Assertion `\\(error\\) != __null' failed"},
        {[&] { TSrcNewTickTimerPX__DRAVICON_pxalarms(const_cast<char*>("G"), &ref, 1, nullptr); },
         "`error != __null'"},
        {[&] { TSrcNewTSCPX__DRAVICON_pxalarms(const_cast<char*>("G"), &ref, 0, error.get()); },
         "`cleanupFlag == 1'"},
        {[] { SetLogMode__DRAVICON_pxalarms(1); }, "SetLogMode__DRAVICON_pxalarms: Assertion `0' failed"},
        {[] { GetGroupMember__DRAVICON_pxalarms(nullptr, nullptr, nullptr, nullptr); },
         "GetGroupMember__DRAVICON_pxalarms: Assertion `errorOut' failed"},
        {[] { AbortGroup__DRAVICON_pxalarms(nullptr, nullptr, nullptr); }, "Assertion `errorOut' failed"},
        {[] { int32_t set = 1; CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(1, &set); },
         "Assertion `status != __null && \\*status == 0' failed"},
        {[] { int32_t set = 1; StartIterationOfScannedIOTSrc__DRAVICON_pxalarms(&set); },
         "Assertion `\\(status != __null\\) && \\(\\*status == 0\\)' failed"},
    };
    // EXPECT_DEATH runs the call in a child process, so each abort ends only that child and the
    // loop goes on.
    for (const auto& [call, message] : cases)
        EXPECT_DEATH(call(), message);
}
