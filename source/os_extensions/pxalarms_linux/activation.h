// activation.h - a timed structure's run on its host thread.
//
// Activation binds the calling thread to the structure: it places and
// prioritises the thread, chooses and attaches the timing sources, waits for
// the structure's start group, and last of all makes the calling thread the
// record's activeOwner.  From then on only that thread waits on the record
// (PeriodWait.h) and only that thread deactivates it, giving back the
// priority mapping and the sources.  Any thread may abort it.
//
// An abort stores the aborted state and wakes the record's sources while it
// holds the alarm table's mutex, so the sources, the owner and the name are
// published and cleared under that mutex.  Ending a run stores the idle
// state under it too, on purpose over an abort meant for the run that ends;
// the period wait's own state changes are compare-and-swaps that never
// overwrite an abort (PerThreadData.h).
#pragma once

#include "Mutex.h"
#include "PerThreadData.h"
#include "pxalarms.h"

namespace pxalarms {

// Throw CTimedStructureException (-804 for a record active on another
// thread, -805 for an unknown source, -821 for a group start that timed
// out), TicketOutOfRange for an unsold ticket, or bad_alloc; a failed
// activation leaves the thread unlisted and at ordinary scheduling.
void activateStructure(short ticket, TimeParamRec& data, TSrcType loopCode, TSrcType frameCode,
                       StructType structType);
void deactivateStructure(short ticket);
void abortStructure(short ticket);
// The abort itself, for a caller that holds the alarm table's mutex.
void abortRecord(PerThreadData& record) REQUIRES(alarmTableMutex);

}  // namespace pxalarms
