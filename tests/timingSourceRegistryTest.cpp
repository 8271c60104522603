// Named timing sources: the registry's reference counts and the exported
// creation and deletion functions.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClockTimingSources.h"
#include "hostRuntime.h"
#include "processObjects.h"
#include "testSupport.h"

using namespace pxalarms;

namespace {

uint32_t refs(const std::string& name)
{
    return g_timingSourceManager->referenceCount(name);
}

void create(const std::string& name)
{
    testsupport::HostError error;
    TSrcRef ref{0, 0, 0};
    TSrcNewTickTimer__DRAVICON_pxalarms(name.c_str(), &ref, error.get());
    ASSERT_EQ(error.cluster.status, 0);
}

int32_t deleteSource(const std::string& name, bool abortUsers = false)
{
    testsupport::HostError error;
    TSrcRef ref{0, 0, abortUsers ? 1 : 0};
    TSrcDeleteName__DRAVICON_pxalarms(name.c_str(), &ref, error.get());
    return error.cluster.code;
}

// Counts live instances so a test can see each source destroyed once.
struct CountedSource : ClockTimingSource {
    static std::atomic<int> live;
    explicit CountedSource(const std::string& name) : ClockTimingSource(Clock::kMilliseconds, name)
    {
        ++live;
    }
    ~CountedSource() override { --live; }
};
std::atomic<int> CountedSource::live{0};

}  // namespace

TEST(TimingSourceRegistry, EachCreationAddsAReferenceToTheExactNameAndEachDeleteDropsOne)
{
    create("A");
    testsupport::HostError error;
    TSrcRef ref{0, 0, 0};
    TSrcNewTSC__DRAVICON_pxalarms("A", &ref, error.get());
    create("A ");
    EXPECT_EQ(refs("A"), 2u);
    EXPECT_EQ(refs("A "), 1u) << "names match byte for byte";
    auto* clock = dynamic_cast<ClockTimingSource*>(g_timingSourceManager->acquireTSrc("A"));
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->nsPerTickValue(), 1000000) << "the first creation's clock stays";
    clock->release();

    EXPECT_EQ(deleteSource("A"), 0);
    EXPECT_EQ(deleteSource("A"), 0);
    EXPECT_EQ(deleteSource("A "), 0);
    EXPECT_EQ(g_timingSourceManager->acquireTSrc("A"), nullptr);
    TSrcDeleteName__DRAVICON_pxalarms("A", &ref, error.get());
    EXPECT_EQ(error.cluster.code, -805);
    TSrcDeleteName__DRAVICON_pxalarms("A", &ref, nullptr);  // not reported, no crash
}

TEST(TimingSourceRegistry, DeleteWithAbortStopsUsersUntilTheLastLetsGo)
{
    PerThreadData record;
    record.setState(StructureState::kRunning);
    currentStructureKey->set(&record);
    create("C");
    TimingSource* user = g_timingSourceManager->acquireTSrc("C");  // an active structure
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(deleteSource("C", true), 0);
    EXPECT_EQ(refs("C"), 1u) << "still registered while in use";
    EXPECT_EQ(user->waitUntilTick(1, 0), kSourceFailed);
    user->release();
    EXPECT_EQ(refs("C"), 0u);

    // Without abort the user runs on normally.
    create("C");
    user = g_timingSourceManager->acquireTSrc("C");
    EXPECT_EQ(deleteSource("C"), 0);
    EXPECT_EQ(user->waitUntilTick(1, 0), kTickReached);
    user->release();
    EXPECT_EQ(refs("C"), 0u);
    currentStructureKey->set(nullptr);
}

TEST(TimingSourceRegistry, EachCleanupReleasesOneReferenceOfWhateverHoldsTheName)
{
    TSrcRef ref{0xdeadbeef, 0xabcd, 77};
    testsupport::HostError error;
    TSrcNewTickTimerPX__DRAVICON_pxalarms(const_cast<char*>("E"), &ref, 1, error.get());
    TSrcNewTSCPX__DRAVICON_pxalarms(const_cast<char*>("E"), &ref, 1, error.get());
    EXPECT_EQ(ref.abortUsers, 77) << "creation leaves the reference record alone";
    EXPECT_EQ(refs("E"), 2u);
    // The program deletes its sources itself and makes a new one by that name.
    EXPECT_EQ(deleteSource("E"), 0);
    EXPECT_EQ(deleteSource("E"), 0);
    create("E");
    EXPECT_EQ(hostsub::runCleanupProcs(), 2);
    EXPECT_EQ(refs("E"), 0u) << "the new source lost one reference, the free name nothing";
    EXPECT_EQ(error.cluster.status, 0);
}

TEST(TimingSourceRegistry, ConcurrentUseKeepsCountsExact)
{
#ifdef __arm__
    constexpr int kIterations = 300;
#else
    constexpr int kIterations = 3000;
#endif
    const std::vector<std::string> names{"shared0", "shared1", "shared2"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations; ++i) {
                const std::string& name = names[(i + t) % names.size()];
                g_timingSourceManager->acquireOrAddTSrc(
                    name, [&] { return std::make_unique<CountedSource>(name); });
                if (TimingSource* again = g_timingSourceManager->acquireTSrc(name))
                    again->release();
                if (i % 2 == 0)
                    g_timingSourceManager->releaseTSrc(name);
                else
                    g_timingSourceManager->removeTSrc(name);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& name : names)
        EXPECT_EQ(refs(name), 0u);
    EXPECT_EQ(CountedSource::live.load(), 0) << "a source was leaked or destroyed twice";
}

TEST(TimingSourceRegistryDeathTest, ContractViolationsStop)
{
    testsupport::HostError error;
    EXPECT_DEATH(TSrcDeleteName__DRAVICON_pxalarms("G", nullptr, error.get()),
                 "TSrcDeleteName__DRAVICON_pxalarms: Assertion `ref != __null' failed");
    EXPECT_DEATH(TSrcNewTickTimerPX__DRAVICON_pxalarms(const_cast<char*>("G"), nullptr, 0,
                                                       error.get()),
                 "cleanupFlag == 1");
    EXPECT_DEATH(TSrcNewTSCPX__DRAVICON_pxalarms(const_cast<char*>("G"), nullptr, 1, nullptr),
                 "error != __null");
}
