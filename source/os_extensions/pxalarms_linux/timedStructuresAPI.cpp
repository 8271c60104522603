// timedStructuresAPI.cpp - exported functions called by diagram nodes:
// timedStructuresAPI.cpp - exported functions called by diagram nodes:
// abort by name, the timing-source creation functions that register a host
// cleanup, the software triggers, and the synchronization-group functions
// (thin wrappers around the process-wide AlarmStartGroupManager, which takes
// its own lock).
#include <sys/resource.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "ClockTimingSources.h"
#include "UserModeExtTSrc.h"
#include "activation.h"
#include "catchFrames.h"
#include "convertLStr.h"
#include "gencodeCallbacks.h"
#include "processObjects.h"
#include "pxAssert.h"

using namespace pxalarms;

namespace {

constexpr int32_t kCleanupMode = 2;

// The host calls this once with the pointer given at registration: it drops
// the reference that registration stood for, reporting nothing.
int32_t releaseOnCleanup(std::string* name)
{
    TSrcRef ref{0, 0, 0};
    TSrcDeleteName__DRAVICON_pxalarms(name->c_str(), &ref, nullptr);
    delete name;
    return 0;
}

int32_t releaseOnCleanupTrampoline(void* context)
{
    return releaseOnCleanup(static_cast<std::string*>(context));
}

// The copy belongs to the host from here on: it hands it back to
// releaseOnCleanup, which frees it.  Hosts disagree on which result means
// "registered", so the result never decides a free: a refusal costs one
// small string, a free the host still holds would be a use after free.
void registerCleanup(const char* name)
{
    auto copy = std::make_unique<std::string>(name);
    static_cast<void>(RTSetCleanupProc(&releaseOnCleanupTrampoline, copy.get(), kCleanupMode));
    copy.release();
}

void createWithCleanup(const char* name, Clock clock, int32_t cleanupFlag, ErrorCluster* error)
{
    PX_ASSERT(error != NULL);
    PX_ASSERT(name != NULL);
    errorClusterFrame(error, [&] {
        acquireOrCreateClockSource(name, clock);
        PX_ASSERT(cleanupFlag == 1);
        registerCleanup(name);
    });
}

// A null argument where a record can carry the report is code 42, not a
// crash of the host.
void requireArgument(const void* argument, const char* argumentName)
{
    if (argument == nullptr)
        throw std::invalid_argument(argumentName);
}

}  // namespace

extern "C" {

void TSrcNewTickTimerPX__DRAVICON_pxalarms(char* name, TSrcRef*, int32_t cleanupFlag,
                                           ErrorCluster* error)
{
    createWithCleanup(name, Clock::kMilliseconds, cleanupFlag, error);
}

void TSrcNewTSCPX__DRAVICON_pxalarms(char* name, TSrcRef*, int32_t cleanupFlag,
                                     ErrorCluster* error)
{
    createWithCleanup(name, Clock::kMicroseconds, cleanupFlag, error);
}

void AlarmAbort__DRAVICON_pxalarms(const char* name, int32_t niceValue, ErrorCluster* error)
{
    errorClusterFrame(error, [&] {
        requireArgument(name, "name");
        // Found and aborted in one step: the structure cannot end in between
        // and leave its seat to another under a new name.
        const bool found = g_alarmTable->withActiveByName(
            name, [&](PerThreadData& record) REQUIRES(alarmTableMutex) {
                setpriority(PRIO_PROCESS, static_cast<id_t>(record.threadId), niceValue);
                abortRecord(record);
            });
        if (!found)
            throw CTimedStructureException(kNoSuchStructure, name);
    });
}

void CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(uint8_t index, int32_t* status)
{
    PX_ASSERT(status != NULL && *status == 0);
    statusFrame(status, [&] {
        const std::string name = softwareTriggerName(index);
        *status = createSoftwareTrigger(index, name);
        if (*status != 0)
            return;
        try {
            registerCleanup(name.c_str());
        } catch (const std::bad_alloc&) {
            // A trigger without its cleanup would outlive its program, and
            // a retry would find the index taken.
            g_timingSourceManager->releaseTSrc(name);
            throw;
        }
    });
}

void FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(uint8_t index, int32_t count,
                                                        int32_t* status)
{
    PX_ASSERT(status != NULL);
    statusFrame(status, [&] { *status = fireSoftwareTrigger(index, count); });
}

void AlarmAddToGroup__DRAVICON_pxalarms(const char* alarmName, LStr** groupName,
                                        int32_t timeoutMs, PXBoolean* allowMove,
                                        ErrorCluster* error)
{
    errorClusterFrame(error, [&] {
        requireArgument(alarmName, "alarmName");
        requireArgument(allowMove, "allowMove");
        g_startGroupManager->addAlarm(LStrToString(groupName), alarmName, timeoutMs,
                                      *allowMove != 0);
    });
}

void GetGroupMember__DRAVICON_pxalarms(LStr** groupName, int32_t* alarmIndex,
                                       LStr*** alarmNameOut, ErrorCluster* errorOut)
{
    errorClusterFrame(
        errorOut,
        [&] {
            requireArgument(alarmIndex, "alarmIndex");
            requireArgument(alarmNameOut, "alarmNameOut");
            const std::string group = LStrToString(groupName);
            if (*alarmIndex < 0)
                throw CSyncGroupException(kNoSuchStructure, group);
            std::string member;
            if (!g_startGroupManager->getAlarmAt(group, static_cast<size_t>(*alarmIndex),
                                                 &member)) {
                *alarmIndex = -1;  // the walk through the group is over
                return;
            }
            // A caller walking the group must not take the previous name
            // for this index.
            if (StringToLStr(alarmNameOut, member) == nullptr)
                throw std::bad_alloc();
        },
        "errorOut");
}

void ResetGroup__DRAVICON_pxalarms(LStr** groupName, ErrorCluster* errorOut)
{
    errorClusterFrame(
        errorOut, [&] { g_startGroupManager->resetGroup(LStrToString(groupName)); }, "errorOut");
}

void AbortGroup__DRAVICON_pxalarms(LStr** groupName, PXBoolean*, ErrorCluster* errorOut)
{
    PX_ASSERT(errorOut);
    errorClusterFrame(errorOut, [&] {
        const std::string group = LStrToString(groupName);
        // Members waiting without limit for a peer that will not come would
        // otherwise hang until the library is unloaded.
        g_startGroupManager->abortGroup(group);
        throw CSyncGroupException(kGroupAborted, group);
    });
}

}  // extern "C"
