// The alarm table: tickets bought and returned through the exported
// functions, the records behind them, and the table under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "processObjects.h"
#include "testSupport.h"

using namespace pxalarms;

namespace {

const std::string kUnknownText =
    std::string("<append>\n\r<b>Timed structure(s):</b> unknown") + '\0';

// Each test starts from a freshly loaded, empty table.
class AlarmTableTest : public ::testing::Test {
protected:
    testsupport::ReloadedLibrary fresh_{""};

    static int32_t buy(const char* name = "loop")
    {
        testsupport::HostError error;
        AlarmRef ref{0, 0, 0x5555};
        AlarmNew__DRAVICON_pxalarms(name, 0, &ref, error.get());
        EXPECT_EQ(error.cluster.status, 0) << error.text();
        return ref.ticket;
    }
    static void giveBack(int32_t ticket)
    {
        AlarmRef ref{0, 0, ticket};
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, nullptr);  // success needs no record
    }
};

}  // namespace

TEST_F(AlarmTableTest, TicketsCountUpAndTheLastReturnedIsSoldFirst)
{
    for (int32_t expected = 0; expected < 6; ++expected)
        EXPECT_EQ(buy(), expected);
    giveBack(5);
    giveBack(3);
    EXPECT_EQ(buy(), 3);
    EXPECT_EQ(buy(), 5);
    EXPECT_EQ(buy(), 6) << "never-sold seats come after every returned one";

    giveBack(0);
    EXPECT_EQ(buy(), 0) << "a returned ticket is preferred to a fresh seat";
}

TEST_F(AlarmTableTest, FullTableReportsMinus800NamingTheStructure)
{
    for (int32_t expected = 0; expected < 128; ++expected)
        ASSERT_EQ(buy(), expected);

    testsupport::HostError error;
    AlarmRef ref{0x11111111, 0x22222222, 0};
    AlarmNew__DRAVICON_pxalarms("loop 129", 7, &ref, error.get());
    EXPECT_EQ(ref.ticket, -1);
    EXPECT_EQ(ref.hostWord0, 0x11111111u);
    EXPECT_EQ(ref.hostWord1, 0x22222222u);
    EXPECT_EQ(error.cluster.status, 1);
    EXPECT_EQ(error.cluster.code, -800);
    EXPECT_EQ(error.text(), std::string("<append>\n\r<b>Timed structure(s):</b> loop 129") + '\0');

    // A record that already reports an error stops AlarmNew before it buys.
    giveBack(77);
    const std::string before = error.text();
    ref.ticket = 0x5555;
    AlarmNew__DRAVICON_pxalarms("again", 0, &ref, error.get());
    EXPECT_EQ(ref.ticket, 0x5555);
    EXPECT_EQ(error.cluster.code, -800);
    EXPECT_EQ(error.text(), before);
    EXPECT_EQ(buy(), 77) << "the seat freed before the refused call is still free";
}

TEST_F(AlarmTableTest, UnknownTicketReportsMinus804AndChangesNothing)
{
    for (int i = 0; i < 3; ++i)
        buy();
    giveBack(1);

    // Outside the table, never sold, and already returned.
    for (int32_t ticket : {-1, 128, 200, 3, 1}) {
        testsupport::HostError error;
        AlarmRef ref{0, 0, ticket};
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, error.get());
        EXPECT_EQ(ref.ticket, ticket);
        EXPECT_EQ(error.cluster.status, 1) << ticket;
        EXPECT_EQ(error.cluster.code, -804) << ticket;
        EXPECT_EQ(error.text(), kUnknownText) << ticket;
        EXPECT_EQ((*error.cluster.source)->cnt, 45);
    }
    EXPECT_EQ(buy(), 1) << "ticket 1 went onto the free stack only once";
    EXPECT_EQ(buy(), 3);

    // A good return leaves even a dirty record alone.
    testsupport::HostError dirty;
    dirty.cluster.status = 1;
    dirty.cluster.code = -42;
    AlarmRef ref{0, 0, 2};
    AlarmDeleteRef__DRAVICON_pxalarms(&ref, dirty.get());
    EXPECT_EQ(dirty.cluster.code, -42);
    EXPECT_EQ(dirty.cluster.source, nullptr);
    EXPECT_EQ(ref.ticket, 2);
}

TEST_F(AlarmTableTest, OnlyTheLow16BitsOfTheTicketWordCount)
{
    for (int i = 0; i < 6; ++i)
        buy();
    AlarmRef ref{0, 0, 0x10005};
    testsupport::HostError error;
    AlarmDeleteRef__DRAVICON_pxalarms(&ref, error.get());
    EXPECT_EQ(error.cluster.status, 0) << "0x10005 is ticket 5";
    EXPECT_EQ(buy(), 5);

    // 0x1FFFF is -1 as a short and 0x20080 is 128: both unknown.
    for (int32_t word : {0x1FFFF, 0x20080}) {
        testsupport::HostError unknown;
        AlarmRef bad{0, 0, word};
        AlarmDeleteRef__DRAVICON_pxalarms(&bad, unknown.get());
        EXPECT_EQ(unknown.cluster.code, -804) << std::hex << word;
    }
    EXPECT_EQ(buy(), 6);
}

