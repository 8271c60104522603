// Error reporting at the host boundary: the texts of the scheduler
// exceptions, SetErrorCluster, the catch frames, and the host string
// conversions.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "catchFrames.h"
#include "convertLStr.h"
#include "hostSubstitute.h"
#include "schedExceptions.h"
#include "testSupport.h"

using namespace pxalarms;
using hostsub::HostCall;

namespace {

const std::string kStructureLabel = "\n\r<b>Timed structure(s):</b> ";
const std::string kSourceLabel = "\n\r<b>Timing source:</b> ";
const std::string kGroupLabel = "\n\r<b>Synchronization group:</b> ";
const std::string kNul(1, '\0');

// A host string handle owned by the test.
struct HostString {
    LStr** handle = nullptr;
    HostString() = default;
    explicit HostString(const std::string& text) { StringToLStr(&handle, text); }
    HostString(const HostString&) = delete;
    HostString& operator=(const HostString&) = delete;
    ~HostString() { hostsub::disposeHandle(handle); }
};

class ErrorReporting : public ::testing::Test {
protected:
    void SetUp() override { hostsub::reset(); }
    void TearDown() override { hostsub::reset(); }
};

}  // namespace

TEST_F(ErrorReporting, UnknownStructureTextIsMarkerLabelNameAndOneNul)
{
    testsupport::HostError error;
    SetErrorCluster(error.get(), CTimedStructureException(-804, "unknown"));
    EXPECT_EQ(error.cluster.status, 1);
    EXPECT_EQ(error.cluster.code, -804);
    ASSERT_NE(error.cluster.source, nullptr);
    EXPECT_EQ((*error.cluster.source)->cnt, 45);
    const std::string expected = "<append>\n\r<b>Timed structure(s):</b> unknown" + kNul;
    ASSERT_EQ(expected.size(), 45u);
    EXPECT_EQ(error.text(), expected);
    EXPECT_EQ(kStructureLabel.size(), 29u);
    EXPECT_GE(hostsub::handleSize(reinterpret_cast<UHandle>(error.cluster.source)), 4u + 45u);
    EXPECT_EQ(hostsub::callCount(HostCall::kNumericArrayResize), 1);
}

TEST_F(ErrorReporting, EachExceptionClassCarriesItsOwnLabelAndTheNameVerbatim)
{
    EXPECT_EQ(CTimingSourceException(-805, "clk").message, "<append>" + kSourceLabel + "clk");
    EXPECT_EQ(CSyncGroupException(-810, "g").message, "<append>" + kGroupLabel + "g");
    EXPECT_EQ(kSourceLabel.size(), 24u);
    EXPECT_EQ(kGroupLabel.size(), 32u);

    // An empty or missing name leaves the label's trailing blank last.
    EXPECT_EQ(CTimedStructureException(-800, "").message, "<append>" + kStructureLabel);
    EXPECT_EQ(CTimedStructureException(-800, static_cast<const char*>(nullptr)).message,
              "<append>" + kStructureLabel);

    // Names from host handles keep every counted byte, NUL and high bytes too.
    const std::string odd("a\0b\xff\xc3\xa9", 6);
    HostString name(odd);
    EXPECT_EQ(CTimedStructureException(-804, name.handle).message,
              "<append>" + kStructureLabel + odd);
    EXPECT_EQ(CTimingSourceException(-805, name.handle).message, "<append>" + kSourceLabel + odd);
    EXPECT_EQ(CSyncGroupException(-806, name.handle).message, "<append>" + kGroupLabel + odd);
    EXPECT_EQ(CSyncGroupException(-806, static_cast<LStr**>(nullptr)).message,
              "<append>" + kGroupLabel);
    EXPECT_EQ(CTimedStructureException(-812, odd).message, "<append>" + kStructureLabel + odd);

    // The stored text of an embedded-NUL name is not cut at the NUL.
    testsupport::HostError error;
    SetErrorCluster(error.get(), CSyncGroupException(-806, name.handle));
    EXPECT_EQ(error.text(), "<append>" + kGroupLabel + odd + kNul);
}

TEST_F(ErrorReporting, StatusIsSetOnlyForNegativeCodes)
{
    testsupport::HostError error;
    error.cluster.status = 1;
    SetErrorCluster(error.get(), CTimingSourceException(7, "warn"));
    EXPECT_EQ(error.cluster.status, 0) << "a warning clears an earlier error flag";
    EXPECT_EQ(error.cluster.code, 7);
    EXPECT_EQ(error.text(), "<append>" + kSourceLabel + "warn" + kNul);

    SetErrorCluster(error.get(), CTimingSourceException(0, "none"));
    EXPECT_EQ(error.cluster.status, 0);
    EXPECT_EQ(error.cluster.code, 0);

    SetErrorCluster(error.get(), CTimingSourceException(-1, "x"));
    EXPECT_EQ(error.cluster.status, 1);
    EXPECT_EQ(error.cluster.code, -1);
    EXPECT_EQ(error.text(), "<append>" + kSourceLabel + "x" + kNul)
        << "a shorter text replaces a longer one in the same handle";
}

