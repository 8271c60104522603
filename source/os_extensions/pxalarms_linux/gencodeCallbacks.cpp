// gencodeCallbacks.cpp - exported functions called by generated code: the
// alarm table's entry points, activation, the period wait, deactivation,
// abort by ticket, and the named clock sources.  Each checks the host's
// arguments, makes one call (activation.h, PeriodWait.h, the registries)
// inside one catch frame, and writes the outcome into the host's record.
#include "gencodeCallbacks.h"

#include <memory>
#include <string>

#include "ClockTimingSources.h"
#include "PeriodWait.h"
#include "activation.h"
#include "catchFrames.h"
#include "processObjects.h"
#include "pxAssert.h"
#include "schedExceptions.h"

using namespace pxalarms;

// The factory lambda holds the clock and key by reference, so they are valid only for the duration
// of this call; any failure, bad_alloc from the string included, reaches the caller's catch frame.
void pxalarms::acquireOrCreateClockSource(const char* name, Clock clock)
{
    const std::string key(name);
    g_timingSourceManager->acquireOrAddTSrc(
        key, [&] { return std::make_unique<ClockTimingSource>(clock, key); });
}

extern "C" {

// An error already in the record passes through and no ticket is bought. The ticket is written to
// ref even when negative, so a full table leaves the host a negative ticket along with kTableFull
// naming the structure.
void AlarmNew__DRAVICON_pxalarms(const char* name, int32_t, AlarmRef* ref, ErrorCluster* error)
{
    PX_ASSERT(error != NULL);
    if (error->status)
        return;
    PX_ASSERT(ref != NULL);
    errorClusterFrame(error, [&] {
        const short ticket = g_alarmTable->buyTicketNoThrow();
        ref->ticket = ticket;
        if (ticket < 0)
            throw CTimedStructureException(kTableFull, name);
    });
}

// Unlike AlarmNew, an error already in the record does not skip the call; a ticket the table does
// not hold becomes kNoSuchStructure named "unknown".
void AlarmDeleteRef__DRAVICON_pxalarms(AlarmRef* ref, ErrorCluster* error)
{
    PX_ASSERT(ref != NULL);
    errorClusterFrame(
        error,
        [&] {
            if (!g_alarmTable->returnTicket(ticketOf(ref)))
                throw CTimedStructureException(kNoSuchStructure, "unknown");
        },
        "error != __null");
}

// Failures land in data->error, and a TicketOutOfRange from activation becomes kNoSuchStructure
// naming data->name, which is why the assertion also requires the name.
void AlarmActivate80__DRAVICON_pxalarms(AlarmRef* ref, TimeParamRec* data, TSrcType tsrcType,
                                        TSrcType frameTSrcType, StructType structType, int32_t)
{
    PX_ASSERT(data != NULL && data->name != NULL && ref != NULL);
    ticketErrorClusterFrame(
        &data->error, [&] { return CTimedStructureException(kNoSuchStructure, data->name); },
        [&] { activateStructure(ticketOf(ref), *data, tsrcType, frameTSrcType, structType); });
}

int32_t Wait80__DRAVICON_pxalarms(TimeParamRec* data, FrameType frameType)
{
    PX_ASSERT(data != NULL);
    // With an error already in the record the structure does not wait: wakeReason records that,
    // and the result is 0.
    if (data->error.status) {
        data->wakeReason = kNotWaited;
        return 0;
    }
    // Stays 0 when periodWait throws, since the frame then only fills in the error.
    int32_t result = 0;
    errorClusterFrame(&data->error, [&] {
        const WaitOutcome outcome = periodWait(*data, frameType);
        result = outcome.result;
        if (outcome.report != WaitOutcome::Report::kNone)
            writeReport(outcome, *data);
    });
    return result;
}

// ticketFromWord turns the host's 32-bit word into the table's short ticket.
void DeactivateAlarm__DRAVICON_pxalarms(uint32_t ticket, ErrorCluster* error)
{
    ticketErrorClusterFrame(
        error, [] { return CTimedStructureException(kNoSuchStructure, "unknown"); },
        [&] { deactivateStructure(ticketFromWord(ticket)); });
}

// statusFrame writes *statusPtr only on failure, so a successful abort leaves the caller's value
// as it was.
void AbortAlarm__DRAVICON_pxalarms(uint32_t ticket, int32_t* statusPtr)
{
    PX_ASSERT(statusPtr != NULL);
    statusFrame(statusPtr, [&] { abortStructure(ticketFromWord(ticket)); });
}

// The TSrcRef is unused: the source is found or created by name alone, counting milliseconds here
// and microseconds in TSrcNewTSC.
void TSrcNewTickTimer__DRAVICON_pxalarms(const char* name, TSrcRef*, ErrorCluster* error)
{
    PX_ASSERT(name != NULL);
    errorClusterFrame(error, [&] { acquireOrCreateClockSource(name, Clock::kMilliseconds); });
}

void TSrcNewTSC__DRAVICON_pxalarms(const char* name, TSrcRef*, ErrorCluster* error)
{
    PX_ASSERT(name != NULL);
    errorClusterFrame(error, [&] { acquireOrCreateClockSource(name, Clock::kMicroseconds); });
}

void TSrcDeleteName__DRAVICON_pxalarms(const char* name, TSrcRef* ref, ErrorCluster* error)
{
    PX_ASSERT(ref != NULL);
    PX_ASSERT(name != NULL);
    // A null record (the host cleanup's call) reports nothing.
    errorClusterFrame(
        error,
        [&] {
            const std::string key(name);
            // With abortUsers set the source is removed outright, otherwise this caller's hold is
            // released; either returns false for an unknown name, reported as kNoSuchTimingSource.
            const bool found = ref->abortUsers != 0 ? g_timingSourceManager->removeTSrc(key)
                                                    : g_timingSourceManager->releaseTSrc(key);
            if (!found)
                throw CTimingSourceException(kNoSuchTimingSource, name);
        },
        nullptr);
}

// Kept for the host's calls; they have nothing to do.
void SetInstanceMutex__DRAVICON_pxalarms(void) {}
void WaitForInstanceMutex__DRAVICON_pxalarms(void) {}
void GetAlarmName__DRAVICON_pxalarms(void) {}
void GetLoggedData__DRAVICON_pxalarms(void) {}

}  // extern "C"