TEST_F(AlarmTableTest, SoldSeatStartsIdleAndHarmlessAndIsFoundByNameOnlyWhenActive)
{
    const short ticket = static_cast<short>(buy());
    PerThreadData& record = g_alarmTable->getObject(ticket);
    EXPECT_EQ(record.currentState(), StructureState::kIdle);
    EXPECT_EQ(record.timingSource, nullptr);
    EXPECT_EQ(record.frameTimingSource, nullptr);
    EXPECT_EQ(record.priority, -1);
    EXPECT_EQ(record.name, "");

    record.name = "pump";
    EXPECT_EQ(g_alarmTable->findActiveByName("pump"), -1) << "idle records are not found";
    record.setState(StructureState::kRunning);
    EXPECT_EQ(g_alarmTable->findActiveByName("pump"), ticket);
    EXPECT_EQ(g_alarmTable->findActiveByName("pum"), -1);
    EXPECT_EQ(g_alarmTable->findActiveByName(std::string("pump\0", 5)), -1);

    // Returned, the record keeps its name and state but is no longer found.
    giveBack(ticket);
    EXPECT_EQ(g_alarmTable->findActiveByName("pump"), -1);
    EXPECT_THROW(g_alarmTable->getObject(ticket), TicketOutOfRange);

    // Selling the seat again makes it idle, and nothing else is reset.
    EXPECT_EQ(buy(), ticket);
    EXPECT_EQ(record.currentState(), StructureState::kIdle);
    EXPECT_EQ(record.name, "pump");
    EXPECT_EQ(&g_alarmTable->getObject(ticket), &record) << "seats never move";
    EXPECT_THROW(g_alarmTable->getObject(-1), TicketOutOfRange);
    EXPECT_THROW(g_alarmTable->getObject(1), TicketOutOfRange) << "never sold";
}

TEST_F(AlarmTableTest, ConcurrentBuyAndReturnNeverSellsATicketTwice)
{
#ifdef __arm__
    constexpr int kRounds = 200;
#else
    constexpr int kRounds = 2000;
#endif
    constexpr int kThreads = 4;
    constexpr int kHeld = 8;
    std::atomic<int> owner[128];
    for (auto& o : owner)
        o.store(-1);
    std::atomic<int> doubleSales{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            testsupport::HostError error;
            for (int round = 0; round < kRounds; ++round) {
                AlarmRef refs[kHeld]{};
                for (AlarmRef& ref : refs) {
                    AlarmNew__DRAVICON_pxalarms("worker", 0, &ref, error.get());
                    int expected = -1;
                    if (ref.ticket < 0 || ref.ticket >= 128 ||
                        !owner[ref.ticket].compare_exchange_strong(expected, t))
                        ++doubleSales;
                }
                for (AlarmRef& ref : refs) {
                    if (ref.ticket >= 0 && ref.ticket < 128)
                        owner[ref.ticket].store(-1);
                    AlarmDeleteRef__DRAVICON_pxalarms(&ref, error.get());
                }
                if (error.cluster.status != 0)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(doubleSales.load(), 0);
    EXPECT_EQ(failures.load(), 0);

    // Every seat is free again, each exactly once.
    std::vector<bool> seen(128, false);
    for (int i = 0; i < 128; ++i) {
        const int32_t ticket = buy();
        ASSERT_GE(ticket, 0);
        ASSERT_LT(ticket, 128);
        EXPECT_FALSE(seen[ticket]) << ticket;
        seen[ticket] = true;
    }
    testsupport::HostError full;
    AlarmRef ref{};
    AlarmNew__DRAVICON_pxalarms("one too many", 0, &ref, full.get());
    EXPECT_EQ(full.cluster.code, -800);
}

// Death tests run first, while the process still has a single thread.
using AlarmTableDeathTest = AlarmTableTest;

TEST_F(AlarmTableDeathTest, MissingErrorRecordStopsWhereAReportIsDue)
{
    testsupport::chooseDeathTestStyle();
    AlarmRef ref{0, 0, 0};
    EXPECT_DEATH(AlarmNew__DRAVICON_pxalarms("x", 0, &ref, nullptr),
                 "AlarmNew__DRAVICON_pxalarms: Assertion `error != __null' failed");
    AlarmRef unknown{0, 0, 9};
    EXPECT_DEATH(AlarmDeleteRef__DRAVICON_pxalarms(&unknown, nullptr),
                 "AlarmDeleteRef__DRAVICON_pxalarms: Assertion `error != __null' failed");
}