TEST_F(ErrorReporting, FailedResizeWritesStatusAndCodeButKeepsTheOldText)
{
    testsupport::HostError error;
    SetErrorCluster(error.get(), CTimingSourceException(-805, "first"));
    LStr** const handleBefore = error.cluster.source;
    LStr* const blockBefore = *handleBefore;
    const std::string textBefore = error.text();

    hostsub::failNext(HostCall::kNumericArrayResize, 1);
    SetErrorCluster(error.get(), CTimedStructureException(-816, "second loop"));
    EXPECT_EQ(error.cluster.status, 1);
    EXPECT_EQ(error.cluster.code, -816);
    EXPECT_EQ(error.cluster.source, handleBefore);
    EXPECT_EQ(*error.cluster.source, blockBefore);
    EXPECT_EQ(error.text(), textBefore);

    // A record that had no text yet still has none.
    testsupport::HostError empty;
    hostsub::failNext(HostCall::kNumericArrayResize, 1);
    SetErrorCluster(empty.get(), CTimedStructureException(5, "w"));
    EXPECT_EQ(empty.cluster.status, 0);
    EXPECT_EQ(empty.cluster.code, 5);
    EXPECT_EQ(empty.cluster.source, nullptr);
}

TEST_F(ErrorReporting, ErrorClusterFrameTranslatesEachKindOfFailure)
{
    // Succeeding work leaves the record exactly as it was, whatever it held.
    testsupport::HostError untouched;
    untouched.cluster.status = 1;
    untouched.cluster.code = 1234;
    errorClusterFrame(untouched.get(), [] {});
    EXPECT_EQ(untouched.cluster.status, 1);
    EXPECT_EQ(untouched.cluster.code, 1234);
    EXPECT_EQ(untouched.cluster.source, nullptr);

    testsupport::HostError sched;
    errorClusterFrame(sched.get(), [] { throw CTimingSourceException(-817, "tsc"); });
    EXPECT_EQ(sched.cluster.status, 1);
    EXPECT_EQ(sched.cluster.code, -817);
    EXPECT_EQ(sched.text(), "<append>" + kSourceLabel + "tsc" + kNul);

    // Memory and other failures carry no text: an earlier one stays.
    const std::string earlier = sched.text();
    errorClusterFrame(sched.get(), [] { throw std::bad_alloc(); });
    EXPECT_EQ(sched.cluster.status, 1);
    EXPECT_EQ(sched.cluster.code, 2);
    EXPECT_EQ(sched.text(), earlier);
    errorClusterFrame(sched.get(), [] { throw std::runtime_error("boom"); });
    EXPECT_EQ(sched.cluster.code, 42);
    EXPECT_EQ(sched.text(), earlier);
    errorClusterFrame(sched.get(), [] { throw TicketOutOfRange(); });
    EXPECT_EQ(sched.cluster.code, 42) << "no ticket handler in this frame";
    EXPECT_EQ(hostsub::callCount(HostCall::kNumericArrayResize), 1);

    // Without a record the failure is swallowed, never thrown at the host.
    errorClusterFrame(nullptr, [] { throw std::runtime_error("lost"); });
}

TEST_F(ErrorReporting, TicketFrameReportsAnUnknownTicketAsMinus804)
{
    const auto unknown = [] { return CTimedStructureException(-804, "unknown"); };
    testsupport::HostError error;
    ticketErrorClusterFrame(error.get(), unknown, [] { throw TicketOutOfRange(); });
    EXPECT_EQ(error.cluster.status, 1);
    EXPECT_EQ(error.cluster.code, -804);
    EXPECT_EQ(error.text(), "<append>" + kStructureLabel + "unknown" + kNul);

    // Running out of memory while building the -804 report gives 2.
    testsupport::HostError oom;
    ticketErrorClusterFrame(
        oom.get(), []() -> CTimedStructureException { throw std::bad_alloc(); },
        [] { throw TicketOutOfRange(); });
    EXPECT_EQ(oom.cluster.status, 1);
    EXPECT_EQ(oom.cluster.code, 2);
    EXPECT_EQ(oom.cluster.source, nullptr);

    testsupport::HostError other;
    ticketErrorClusterFrame(other.get(), unknown, [] { throw std::logic_error("x"); });
    EXPECT_EQ(other.cluster.code, 42);
}

