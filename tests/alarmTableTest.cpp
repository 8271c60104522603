// The alarm table: tickets bought and returned through the exported
// functions, the records behind them, and the table under concurrent use.
#include <atomic>

#include "testSupport.h"

using namespace pxalarms;

namespace {

const std::string kStructure = "<append>\n\r<b>Timed structure(s):</b> ";

// Each test starts from a freshly loaded, empty table.
class AlarmTableTest : public ::testing::Test {
protected:
    testsupport::ReloadedLibrary fresh_{""};

    static int32_t buy()
    {
        testsupport::HostError error;
        AlarmRef ref{0, 0, 0x5555};
        AlarmNew__DRAVICON_pxalarms("loop", 0, &ref, error.get());
        EXPECT_EQ(error.cluster.status, 0) << error.text();
        return ref.ticket;
    }
    static int32_t giveBack(int32_t ticket)
    {
        testsupport::HostError error;
        AlarmRef ref{0, 0, ticket};
        AlarmDeleteRef__DRAVICON_pxalarms(&ref, error.get());
        EXPECT_EQ(error.text(), error.cluster.code == 0 ? "" : kStructure + "unknown" + '\0');
        return error.cluster.code;
    }
};

}  // namespace

TEST_F(AlarmTableTest, TicketsCountUpAndTheLastReturnedIsSoldFirst)
{
    for (int32_t expected = 0; expected < 128; ++expected)
        ASSERT_EQ(buy(), expected);
    giveBack(5);
    giveBack(3);
    EXPECT_EQ(buy(), 3);
    EXPECT_EQ(buy(), 5);

    testsupport::HostError error;
    AlarmRef ref{0x11111111, 0x22222222, 0};
    AlarmNew__DRAVICON_pxalarms("loop 129", 7, &ref, error.get());
    EXPECT_EQ(ref.ticket, -1);
    EXPECT_EQ(ref.hostWord0, 0x11111111u);
    EXPECT_EQ(error.cluster.code, -800);
    EXPECT_EQ(error.text(), kStructure + "loop 129" + '\0');
    EXPECT_EQ(giveBack(128), -804) << "no seat behind the last";

    // A record that already reports an error stops AlarmNew before it buys.
    giveBack(77);
    AlarmNew__DRAVICON_pxalarms("again", 0, &ref, error.get());
    EXPECT_EQ(buy(), 77);
}

TEST_F(AlarmTableTest, UnknownTicketReportsMinus804AndChangesNothing)
{
    for (int i = 0; i < 6; ++i)
        buy();
    giveBack(1);
    // Outside the table, never sold, already returned; 0x1FFFF and 0x20080
    // are -1 and 128 in the low 16 bits, the only bits that count.
    for (int32_t ticket : {-1, 128, 6, 1, 0x1FFFF, 0x20080})
        EXPECT_EQ(giveBack(ticket), -804) << ticket;
    EXPECT_EQ(giveBack(0x10005), 0) << "0x10005 is ticket 5";
    EXPECT_EQ(buy(), 5);
    EXPECT_EQ(buy(), 1) << "ticket 1 went onto the free stack only once";
    EXPECT_EQ(buy(), 6);
}

TEST_F(AlarmTableTest, SoldSeatStartsIdleAndIsFoundByNameOnlyWhileActive)
{
    const short ticket = static_cast<short>(buy());
    PerThreadData& record = g_alarmTable->getObject(ticket);
    record.name = "pump";
    record.setState(StructureState::kAborted);
    EXPECT_EQ(g_alarmTable->findActiveByName("pump"), -1) << "idle records are not found";
    record.activeOwner = pthread_self();
    EXPECT_EQ(g_alarmTable->findActiveByName("pump"), ticket);
    giveBack(ticket);
    EXPECT_EQ(giveBack(ticket), -804) << "returned twice";
    EXPECT_EQ(g_alarmTable->findActiveByName("pump"), ticket) << "active: returned at deactivation";
    record.activeOwner = 0;
    g_alarmTable->endRun(ticket, [](PerThreadData&) {});
    EXPECT_EQ(g_alarmTable->findActiveByName("pump"), -1);
    EXPECT_THROW(g_alarmTable->getObject(ticket), TicketOutOfRange);
    EXPECT_EQ(buy(), ticket);
    EXPECT_EQ(record.currentState(), StructureState::kIdle) << "selling again makes it idle";
    EXPECT_EQ(record.activeOwner.load(), pthread_t{}) << "and not active";
}

TEST_F(AlarmTableTest, ConcurrentBuyAndReturnNeverSellsATicketTwice)
{
    std::atomic<bool> held[128]{};
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 500; ++round) {
                int32_t tickets[8];
                for (int32_t& ticket : tickets)
                    faults += (ticket = buy()) < 0 || held[ticket].exchange(true);
                for (int32_t ticket : tickets) {
                    held[ticket & 127] = false;
                    faults += giveBack(ticket) != 0;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(faults.load(), 0);
    // Every seat is free again; one listed twice would stop the table's own
    // check that a seat sold is not sold again.
    for (int i = 0; i < 128; ++i)
        ASSERT_GE(buy(), 0);
}
