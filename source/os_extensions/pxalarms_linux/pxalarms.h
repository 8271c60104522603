/*
 * pxalarms.h - the exported C interface of libpxalarms.so.6.
 *
 * Declares the host records that cross the call boundary (ErrorCluster,
 * LStr, AlarmRef, TSrcRef, TimeParamRec), the host runtime functions the
 * library imports, and every function the library exports.  The byte layout
 * of the records is fixed by the host; the static_asserts below pin it for
 * the 32-bit ARM product build.  On the LP64 development build pointers are
 * 8 bytes: ErrorCluster.source sits at offset 8 and the record is 16 bytes
 * long, and every TimeParamRec field from `name` on moves down accordingly.
 */
#ifndef PXALARMS_H
#define PXALARMS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PXALARMS_EXPORT __attribute__((visibility("default")))

typedef uint8_t PXBoolean;

/* Host string: a count followed by that many bytes, no terminator. */
typedef struct {
    int32_t cnt;
    uint8_t str[1];
} LStr;

/* Host error record. */
typedef struct {
    PXBoolean status; /* nonzero: the record reports an error */
    int32_t code;     /* status code; negative is an error */
    LStr** source;    /* text of the report, resized by the library */
} ErrorCluster;

/* The host's reference to a timed structure; the library owns word 2. */
typedef struct {
    uint32_t hostWord0;
    uint32_t hostWord1;
    int32_t ticket; /* low 16 bits: the signed ticket */
} AlarmRef;

/* The host's timing-source reference; only abortUsers is read. */
typedef struct {
    uint32_t hostWord0;
    uint16_t hostWord1;
    int32_t abortUsers; /* delete: nonzero aborts structures still using it */
} TSrcRef;

/* A timed structure's timing parameters (in), results (out) and both
 * (in/out: the library writes a saved value back where the host left the
 * field "unchanged").  Ticks are those of the named timing source; times
 * marked Ns are CLOCK_REALTIME nanoseconds since 1970.  One record per
 * structure, owned by the host, passed to activation and every period wait. */
typedef struct {
    int64_t frameExpectedEnd;   /* out */
    int64_t frameActualEnd;     /* out */
    PXBoolean frameFinishedLate; /* out */
    uint8_t reserved0[7];
    int64_t expectedEnd;        /* out */
    int64_t actualEnd;          /* out */
    PXBoolean finishedLate;     /* out */
    uint8_t reserved1[7];
    int64_t expectedStart;      /* in/out: the schedule, kept from call to call */
    int64_t actualStart;        /* out */
    int64_t frameExpectedStart; /* in/out */
    int64_t frameActualStart;   /* out */
    LStr** timingSourceName;    /* in: the named source of TSrcType 0 */
    LStr** name;                /* in: the structure's name, never null */
    int64_t period;             /* in/out: -1 unchanged */
    int64_t deadline;           /* in/out: -1 none */
    int64_t offset;             /* in/out: -1 unchanged */
    int64_t frameOffset;        /* in: -1 starts the next frame at once */
    int32_t priority;           /* in/out: 1..65535, -1 unchanged */
    int32_t timeout;            /* in/out: ms; 0 unchanged, negative none */
    uint32_t mode;              /* in/out: late-iteration mode 1..4, 0 unchanged */
    int32_t wakeReason;         /* in/out: 0 reached, 1 aborted, 3 source failed,
                                   4 not waited (error set), 5 timed out */
    ErrorCluster error;         /* in/out */
    uint8_t reserved2[12];
    int64_t entryTime;          /* out: Ns when the last period wait began */
    int64_t wakeTime;           /* out: Ns when the last wait returned */
    int64_t frameDuration;      /* out */
    int64_t iterationDuration;  /* out */
    int32_t processor;          /* in/out: -2 automatic, >= 0 index, -1 unchanged */
} TimeParamRec;

/* Timing-source codes of activation, first (loop) and second (frame). */
typedef int32_t TSrcType;
/* The kind of timed structure; the period wait tells 0, 1 and others apart. */
typedef int32_t StructType;
/* 1 ends a loop iteration, 8 ends the structure, others end a frame. */
typedef int32_t FrameType;

typedef void** UHandle;