TEST_F(ErrorReporting, StatusFrameMapsFailuresToCodesOnly)
{
    int32_t status = 99;
    statusFrame(&status, [] {});
    EXPECT_EQ(status, 99) << "success writes nothing";

    statusFrame(&status, [] { throw TicketOutOfRange(); });
    EXPECT_EQ(status, -804);
    statusFrame(&status, [] { throw std::bad_alloc(); });
    EXPECT_EQ(status, 2);
    statusFrame(&status, [] { throw CTimedStructureException(-816, "loop"); });
    EXPECT_EQ(status, 42) << "scheduler exceptions have no handler of their own here";
    statusFrame(&status, [] { throw std::out_of_range("other"); });
    EXPECT_EQ(status, 42);

    const TicketOutOfRange e;
    EXPECT_STREQ(e.what(), "ticket out of range");
}

TEST_F(ErrorReporting, StringToLStrCreatesOrResizesAndStoresTheCountWithoutTerminator)
{
    LStr** handle = nullptr;
    const std::string odd("x\0\x80\xff", 4);
    LStr* block = StringToLStr(&handle, odd);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(block, *handle);
    EXPECT_EQ(block->cnt, 4);
    EXPECT_EQ(hostsub::text(handle), odd);
    EXPECT_GE(hostsub::handleSize(reinterpret_cast<UHandle>(handle)), 4u + 7u);
    EXPECT_EQ(hostsub::callCount(HostCall::kDSNewHandle), 1);

    // An existing handle is resized in place, never replaced.
    LStr** const same = handle;
    const std::string longer(300, 'L');
    ASSERT_NE(StringToLStr(&handle, longer), nullptr);
    EXPECT_EQ(handle, same);
    EXPECT_EQ(LStrToString(handle), longer);
    EXPECT_GE(hostsub::handleSize(reinterpret_cast<UHandle>(handle)), 300u + 7u);
    ASSERT_NE(StringToLStr(&handle, ""), nullptr);
    EXPECT_EQ((*handle)->cnt, 0);
    EXPECT_EQ(LStrToString(handle), "");
    EXPECT_EQ(hostsub::callCount(HostCall::kDSNewHandle), 1);
    EXPECT_EQ(hostsub::callCount(HostCall::kDSSetHandleSize), 2);
    hostsub::disposeHandle(handle);
}

TEST_F(ErrorReporting, StringToLStrFailureLeavesTheHandleAsItWas)
{
    LStr** handle = nullptr;
    hostsub::failNext(HostCall::kDSNewHandle, 1);
    EXPECT_EQ(StringToLStr(&handle, "abc"), nullptr);
    EXPECT_EQ(handle, nullptr);

    ASSERT_NE(StringToLStr(&handle, "kept"), nullptr);
    hostsub::failNext(HostCall::kDSSetHandleSize, 1);
    LStr** const before = handle;
    EXPECT_EQ(StringToLStr(&handle, "replacement"), nullptr);
    EXPECT_EQ(handle, before);
    EXPECT_EQ(hostsub::text(handle), "kept");
    hostsub::disposeHandle(handle);
}

TEST_F(ErrorReporting, LStrToStringReadsCountedBytesAndTreatsMissingTextAsEmpty)
{
    EXPECT_EQ(LStrToString(nullptr), "");
    LStr* noBlock = nullptr;
    EXPECT_EQ(LStrToString(&noBlock), "");

    HostString text(std::string("\0ab\0", 4));
    EXPECT_EQ(LStrToString(text.handle), std::string("\0ab\0", 4));
    (*text.handle)->cnt = 2;
    EXPECT_EQ(LStrToString(text.handle), std::string("\0a", 2)) << "bytes past the count are ignored";
    (*text.handle)->cnt = -5;
    EXPECT_EQ(LStrToString(text.handle), "") << "a negative count is no text";
}

TEST(ErrorReportingDeathTest, MissingReportTargetsStopNamingTheExpression)
{
    testsupport::chooseDeathTestStyle();
    EXPECT_DEATH(StringToLStr(nullptr, "x"), "StringToLStr: Assertion `dst' failed");

    // A record that may be null is only required once there is a failure.
    errorClusterFrameRequiringReport(nullptr, "Exported", [] {});
    EXPECT_DEATH(errorClusterFrameRequiringReport(nullptr, "Exported",
                                                  [] { throw std::runtime_error("x"); }),
                 "Exported: Assertion `\\(error\\) != __null' failed");
}
