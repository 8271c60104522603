// ScannedIOTSrc.cpp - the I/O scanning engine's timing source.
//
// A user-mode source with one tick per scan start and the CLOCK_REALTIME
// moment the last scan's deadline passed, against which the period wait
// checks an iteration's start and end.  At most one exists, registered under
// kScannedIOTSrcName.  The class and g_scannedIOTSrc are private to this
// file; the engine reaches them only through the four exported
// functions of pxalarms.h.  g_scannedIOTSrc is cleared whenever the source
// is aborted or destroyed, whichever call removed it.
#include "pxalarms.h"

#include <atomic>
#include <memory>
#include <string>

#include "UserModeExtTSrc.h"
#include "catchFrames.h"
#include "highResTiming.h"
#include "processObjects.h"
#include "pxAssert.h"
#include "schedExceptions.h"

using namespace pxalarms;

namespace {

class ScannedIOTSrc;

// The engine's source, or null; the registry owns the object.
ScannedIOTSrc* g_scannedIOTSrc GUARDED_BY(registryMutex) = nullptr;

class ScannedIOTSrc final : public UserModeExtTSrc {
public:
    ScannedIOTSrc() : UserModeExtTSrc(kScannedIOTSrcName) {}
    // Both run under the registry's mutex, so however the source is removed
    // (Destroy, or a delete of its name) the engine stops reaching it.
    ~ScannedIOTSrc() REQUIRES(registryMutex) override { forget(); }
    void abort() REQUIRES(registryMutex) override
    {
        UserModeExtTSrc::abort();
        forget();
    }

    bool deadlineMissed(const int64_t& startNs, const int64_t& endNs) override
    {
        // acquire: pairs with the release store in markDeadline.
        const int64_t deadlineNs = deadline.load(std::memory_order_acquire);
        return startNs < deadlineNs && deadlineNs < endNs;
    }
    void markDeadline(int64_t realtimeNs) { deadline.store(realtimeNs, std::memory_order_release); }

private:
    void forget() REQUIRES(registryMutex)
    {
        if (g_scannedIOTSrc == this)
            g_scannedIOTSrc = nullptr;
    }

    // CLOCK_REALTIME ns at which the last deadline passed, -1 before the
    // first.  Written by the engine's thread, read by structure threads.
    std::atomic<int64_t> deadline{-1};
};

int32_t createScannedIOTSrc()
{
    const std::string name(kScannedIOTSrcName);
    return g_timingSourceManager->withLock([&]() REQUIRES(registryMutex) -> int32_t {
        ScannedIOTSrc* made = nullptr;
        // Still registered: an aborted source structures hold, or a clock
        // host code named so.  Ticking either would be wrong.
        if (g_timingSourceManager->addNewTSrcLocked(name, [&] {
                auto source = std::make_unique<ScannedIOTSrc>();
                made = source.get();
                return source;
            }) == nullptr)
            return kTriggerExists;
        g_scannedIOTSrc = made;
        return 0;
    });
}

int32_t destroyScannedIOTSrc()
{
    const std::string name(kScannedIOTSrcName);
    return g_timingSourceManager->withLock([&]() REQUIRES(registryMutex) -> int32_t {
        // Null also when the name belongs to a source not made by create:
        // its references are not the engine's to drop.  Host code may have
        // deleted the creator's reference already; then only structures
        // hold the source, and their references are theirs.
        if (g_scannedIOTSrc == nullptr || !g_timingSourceManager->removeTSrcLocked(name))
            return kNoSuchTimingSource;
        // The source was aborted or destroyed; either cleared g_scannedIOTSrc.
        return 0;
    });
}

}  // namespace

extern "C" {

void CreateScannedIOTSrc__DRAVICON_pxalarms(int32_t* status)
{
    PX_ASSERT((status != NULL) && (*status == 0));
    statusFrame(status, [&] { *status = createScannedIOTSrc(); });
}

void DestroyScannedIOTSrc__DRAVICON_pxalarms(int32_t* status)
{
    PX_ASSERT((status != NULL) && (*status == 0));
    statusFrame(status, [&] { *status = destroyScannedIOTSrc(); });
}

void StartIterationOfScannedIOTSrc__DRAVICON_pxalarms(int32_t* status)
{
    PX_ASSERT((status != NULL) && (*status == 0));
    statusFrame(status, [&] {
        *status = g_timingSourceManager->withLock([]() REQUIRES(registryMutex) {
            return g_scannedIOTSrc != nullptr ? g_scannedIOTSrc->advance(1) : 0;
        });
    });
}

void SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms(int32_t* status)
{
    PX_ASSERT((status != NULL) && (*status == 0));
    // The moment of the call is the deadline, not the moment the lock came.
    const int64_t nowRealtimeNs = nowNs(CLOCK_REALTIME);
    statusFrame(status, [&] {
        g_timingSourceManager->withLock([&]() REQUIRES(registryMutex) {
            if (g_scannedIOTSrc != nullptr)
                g_scannedIOTSrc->markDeadline(nowRealtimeNs);
        });
    });
}

}  // extern "C"