/* Host runtime functions, resolved from the host process at load. */
int32_t NumericArrayResize(int32_t typeCode, int32_t numDims, UHandle* handle, size_t numElems);
UHandle DSNewHandle(size_t size);
int32_t DSSetHandleSize(UHandle handle, size_t size);
int32_t RTSetCleanupProc(int32_t (*proc)(void*), void* context, int32_t mode);

/* Alarm table. */
PXALARMS_EXPORT void AlarmNew__DRAVICON_pxalarms(const char* name, int32_t unused, AlarmRef* ref,
                                                 ErrorCluster* error);
PXALARMS_EXPORT void AlarmDeleteRef__DRAVICON_pxalarms(AlarmRef* ref, ErrorCluster* error);

/* Timed structures, on the structure's own thread: activation, the period
 * wait and deactivation.  The abort functions run on any thread. */
PXALARMS_EXPORT void AlarmActivate80__DRAVICON_pxalarms(AlarmRef* ref, TimeParamRec* data,
                                                        TSrcType tsrcType,
                                                        TSrcType frameTSrcType,
                                                        StructType structType, int32_t unused);
PXALARMS_EXPORT int32_t Wait80__DRAVICON_pxalarms(TimeParamRec* data, FrameType frameType);
PXALARMS_EXPORT void DeactivateAlarm__DRAVICON_pxalarms(uint32_t ticket, ErrorCluster* error);
PXALARMS_EXPORT void AbortAlarm__DRAVICON_pxalarms(uint32_t ticket, int32_t* statusPtr);
PXALARMS_EXPORT void AlarmAbort__DRAVICON_pxalarms(const char* name, int32_t niceValue,
                                                   ErrorCluster* error);
/* Accepted for the host's sake; they do nothing. */
PXALARMS_EXPORT void SetInstanceMutex__DRAVICON_pxalarms(void);
PXALARMS_EXPORT void WaitForInstanceMutex__DRAVICON_pxalarms(void);
PXALARMS_EXPORT void GetAlarmName__DRAVICON_pxalarms(void);
PXALARMS_EXPORT void GetLoggedData__DRAVICON_pxalarms(void);

/* Named clock timing sources. */
PXALARMS_EXPORT void TSrcNewTickTimer__DRAVICON_pxalarms(const char* name, TSrcRef* ref,
                                                         ErrorCluster* error);
PXALARMS_EXPORT void TSrcNewTSC__DRAVICON_pxalarms(const char* name, TSrcRef* ref,
                                                   ErrorCluster* error);
PXALARMS_EXPORT void TSrcNewTickTimerPX__DRAVICON_pxalarms(char* name, TSrcRef* ref,
                                                           int32_t cleanupFlag,
                                                           ErrorCluster* error);
PXALARMS_EXPORT void TSrcNewTSCPX__DRAVICON_pxalarms(char* name, TSrcRef* ref, int32_t cleanupFlag,
                                                     ErrorCluster* error);
PXALARMS_EXPORT void TSrcDeleteName__DRAVICON_pxalarms(const char* name, TSrcRef* ref,
                                                       ErrorCluster* error);

/* Software triggers 0..127, fired by host code. */
PXALARMS_EXPORT void CreateSoftwareTriggerTimingSource__DRAVICON_pxalarms(uint8_t index,
                                                                          int32_t* status);
PXALARMS_EXPORT void FireSoftwareTriggerTimingSource__DRAVICON_pxalarms(uint8_t index,
                                                                        int32_t count,
                                                                        int32_t* status);

/* The I/O scanning engine's source, "Synchronize to Tidewell": one tick per
 * scan start, and the moment each scan's deadline passed. */
PXALARMS_EXPORT void CreateScannedIOTSrc__DRAVICON_pxalarms(int32_t* status);
PXALARMS_EXPORT void DestroyScannedIOTSrc__DRAVICON_pxalarms(int32_t* status);
PXALARMS_EXPORT void StartIterationOfScannedIOTSrc__DRAVICON_pxalarms(int32_t* status);
PXALARMS_EXPORT void SetDeadlineForScannedIOTSrc__DRAVICON_pxalarms(int32_t* status);

