// Synchronization groups: the start rendezvous on real threads, membership
// rules, and the exported group functions.
#include <atomic>
#include <future>
#include <memory>

#include "convertLStr.h"
#include "hostRuntime.h"
#include "schedExceptions.h"
#include "testSupport.h"

using namespace pxalarms;
using testsupport::eventually;

namespace {

// Passed as the wait limit: a member added with -1 waits for its group without a limit, so only a
// release, an abort or the manager's destruction ends its wait.
constexpr int32_t kNoLimit = -1;
// The prefixes a refusal message and a host report start with; a report's text is the prefix, the
// name and one trailing NUL byte.
const std::string kStructureLabel = "<append>\n\r<b>Timed structure(s):</b> ";
const std::string kGroupLabel = "<append>\n\r<b>Synchronization group:</b> ";
const std::string kNul(1, '\0');

// The code of the scheduler exception `work` throws, 0 for none; a refusal
// names the structure or group `named`.
int32_t refusal(const std::function<void()>& work, const std::string& named)
{
    // Only scheduler exceptions are caught; anything else `work` throws goes on to the test.
    try {
        work();
    } catch (const CTLSchedException& e) {
        // A refusal that names a group still carries the structure label, as the calls with "G"
        // below show.
        EXPECT_EQ(e.message, kStructureLabel + named);
        return e.code;
    }
    return 0;
}

// 0 for a member that started with its group, else the refusal's code.
int32_t startOf(AlarmStartGroupManager& manager, const std::string& name)
{
    // Blocks the calling thread until its group releases it or the member's limit ends.
    return refusal([&] { manager.waitForGroupStart(name); }, name);
}

std::future<int32_t> starting(AlarmStartGroupManager& manager, const std::string& name)
{
    // The name is copied, but the manager is captured by reference, so it must outlive the future;
    // a future from std::async also waits in its destructor for the task.
    return std::async(std::launch::async, [&manager, name] { return startOf(manager, name); });
}

// Owns one host string handle: copies are deleted so the handle is disposed exactly once, and
// out() lets an exported call replace it in place.
class HostString {
public:
    explicit HostString(const std::string& text) { EXPECT_NE(StringToLStr(&handle_, text), nullptr); }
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
    // With one member no thread waits early, so the single start must return 0 at once.
    for (int members : {1, 2, 16}) {  // a lone member starts at once
        SCOPED_TRACE(members);
        AlarmStartGroupManager manager;
        for (int i = 0; i < members; ++i)
            manager.addAlarm("cell", std::to_string(i), kNoLimit, false);
        for (int round = 0; round < 2; ++round) {  // the group is reusable
            std::vector<std::future<int32_t>> early;
            for (int i = 0; i < members - 1; ++i)
                early.push_back(starting(manager, std::to_string(i)));
            // The count is 1 for an idle group plus one per waiting member, so with 16 members the
            // 15 early waiters bring it to 16.
            ASSERT_TRUE(eventually([&] { return manager.refCountOf("cell") == members; }));
            // Gives a wrongly released waiter time to finish before the check that all are still
            // pending.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (auto& f : early)
                EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
            EXPECT_EQ(startOf(manager, std::to_string(members - 1)), 0);
            for (auto& f : early)
                EXPECT_EQ(f.get(), 0);
            // Back at 1 after the release, which the second round depends on.
            EXPECT_EQ(manager.refCountOf("cell"), 1);
        }
    }
}

// a gives up while b still waits; had a's arrival stayed counted, c would
// release the group one member short.
TEST(StartGroup, MemberWhoseWaitExpiresReports821AndWithdrawsItsArrival)
{
    AlarmStartGroupManager manager;
    for (const char* name : {"a", "b", "c"})
        manager.addAlarm("trio", name, 1000, false);
    auto a = starting(manager, "a");
    ASSERT_TRUE(eventually([&] { return manager.refCountOf("trio") == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto b = starting(manager, "b");
    ASSERT_TRUE(eventually([&] { return manager.refCountOf("trio") == 3; }));
    // a withdraws its arrival, so the count drops from 3 to 2; c then brings it to 3 only, one
    // short of the 4 a release needs, and b and c time out as well.
    EXPECT_EQ(a.get(), kGroupStartTimedOut);
    auto c = starting(manager, "c");
    EXPECT_EQ(b.get(), kGroupStartTimedOut);
    EXPECT_EQ(c.get(), kGroupStartTimedOut);
    EXPECT_EQ(manager.refCountOf("trio"), 1);
    // With no arrival left counted, three fresh starts are enough to release the group.
    std::future<int32_t> all[] = {starting(manager, "a"), starting(manager, "b"), starting(manager, "c")};
    for (auto& f : all)
        EXPECT_EQ(f.get(), 0) << "the group is whole again";
}

// A structure moves only between idle groups; a member waiting without
// limit keeps its group starting until the unload releases it.
TEST(StartGroup, MovesAreAllowedOnlyBetweenIdleGroups)
{
    // On the heap so that reset() can destroy the manager while a member is still waiting.
    auto manager = std::make_unique<AlarmStartGroupManager>();
    for (const char* name : {"waiter", "absent"})
        manager->addAlarm("G", name, kNoLimit, false);
    manager->addAlarm("X", "other", kNoLimit, false);
    // Moves "other" out of X into H; X stays a group with no members.
    manager->addAlarm("H", "other", kNoLimit, true);
    auto waiter = starting(*manager, "waiter");
    ASSERT_TRUE(eventually([&] { return manager->refCountOf("G") == 2; }));
    // G counts 2 because of the waiter, so it is starting and takes no new member.
    EXPECT_EQ(refusal([&] { manager->addAlarm("G", "late", kNoLimit, true); }, "G"), kGroupStarting);
    // Taking "absent" out of the starting group G is refused too, and the message names the
    // structure.
    EXPECT_EQ(refusal([&] { manager->addAlarm("H", "absent", kNoLimit, true); }, "absent"), kGroupStarting);
    EXPECT_EQ(refusal([&] { manager->addAlarm("G", "other", kNoLimit, true); }, "G"), kGroupStarting);
    std::string name;
    EXPECT_TRUE(manager->getAlarmAt("H", 0, &name));
    EXPECT_EQ(name, "other") << "a refused move keeps the structure where it was";
    EXPECT_FALSE(manager->getAlarmAt("X", 0, &name)) << "X is empty but still a group";
    // "waiter" is already in G, so nothing changes and nothing is thrown; the empty name is never
    // compared.
    EXPECT_EQ(refusal([&] { manager->addAlarm("G", "waiter", 5, false); }, ""), 0) << "no change, no refusal";
    manager.reset();
    EXPECT_EQ(waiter.get(), kGroupStartTimedOut);
}

// A lost release shows as a time-out; the group API stays usable meanwhile.
TEST(StartGroup, RepeatedRendezvousRoundsNeverLoseARelease)
{
    AlarmStartGroupManager manager;
    const char* const names[] = {"m0", "m1", "m2"};
    for (const char* name : names)
        manager.addAlarm("ring", name, 20000, false);
    // Counts failed starts and wrong lookups from every thread.
    std::atomic<int> failures{0}, membersLeft{3};
    std::vector<std::thread> threads;
    for (const char* name : names)
        threads.emplace_back([&, name] {
            for (int round = 0; round < 1000; ++round)
                failures += startOf(manager, name) != 0;
            --membersLeft;
        });
    std::string name;
    while (membersLeft > 0) {
        // Members are kept in byte order, so index 1 must always be m1 while rounds run.
        failures += !manager.getAlarmAt("ring", 1, &name) || name != "m1";
        // Adding m0 to its own group again changes nothing, so it must never disturb a round in
        // progress.
        manager.addAlarm("ring", "m0", 20000, false);
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(manager.refCountOf("ring"), 1);
}

class GroupAPI : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The tests use the global manager; the empty name is the group a null handle stands for,
        // so each test starts with no groups.
        for (const char* name : {"api", "api2", ""})
            g_startGroupManager->resetGroup(name);
    }
    void add(const char* alarm, LStr** group, ErrorCluster* report)
    {
        // A zero value refuses moving a structure that is already in another group.
        PXBoolean noMove = 0;
        AlarmAddToGroup__DRAVICON_pxalarms(alarm, group, kNoLimit, &noMove, report);
    }
    HostString group{"api"};
    HostString member{"kept"};
    testsupport::HostError error;
};

// The walk goes in byte order until the index turns negative.  A failure
// reports its code and the name concerned and leaves index and string alone.
TEST_F(GroupAPI, EachCallReportsItsOutcomeAndAFailureTouchesNoOutput)
{
    add("zeta", group.get(), error.get());
    add("alpha", group.get(), error.get());
    // zeta is already in "api", so this repeat must leave the status at 0.
    add("zeta", group.get(), error.get());  // the same group again: nothing to report
    add("blank", nullptr, error.get());
    EXPECT_EQ(error.cluster.status, 0);
    HostString group2("api2"), missing("missing");
    LStr** const api = group.get();
    LStr*** const out = member.out();
    PXBoolean noMove = 0;
    int32_t index = 0;
    // The returned call copies the pointers, so it reads the index that each case sets just before
    // the call.
    auto get = [&](LStr** name, int32_t* at, LStr*** to) {
        return [=](ErrorCluster* e) { GetGroupMember__DRAVICON_pxalarms(name, at, to, e); };
    };
    auto addTo = [&](const char* alarm, LStr** name, PXBoolean* allowMove) {
        return [=](ErrorCluster* e) { AlarmAddToGroup__DRAVICON_pxalarms(alarm, name, 0, allowMove, e); };
    };
    const struct {
        const char* what;
        std::function<void(ErrorCluster*)> call;
        // index is set before the call, indexOut is expected after it, and member is the expected
        // text of the output string.
        int32_t index, indexOut, code;
        std::string member, report;
    } cases[] = {
        {"first", get(api, &index, out), 0, 0, 0, "alpha", ""},
        {"second", get(api, &index, out), 1, 1, 0, "zeta", ""},
        {"past the end", get(api, &index, out), 2, -1, 0, "kept", ""},
        {"null handle: the empty group", get(nullptr, &index, out), 0, 0, 0, "blank", ""},
        {"negative index", get(api, &index, out), -3, -3, kNoSuchStructure, "kept", kGroupLabel + "api" + kNul},
        {"no such group", get(missing.get(), &index, out), 0, 0, kNoSuchGroup, "kept",
         kGroupLabel + "missing" + kNul},
        {"the host cannot hold the name", get(api, &index, out), 0, 0, kOutOfMemory, "kept", ""},
        {"in another group", addTo("zeta", group2.get(), &noMove), 0, 0, kInOtherGroup, "kept",
         kStructureLabel + "api2" + kNul},
        {"no allowMove", addTo("two", api, nullptr), 0, 0, kOtherFailure, "kept", ""},
        {"no name", addTo(nullptr, api, &noMove), 0, 0, kOtherFailure, "kept", ""},
        {"no string", get(api, &index, nullptr), 0, 0, kOtherFailure, "kept", ""},
        {"no index", get(api, nullptr, out), 0, 0, kOtherFailure, "kept", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::HostError report;
        index = c.index;
        // Every case starts with "kept" in the output, so an output left untouched stays visible.
        ASSERT_NE(StringToLStr(out, "kept"), nullptr);
        // Makes the host's resize fail once, and only in the out-of-memory case.
        hostsub::failNext(hostsub::HostCall::kDSSetHandleSize, c.code == kOutOfMemory ? 1 : 0);
        c.call(report.get());
        // Clears the injected failure so it cannot reach the next case.
        hostsub::reset();
        EXPECT_EQ(report.cluster.code, c.code);
        EXPECT_EQ(report.text(), c.report);
        EXPECT_EQ(index, c.indexOut);
        EXPECT_EQ(member.text(), c.member);
    }
    // Index 2 is past the end only if the group still holds exactly alpha and zeta.
    index = 2;
    GetGroupMember__DRAVICON_pxalarms(api, &index, out, error.get());
    EXPECT_EQ(index, -1) << "refused additions went in";
}

TEST_F(GroupAPI, AbortReportsTheGroupAndReleasesItsWaiters)
{
    add("early", group.get(), error.get());
    // "missing" never arrives, so the group stays starting while "early" waits.
    add("missing", group.get(), error.get());
    auto early = starting(*g_startGroupManager, "early");
    ASSERT_TRUE(eventually([] { return g_startGroupManager->refCountOf("api") == 2; }));
    testsupport::HostError busy, aborted;
    // A group with a waiting member cannot be reset, and the report names the group.
    ResetGroup__DRAVICON_pxalarms(group.get(), busy.get());
    EXPECT_EQ(busy.cluster.code, kGroupStarting);
    EXPECT_EQ(busy.text(), kGroupLabel + "api" + kNul);
    AbortGroup__DRAVICON_pxalarms(group.get(), nullptr, aborted.get());
    EXPECT_EQ(aborted.cluster.code, kGroupAborted);
    EXPECT_EQ(aborted.text(), kGroupLabel + "api" + kNul);
    // The aborted waiter sees the time-out code, and its arrival is withdrawn, so the count falls
    // back to 1.
    EXPECT_EQ(early.get(), kGroupStartTimedOut);
    EXPECT_EQ(g_startGroupManager->refCountOf("api"), 1);
    // Once nobody waits, the same reset succeeds.
    ResetGroup__DRAVICON_pxalarms(group.get(), error.get());
    EXPECT_EQ(error.cluster.status, 0);
}
