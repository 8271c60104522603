// Synchronization groups: the start rendezvous on real threads, membership
// rules, and the exported group functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AlarmStartGroupManager.h"
#include "convertLStr.h"
#include "hostRuntime.h"
#include "processObjects.h"
#include "schedExceptions.h"
#include "testSupport.h"

using namespace pxalarms;

namespace {

constexpr int32_t kNoLimit = -1;
const std::string kStructureLabel = "<append>\n\r<b>Timed structure(s):</b> ";
const std::string kGroupLabel = "<append>\n\r<b>Synchronization group:</b> ";

// Members enter the rendezvous on their own threads; their arrival shows
// only in the group's refCount.
bool eventually(const std::function<bool()>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The code of the scheduler exception `work` throws (0 for none); its text
// in `message` when asked for.
int32_t refusal(const std::function<void()>& work, std::string* message = nullptr)
{
    try {
        work();
    } catch (const CTLSchedException& e) {
        if (message != nullptr)
            *message = e.message;
        return e.code;
    }
    return 0;
}

// 0 for a member that started with its group, else the refusal's code.
int32_t startOf(AlarmStartGroupManager& manager, const std::string& name)
{
    std::string message;
    const int32_t code = refusal([&] { manager.waitForGroupStart(name); }, &message);
    EXPECT_TRUE(code == 0 || message == kStructureLabel + name) << message;
    return code;
}

class HostString {
public:
    explicit HostString(const std::string& text = "") { EXPECT_NE(StringToLStr(&handle_, text), nullptr); }
    ~HostString() { hostsub::disposeHandle(handle_); }
    HostString(const HostString&) = delete;
    HostString& operator=(const HostString&) = delete;
    LStr** get() { return handle_; }
    LStr*** out() { return &handle_; }
    std::string text() { return hostsub::text(handle_); }

private:
    LStr** handle_ = nullptr;
};

}  // namespace

TEST(StartGroup, AllMembersAreReleasedOnlyAfterTheLastArrives)
{
    for (int members : {2, 16}) {
        SCOPED_TRACE(members);
        AlarmStartGroupManager manager;
        for (int i = 0; i < members; ++i)
            manager.addAlarm("cell", std::to_string(i), kNoLimit, false);
        for (int round = 0; round < 2; ++round) {  // the group is reusable
            std::atomic<int> released{0};
            std::vector<std::future<int32_t>> early;
            for (int i = 0; i < members - 1; ++i)
                early.push_back(std::async(std::launch::async, [&, i] {
                    const int32_t result = startOf(manager, std::to_string(i));
                    released.fetch_add(1);
                    return result;
                }));
            ASSERT_TRUE(eventually([&] { return manager.refCountOf("cell") == members; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(released.load(), 0) << "a member started before the group was complete";
            EXPECT_EQ(startOf(manager, std::to_string(members - 1)), 0);
            for (auto& f : early)
                EXPECT_EQ(f.get(), 0);
            EXPECT_EQ(manager.refCountOf("cell"), 1);
        }
    }
}

TEST(StartGroup, MemberWhoseWaitExpiresReports821AndWithdrawsItsArrival)
{
    AlarmStartGroupManager manager;
    for (const char* name : {"a", "b", "c"})
        manager.addAlarm("trio", name, 1000, false);
    auto start = [&](const char* name) {
        return std::async(std::launch::async, [&manager, name] { return startOf(manager, name); });
    };
    // a gives up while b still waits; had a's arrival stayed counted, c
    // would release the group one member short.
    auto a = start("a");
    ASSERT_TRUE(eventually([&] { return manager.refCountOf("trio") == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto b = start("b");
    ASSERT_TRUE(eventually([&] { return manager.refCountOf("trio") == 3; }));
    EXPECT_EQ(a.get(), kGroupStartTimedOut);
    auto c = start("c");
    EXPECT_EQ(b.get(), kGroupStartTimedOut);
    EXPECT_EQ(c.get(), kGroupStartTimedOut);
    EXPECT_EQ(manager.refCountOf("trio"), 1);
    std::future<int32_t> all[] = {start("a"), start("b"), start("c")};
    for (auto& f : all)
        EXPECT_EQ(f.get(), 0) << "the group is whole again";
}

TEST(StartGroup, MembershipOfAStartingGroupIsFrozenUntilItIsAborted)
{
    AlarmStartGroupManager manager;
    manager.addAlarm("G", "waiter", kNoLimit, false);
    manager.addAlarm("G", "absent", kNoLimit, false);
    manager.addAlarm("H", "other", kNoLimit, false);
    auto waiter = std::async(std::launch::async, [&] { return startOf(manager, "waiter"); });
    ASSERT_TRUE(eventually([&] { return manager.refCountOf("G") == 2; }));
    std::string message, name;
    EXPECT_EQ(refusal([&] { manager.addAlarm("G", "late", kNoLimit, true); }, &message), kGroupStarting);
    EXPECT_EQ(message, kStructureLabel + "G");
    EXPECT_EQ(refusal([&] { manager.addAlarm("H", "absent", kNoLimit, true); }, &message), kGroupStarting);
    EXPECT_EQ(message, kStructureLabel + "absent");
    EXPECT_EQ(refusal([&] { manager.addAlarm("G", "other", kNoLimit, true); }, &message), kGroupStarting);
    EXPECT_TRUE(manager.getAlarmAt("H", 0, &name));
    EXPECT_EQ(name, "other") << "a refused move keeps the structure where it was";
    EXPECT_EQ(refusal([&] { manager.resetGroup("G"); }), kGroupStarting);
    manager.addAlarm("G", "waiter", 5, false);  // no change, so no refusal
    manager.abortGroup("G");  // else the waiter waits for "absent" forever
    EXPECT_EQ(waiter.get(), kGroupStartTimedOut);
    EXPECT_EQ(manager.refCountOf("G"), 1);
    EXPECT_EQ(refusal([&] { manager.resetGroup("G"); }), 0);
    EXPECT_FALSE(manager.getAlarmAt("G", 0, &name));
}

TEST(StartGroup, MovingNeedsTheFlagAndAStructureOutsideAGroupStartsAtOnce)
{
    AlarmStartGroupManager manager;
    manager.addAlarm("X", "s", 100, false);
    std::string message, name;
    EXPECT_EQ(refusal([&] { manager.addAlarm("Y", "s", 100, false); }, &message), kInOtherGroup);
    EXPECT_EQ(message, kStructureLabel + "Y");
    EXPECT_EQ(refusal([&] { manager.getAlarmAt("Y", 0, &name); }), kNoSuchGroup);
    manager.addAlarm("Y", "s", 100, true);
    EXPECT_FALSE(manager.getAlarmAt("X", 0, &name)) << "X is empty but still a group";
    EXPECT_EQ(startOf(manager, "s"), 0) << "Y alone holds s: a lone member starts at once";
    EXPECT_EQ(startOf(manager, "nobody's"), 0);
}

TEST(StartGroup, DestroyingTheManagerReleasesMembersWaitingWithoutLimit)
{
    auto manager = std::make_unique<AlarmStartGroupManager>();
    manager->addAlarm("G", "waiting", kNoLimit, false);
    manager->addAlarm("G", "never", kNoLimit, false);
    auto waiter = std::async(std::launch::async, [&] { return startOf(*manager, "waiting"); });
    ASSERT_TRUE(eventually([&] { return manager->refCountOf("G") == 2; }));
    manager.reset();
    EXPECT_EQ(waiter.get(), kGroupStartTimedOut);
}

TEST(StartGroup, RepeatedRendezvousRoundsNeverLoseARelease)
{
    AlarmStartGroupManager manager;
    // A lost release shows up as a time-out instead of hanging the test.
    for (const char* name : {"m0", "m1", "m2"})
        manager.addAlarm("ring", name, 20000, false);
    std::atomic<int> failures{0};
    std::atomic<bool> membersDone{false};
    std::vector<std::thread> members;
    for (const char* name : {"m0", "m1", "m2"})
        members.emplace_back([&, name] {
            for (int round = 0; round < 1000; ++round)
                if (startOf(manager, name) != 0)
                    failures.fetch_add(1);
        });
    std::thread reader([&] {  // the group API stays usable meanwhile
        std::string name;
        while (!membersDone.load()) {
            if (!manager.getAlarmAt("ring", 1, &name) || name != "m1")
                failures.fetch_add(1);
            manager.addAlarm("ring", "m0", 20000, false);
        }
    });
    for (auto& t : members)
        t.join();
    membersDone.store(true);
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(manager.refCountOf("ring"), 1);
}

class GroupAPI : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const char* name : {"api", "api2", ""})
            ResetGroup__DRAVICON_pxalarms(HostString(name).get(), nullptr);
    }
    void add(const char* alarm, HostString& group, ErrorCluster* error)
    {
        PXBoolean noMove = 0;
        AlarmAddToGroup__DRAVICON_pxalarms(alarm, group.get(), kNoLimit, &noMove, error);
    }
    HostString group{"api"};
    HostString member{"kept"};
    testsupport::HostError error;
};

TEST_F(GroupAPI, AddedMembersAreWalkedInOrderUntilTheIndexTurnsNegative)
{
    add("zeta", group, error.get());
    add("alpha", group, error.get());
    add("zeta", group, error.get());  // the same group again: nothing to report
    std::vector<std::string> walked;
    for (int32_t index = 0; walked.size() < 5; ++index) {
        GetGroupMember__DRAVICON_pxalarms(group.get(), &index, member.out(), error.get());
        if (index < 0)
            break;
        walked.push_back(member.text());
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"alpha", "zeta"}));
    PXBoolean noMove = 0;
    AlarmAddToGroup__DRAVICON_pxalarms("blank", nullptr, kNoLimit, &noMove, error.get());
    int32_t index = 0;
    GetGroupMember__DRAVICON_pxalarms(HostString("").get(), &index, member.out(), error.get());
    EXPECT_EQ(member.text(), "blank") << "a null handle names the empty group";
    EXPECT_EQ(error.cluster.status, 0);
}

TEST_F(GroupAPI, FailuresCarryTheirCodeAndTheNameConcernedAndTouchNoOutput)
{
    HostString group2("api2");
    add("one", group, error.get());
    add("one", group2, error.get());
    EXPECT_EQ(error.cluster.code, kInOtherGroup);
    EXPECT_EQ(error.text(), kStructureLabel + "api2" + std::string(1, '\0'));
    auto get = [&](LStr** name, int32_t index, int32_t expectedIndex, int32_t code) {
        testsupport::HostError failed;
        GetGroupMember__DRAVICON_pxalarms(name, &index, member.out(), failed.get());
        EXPECT_EQ(failed.cluster.code, code);
        EXPECT_EQ(index, expectedIndex);
        EXPECT_EQ(member.text(), "kept");
        return failed.text();
    };
    EXPECT_EQ(get(HostString("missing").get(), 0, 0, kNoSuchGroup),
              kGroupLabel + "missing" + std::string(1, '\0'));
    get(group.get(), -3, -3, kNoSuchStructure);
    hostsub::failNext(hostsub::HostCall::kDSSetHandleSize, 1);  // the host cannot hold the name
    get(group.get(), 0, 0, kOutOfMemory);
    hostsub::reset();
    PXBoolean noMove = 0;
    int32_t index = 0;
    const std::function<void(ErrorCluster*)> nullArgument[] = {
        [&](ErrorCluster* e) { AlarmAddToGroup__DRAVICON_pxalarms("two", group.get(), 0, nullptr, e); },
        [&](ErrorCluster* e) { AlarmAddToGroup__DRAVICON_pxalarms(nullptr, group.get(), 0, &noMove, e); },
        [&](ErrorCluster* e) { GetGroupMember__DRAVICON_pxalarms(group.get(), &index, nullptr, e); },
        [&](ErrorCluster* e) { GetGroupMember__DRAVICON_pxalarms(group.get(), nullptr, member.out(), e); },
    };
    for (const auto& call : nullArgument) {
        testsupport::HostError failed;
        call(failed.get());
        EXPECT_EQ(failed.cluster.code, kOtherFailure);
    }
    index = 1;
    GetGroupMember__DRAVICON_pxalarms(group.get(), &index, member.out(), error.get());
    EXPECT_EQ(index, -1) << "only \"one\" went in";
}

TEST_F(GroupAPI, AbortReportsTheGroupAndReleasesItsWaiters)
{
    add("early", group, error.get());
    add("missing", group, error.get());
    auto early = std::async(std::launch::async, [] { return startOf(*g_startGroupManager, "early"); });
    ASSERT_TRUE(eventually([] { return g_startGroupManager->refCountOf("api") == 2; }));
    testsupport::HostError busy, aborted;
    ResetGroup__DRAVICON_pxalarms(group.get(), busy.get());
    EXPECT_EQ(busy.cluster.code, kGroupStarting);
    EXPECT_EQ(busy.text(), kGroupLabel + "api" + std::string(1, '\0'));
    AbortGroup__DRAVICON_pxalarms(group.get(), nullptr, aborted.get());
    EXPECT_EQ(aborted.cluster.code, kGroupAborted);
    EXPECT_EQ(aborted.text(), kGroupLabel + "api" + std::string(1, '\0'));
    EXPECT_EQ(early.get(), kGroupStartTimedOut);
    EXPECT_EQ(g_startGroupManager->refCountOf("api"), 1);
    ResetGroup__DRAVICON_pxalarms(group.get(), error.get());
    EXPECT_EQ(error.cluster.status, 0);
}

// Death tests run first, while the process still has a single thread.
using GroupAPIDeathTest = GroupAPI;

TEST_F(GroupAPIDeathTest, MissingReportRecordStopsNamingIt)
{
    testsupport::chooseDeathTestStyle();
    int32_t index = 0;
    PXBoolean noMove = 0;
    EXPECT_DEATH(GetGroupMember__DRAVICON_pxalarms(group.get(), nullptr, member.out(), nullptr),
                 "GetGroupMember__DRAVICON_pxalarms: Assertion `errorOut' failed");
    HostString missing("never made");
    EXPECT_DEATH(GetGroupMember__DRAVICON_pxalarms(missing.get(), &index, member.out(), nullptr),
                 "GetGroupMember__DRAVICON_pxalarms: Assertion `errorOut' failed");
    EXPECT_DEATH(AbortGroup__DRAVICON_pxalarms(group.get(), nullptr, nullptr),
                 "AbortGroup__DRAVICON_pxalarms: Assertion `errorOut' failed");
    EXPECT_DEATH(AlarmAddToGroup__DRAVICON_pxalarms("x", group.get(), 0, nullptr, nullptr),
                 "AlarmAddToGroup__DRAVICON_pxalarms: Assertion `\\(error\\) != __null' failed");
    AlarmAddToGroup__DRAVICON_pxalarms("x", group.get(), 0, &noMove, nullptr);
    HostString group2("api2");
    EXPECT_DEATH(AlarmAddToGroup__DRAVICON_pxalarms("x", group2.get(), 0, &noMove, nullptr),
                 "AlarmAddToGroup__DRAVICON_pxalarms: Assertion `\\(error\\) != __null' failed");
}