/* High-resolution waits on CLOCK_MONOTONIC. */
PXALARMS_EXPORT int32_t SupportsTSC__DRAVICON_pxalarms(void);
PXALARMS_EXPORT int64_t iTSC_WaitUntilNextMultipleMicroSeconds_C(uint32_t intervalUs);
PXALARMS_EXPORT int64_t iTSC_WaitUntilNextMultipleClocks_C(uint32_t intervalNs);
PXALARMS_EXPORT int64_t iTSC_WaitMicroSeconds_C(uint32_t durationUs);
PXALARMS_EXPORT int64_t iTSC_WaitClocks_C(uint32_t durationNs);

/* Synchronization groups: structures that start together.  Group names
 * are host strings (a null handle is the empty name). */
PXALARMS_EXPORT void AlarmAddToGroup__DRAVICON_pxalarms(const char* alarmName, LStr** groupName,
                                                        int32_t timeoutMs, PXBoolean* allowMove,
                                                        ErrorCluster* error);
PXALARMS_EXPORT void GetGroupMember__DRAVICON_pxalarms(LStr** groupName, int32_t* alarmIndex,
                                                       LStr*** alarmNameOut,
                                                       ErrorCluster* errorOut);
PXALARMS_EXPORT void ResetGroup__DRAVICON_pxalarms(LStr** groupName, ErrorCluster* errorOut);
PXALARMS_EXPORT void AbortGroup__DRAVICON_pxalarms(LStr** groupName, PXBoolean* unused,
                                                   ErrorCluster* errorOut);

/* CPU pools: pool 0x12345402 is the system set, 0x12345403 the timed-loop
 * set; bit k of mask allows processor k. */
PXALARMS_EXPORT void SetPoolAffinityMask__DRAVICON_pxalarms(uint32_t pool, uint32_t mask);

/* Tracing: 0 or -1 switch off, 2 switches on. */
PXALARMS_EXPORT void SetLogMode__DRAVICON_pxalarms(int32_t mode);

#ifdef __cplusplus
}

/* The numbers of the interface, named once for the library, its tests and
 * its tools.  Plain enumerations, not enum class: each travels in an int32
 * field of a host record and is compared with it. */
namespace pxalarms {

/* Status codes written into ErrorCluster.code or an int32 status. */
enum StatusCode : int32_t {
    kTableFull = -800,
    kNoSuchStructure = -804,
    kNoSuchTimingSource = -805,
    kNoSuchGroup = -806,
    kTriggerExists = -809,
    kGroupAborted = -810,
    kInOtherGroup = -812,
    kGroupStarting = -814,
    kStructureAborted = -816,
    kTimingSourceFailed = -817,
    kBadPriority = -818,
    kParameterNotSet = -820,
    kGroupStartTimedOut = -821,
    kProcessorFailed = -825,
    kBadTriggerIndex = -830,
    kBadTriggerCount = -831,
    kPriorityFailed = -832,
    kOutOfMemory = 2,
    kOtherFailure = 42,
};

/* TSrcType of activation: the loop's source, then the frame's. */
enum TimingSourceCode : TSrcType {
    kAbsoluteMsClock = -2,   /* ms since 1904, process-wide */
    kAbsoluteUsClock = -1,   /* us since 1904, process-wide */
    kNamedSource = 0,        /* TimeParamRec.timingSourceName */
    kResettableMsClock = 1,  /* ms from the structure's start */
    kResettableUsClock = 2,  /* us from the structure's start */
    kSameAsLoopSource = 3,   /* frames only */
    kNoFrameSource = 4,      /* frames only */
};

/* FrameType of the period wait; any other value ends a frame. */
enum FrameTypeCode : FrameType {
    kIterationEnd = 1,
    kStructureEnd = 8,
};

/* TimeParamRec.wakeReason. */
enum WakeReason : int32_t {
    kTickReached = 0,
    kStructureWasAborted = 1,
    kSourceFailed = 3,
    kNotWaited = 4,  /* the error was set; no wait was made */
    kTimedOut = 5,
};

/* TimeParamRec.processor beside the processor numbers 0..n-1. */
enum ProcessorCode : int32_t {
    kProcessorAutomatic = -2,
    kProcessorUnset = -1,
};

/* Pools of SetPoolAffinityMask. */
enum CpuPoolCode : uint32_t {
    kSystemPool = 0x12345402,
    kTimedLoopPool = 0x12345403,
};

/* Modes of SetLogMode: -1 and 0 both switch tracing off. */
enum LogMode : int32_t {
    kLogOffAlias = -1,
    kLogOff = 0,
    kLogTrace = 2,
};

/* TimeParamRec.mode: what a loop due or late does about missed periods. */
enum LateMode : uint32_t {
    kRunMissedPeriods = 1,     /* each, back to back, on the old schedule */
    kSkipMissedPeriods = 2,    /* to the next point of the offset's grid */
    kRunMissedOnNewPhase = 3,  /* each, back to back, on the present phase */
    kNewPhaseNow = 4,          /* none: a new phase starts now */
};

/* Timing-source names a host gives, and how many of each kind exist. */
constexpr char kScannedIOTSrcName[] = "Synchronize to Tidewell";
constexpr char kSoftwareTriggerPrefix[] = "___SwTrigTSrc_"; /* then the index */
constexpr int kSoftwareTriggerCount = 128;                  /* indexes 0..127 */
constexpr int kTimedStructureCapacity = 128;                /* tickets at once */

/* 1904-01-01 00:00:00 UTC, where the absolute clocks count from, in
 * seconds and nanoseconds of CLOCK_REALTIME. */
constexpr int64_t kEpoch1904Seconds = -2082844800LL;
constexpr int64_t kEpoch1904Ns = kEpoch1904Seconds * 1000000000LL;

}  // namespace pxalarms
#endif

