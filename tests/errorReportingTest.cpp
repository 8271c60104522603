// Error reporting at the host boundary: exception texts, SetErrorCluster,
// the catch frames, and the host string conversions.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "catchFrames.h"
#include "convertLStr.h"
#include "hostRuntime.h"
#include "schedExceptions.h"
#include "testSupport.h"

using namespace pxalarms;
using hostsub::HostCall;

namespace {

const std::string kStructure = "<append>\n\r<b>Timed structure(s):</b> ";
const std::string kSource = "<append>\n\r<b>Timing source:</b> ";
const std::string kGroup = "<append>\n\r<b>Synchronization group:</b> ";
const std::string kNul(1, '\0');

}  // namespace

TEST(ErrorReporting, TextsCarryTheirLabelAndEveryByteOfTheName)
{
    testsupport::HostError error;
    SetErrorCluster(error.get(), CTimedStructureException(-804, "unknown"));
    EXPECT_EQ(error.cluster.code, -804);
    ASSERT_NE(error.cluster.source, nullptr);
    EXPECT_EQ((*error.cluster.source)->cnt, 45);
    EXPECT_EQ(error.text(), kStructure + "unknown" + kNul);

    EXPECT_EQ(CTimingSourceException(-805, "clk").message, kSource + "clk");
    EXPECT_EQ(CSyncGroupException(-810, "g").message, kGroup + "g");
    EXPECT_EQ(CSyncGroupException(-806, static_cast<LStr**>(nullptr)).message, kGroup);

    // Names from host handles keep NUL and high bytes, also in the stored text.
    const std::string odd("a\0b\xff\xc3\xa9", 6);
    LStr** name = nullptr;
    ASSERT_NE(StringToLStr(&name, odd), nullptr);
    EXPECT_EQ(CTimingSourceException(-805, name).message, kSource + odd);
    SetErrorCluster(error.get(), CSyncGroupException(-806, name));
    EXPECT_EQ(error.text(), kGroup + odd + kNul);
    hostsub::disposeHandle(name);
}

TEST(ErrorReporting, StatusOnlyForNegativeCodesAndAFailedResizeKeepsTheHandle)
{
    testsupport::HostError error;
    error.cluster.status = 1;
    SetErrorCluster(error.get(), CTimingSourceException(7, "warn"));
    EXPECT_EQ(error.cluster.status, 0) << "a warning clears an earlier error flag";
    EXPECT_EQ(error.cluster.code, 7);
    SetErrorCluster(error.get(), CTimingSourceException(-1, "x"));
    EXPECT_EQ(error.cluster.status, 1);
    EXPECT_EQ(error.text(), kSource + "x" + kNul) << "a shorter text replaces a longer one";

    LStr** const handle = error.cluster.source;
    LStr* const block = *handle;
    hostsub::failNext(HostCall::kNumericArrayResize, 1);
    SetErrorCluster(error.get(), CTimedStructureException(-816, "second loop"));
    EXPECT_EQ(error.cluster.status, 1);
    EXPECT_EQ(error.cluster.code, -816);
    EXPECT_EQ(error.cluster.source, handle);
    EXPECT_EQ(*error.cluster.source, block);
    EXPECT_EQ(error.text(), kSource + "x" + kNul);
}

TEST(ErrorReporting, CatchFramesMapEachKindOfFailure)
{
    testsupport::HostError error;
    error.cluster.code = 1234;
    errorClusterFrame(error.get(), [] {});
    EXPECT_EQ(error.cluster.code, 1234) << "success leaves the record alone";

    errorClusterFrame(error.get(), [] { throw CTimingSourceException(-817, "tsc"); });
    EXPECT_EQ(error.cluster.status, 1);
    EXPECT_EQ(error.cluster.code, -817);
    // Memory and other failures carry no text: the earlier one stays.
    errorClusterFrame(error.get(), [] { throw std::bad_alloc(); });
    EXPECT_EQ(error.cluster.code, 2);
    errorClusterFrame(error.get(), [] { throw TicketOutOfRange(); });
    EXPECT_EQ(error.cluster.code, 42) << "no ticket handler in this frame";
    EXPECT_EQ(error.text(), kSource + "tsc" + kNul);
    errorClusterFrame(
        nullptr, [] { throw std::runtime_error("never reaches the host"); }, nullptr);

    const auto unknown = [] { return CTimedStructureException(-804, "unknown"); };
    testsupport::HostError ticket;
    ticketErrorClusterFrame(ticket.get(), unknown, [] { throw TicketOutOfRange(); });
    EXPECT_EQ(ticket.cluster.code, -804);
    EXPECT_EQ(ticket.text(), kStructure + "unknown" + kNul);
    testsupport::HostError oom;
    ticketErrorClusterFrame(
        oom.get(), []() -> CTimedStructureException { throw std::bad_alloc(); },
        [] { throw TicketOutOfRange(); });
    EXPECT_EQ(oom.cluster.code, 2) << "no memory for the -804 report";

    int32_t status = 0;
    statusFrame(&status, [] { throw TicketOutOfRange(); });
    EXPECT_EQ(status, -804);
    statusFrame(&status, [] { throw std::bad_alloc(); });
    EXPECT_EQ(status, 2);
    statusFrame(&status, [] { throw CTimedStructureException(-816, "loop"); });
    EXPECT_EQ(status, 42);
}

TEST(ErrorReporting, HostStringsConvertBothWaysAndAFailureKeepsTheHandle)
{
    LStr** handle = nullptr;
    hostsub::failNext(HostCall::kDSNewHandle, 1);
    EXPECT_EQ(StringToLStr(&handle, "abc"), nullptr);
    EXPECT_EQ(handle, nullptr);
    const std::string odd("x\0\x80\xff", 4);
    ASSERT_NE(StringToLStr(&handle, odd), nullptr);
    EXPECT_EQ((*handle)->cnt, 4);
    EXPECT_EQ(LStrToString(handle), odd);

    // An existing handle is resized in place, never replaced.
    LStr** const same = handle;
    ASSERT_NE(StringToLStr(&handle, std::string(300, 'L')), nullptr);
    EXPECT_EQ(handle, same);
    EXPECT_GE(hostsub::handleSize(reinterpret_cast<UHandle>(handle)), 300u + 4u);
    hostsub::failNext(HostCall::kDSSetHandleSize, 1);
    EXPECT_EQ(StringToLStr(&handle, "replacement"), nullptr);
    EXPECT_EQ(handle, same);
    EXPECT_EQ(LStrToString(handle), std::string(300, 'L'));

    (*handle)->cnt = -5;
    EXPECT_EQ(LStrToString(handle), "") << "a negative count is no text";
    EXPECT_EQ(LStrToString(nullptr), "");
    hostsub::disposeHandle(handle);
}

TEST(ErrorReportingDeathTest, MissingReportTargetsStopNamingTheExpression)
{
    testsupport::chooseDeathTestStyle();
    EXPECT_DEATH(StringToLStr(nullptr, "x"), "StringToLStr: Assertion `dst' failed");
    // A record that may be null is only required once there is a failure.
    errorClusterFrame(nullptr, [] {}, "(error) != __null", "Exported");
    EXPECT_DEATH(errorClusterFrame(
                     nullptr, [] { throw std::runtime_error("x"); }, "(error) != __null",
                     "Exported"),
                 "Exported: Assertion `\\(error\\) != __null' failed");
}
