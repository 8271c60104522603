// Named timing sources: the registry's reference counts and the exported
// creation and deletion functions.

#include "pxalarms.h"
#include "hostRuntime.h"
#include "testSupport.h"

using namespace pxalarms;

namespace {

// Returns the registry's reference count for exactly this name, matched byte for byte; the tests
// read it after each step to check that creations and deletions balanced.
uint32_t refs(const char* name)
{
    return g_timingSourceManager->referenceCount(name);
}

// The reference record starts zeroed; its third field is the one deleteSource uses to pass
// abortUsers.
void create(const char* name)
{
    testsupport::HostError error;
    TSrcRef ref{0, 0, 0};
    TSrcNewTickTimer__DRAVICON_pxalarms(name, &ref, error.get());
    EXPECT_EQ(error.cluster.status, 0);
}

// Drops one creator's reference by name and returns the cluster's code. On success the error text
// must be empty; on failure it must be exactly the appended source line, including its trailing
// NUL byte.
int32_t deleteSource(const char* name, int32_t abortUsers = 0)
{
    testsupport::HostError error;
    TSrcRef ref{0, 0, abortUsers};
    TSrcDeleteName__DRAVICON_pxalarms(name, &ref, error.get());
    EXPECT_EQ(error.text(),
              error.cluster.code == 0 ? "" : std::string("<append>\n\r<b>Timing source:</b> ") + name + '\0');
    return error.cluster.code;
}

}  // namespace

// A tick-timer and a TSC created under "A" both count toward the one name, while "A " with its
// trailing space is a separate entry.
TEST(TimingSourceRegistry, EachCreationAddsAReferenceToTheExactNameAndEachDeleteDropsOne)
{
    create("A");
    testsupport::HostError error;
    TSrcRef ref{0, 0, 0};
    // The status of this second creation is not checked here; the count of 2 below is what shows
    // that it registered.
    TSrcNewTSC__DRAVICON_pxalarms("A", &ref, error.get());
    create("A ");
    EXPECT_EQ(refs("A"), 2u);
    EXPECT_EQ(refs("A "), 1u) << "names match byte for byte";
    EXPECT_EQ(deleteSource("A"), 0);
    EXPECT_EQ(deleteSource("A"), 0);
    EXPECT_EQ(deleteSource("A "), 0);
    // Once both creators' references are gone, acquireTSrc finds nothing, so the name has left the
    // registry and the next delete returns -805.
    EXPECT_EQ(g_timingSourceManager->acquireTSrc("A"), nullptr);
    EXPECT_EQ(deleteSource("A"), -805);
    TSrcDeleteName__DRAVICON_pxalarms("A", &ref, nullptr);  // not reported, no crash
}

// A structure running on a source holds a reference of its own: deletes and
// the engine's destroy drop only creators' references, one more than there
// were creations reports -805, and the source lives on under the loop.
TEST(TimingSourceRegistry, DeletesNeverTakeARunningStructuresReference)
{
    testsupport::RunningRecord current;
    // Each name runs twice. With abortUsers 1 the delete marks the source failed, so the waiter
    // gets kSourceFailed; with 0 it reaches its tick.
    const struct {
        const char* name;
        int32_t abortUsers, waitResult;
    } cases[] = {
        {"C", 1, kSourceFailed},
        {"C", 0, kTickReached},
        {kScannedIOTSrcName, 1, kSourceFailed},
        {kScannedIOTSrcName, 0, kTickReached},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.abortUsers);
        // Compares by content, because the comparison is between a std::string and a const char*.
        const bool scanned = c.name == std::string(kScannedIOTSrcName);
        int32_t status = 0;
        if (scanned)
            CreateScannedIOTSrc__DRAVICON_pxalarms(&status);
        else
            create(c.name);
        // This acquire is the structure's own reference, which no delete below may take away.
        TimingSource* user = g_timingSourceManager->acquireTSrc(c.name);
        ASSERT_NE(user, nullptr);
        user->attachThread(current.record);
        EXPECT_EQ(deleteSource(c.name, c.abortUsers), 0);
        EXPECT_EQ(deleteSource(c.name, c.abortUsers), -805) << "deleted twice";
        // For "C" the scanned source was never created, and for the scanned name its creator's
        // reference is already gone, so in both cases the destroy finds nothing to drop and
        // reports -805.
        DestroyScannedIOTSrc__DRAVICON_pxalarms(&status);
        EXPECT_EQ(status, -805);
        EXPECT_EQ(refs(c.name), 1u) << "still registered while in use";
        status = 0;
        StartIterationOfScannedIOTSrc__DRAVICON_pxalarms(&status);  // tick 0, if not aborted
        EXPECT_EQ(user->waitUntilTick(current.record, scanned ? 0 : 1, 0), c.waitResult);
        // Releasing the structure's reference is what finally empties the name.
        user->release(current.record);
        EXPECT_EQ(refs(c.name), 0u);
    }
}

TEST(TimingSourceRegistry, EachCleanupReleasesOneReferenceOfWhateverHoldsTheName)
{
    // Nonzero fields show that neither creation overwrites the record.
    TSrcRef ref{0xdeadbeef, 0xabcd, 77};
    testsupport::HostError error;
    TSrcNewTickTimerPX__DRAVICON_pxalarms(const_cast<char*>("E"), &ref, 1, error.get());
    TSrcNewTSCPX__DRAVICON_pxalarms(const_cast<char*>("E"), &ref, 1, error.get());
    EXPECT_EQ(ref.abortUsers, 77) << "creation leaves the reference record alone";
    EXPECT_EQ(refs("E"), 2u);
    // The program deletes its sources itself and makes a new one by that name.
    EXPECT_EQ(deleteSource("E"), 0);
    EXPECT_EQ(deleteSource("E"), 0);
    // The name was free, so this is a new source. The first cleanup drops its only reference, and
    // the second finds no name and changes nothing.
    create("E");
    EXPECT_EQ(hostsub::runCleanupProcs(), 2);
    EXPECT_EQ(refs("E"), 0u) << "the new source lost one reference, the free name nothing";
    EXPECT_EQ(error.cluster.status, 0);
}

// A source destroyed twice or leaked shows under AddressSanitizer.
TEST(TimingSourceRegistry, ConcurrentCreationAndDeletionKeepCountsExact)
{
    const char* const names[] = {"shared0", "shared1", "shared2"};
    std::vector<std::thread> threads;
    // Six threads run 1000 rounds each, offset by t, so at every moment several threads contend on
    // each of the three names.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                const char* name = names[(i + t) % 3];
                create(name);
                PerThreadData record;
                if (TimingSource* again = g_timingSourceManager->acquireTSrc(name))
                    again->release(record);
                // Alternating abortUsers exercises both delete paths. Each delete balances this
                // thread's own create, so every count must end at zero.
                EXPECT_EQ(deleteSource(name, i % 2), 0);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const char* name : names)
        EXPECT_EQ(refs(name), 0u);
}