#if defined(__cplusplus)
#define PXALARMS_STATIC_ASSERT static_assert
#else
#define PXALARMS_STATIC_ASSERT _Static_assert
#endif

PXALARMS_STATIC_ASSERT(offsetof(ErrorCluster, status) == 0, "ErrorCluster.status");
PXALARMS_STATIC_ASSERT(offsetof(ErrorCluster, code) == 4, "ErrorCluster.code");
PXALARMS_STATIC_ASSERT(offsetof(ErrorCluster, source) == 8, "ErrorCluster.source");
PXALARMS_STATIC_ASSERT(offsetof(LStr, str) == 4, "LStr.str");
PXALARMS_STATIC_ASSERT(offsetof(AlarmRef, ticket) == 8, "AlarmRef.ticket");
PXALARMS_STATIC_ASSERT(sizeof(AlarmRef) == 12, "AlarmRef size");
PXALARMS_STATIC_ASSERT(sizeof(ErrorCluster) == 8 + sizeof(void*), "ErrorCluster size");
PXALARMS_STATIC_ASSERT(offsetof(TSrcRef, hostWord1) == 4, "TSrcRef.hostWord1");
PXALARMS_STATIC_ASSERT(offsetof(TSrcRef, abortUsers) == 8, "TSrcRef.abortUsers");
PXALARMS_STATIC_ASSERT(sizeof(TSrcRef) == 12, "TSrcRef size");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, frameFinishedLate) == 16, "frameFinishedLate");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, finishedLate) == 40, "finishedLate");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, expectedStart) == 48, "expectedStart");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, frameActualStart) == 72, "frameActualStart");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, timingSourceName) == 80, "timingSourceName");
#if defined(__arm__)
PXALARMS_STATIC_ASSERT(sizeof(void*) == 4 && sizeof(ErrorCluster) == 12, "32-bit ARM layout");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, name) == 84, "name");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, period) == 88, "period");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, deadline) == 96, "deadline");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, offset) == 104, "offset");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, frameOffset) == 112, "frameOffset");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, priority) == 120, "priority");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, timeout) == 124, "timeout");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, mode) == 128, "mode");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, wakeReason) == 132, "wakeReason");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, error) == 136, "error");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, entryTime) == 160, "entryTime");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, wakeTime) == 168, "wakeTime");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, frameDuration) == 176, "frameDuration");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, iterationDuration) == 184, "iterationDuration");
PXALARMS_STATIC_ASSERT(offsetof(TimeParamRec, processor) == 192, "processor");
#endif

#endif /* PXALARMS_H */
