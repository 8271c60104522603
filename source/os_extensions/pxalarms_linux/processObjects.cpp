// processObjects.cpp - creation and destruction of the process-wide objects.
#include "processObjects.h"

#include <cstdio>
#include <stdexcept>

#include "catchFrames.h"

namespace pxalarms {

ProcessWide<CpuPool> g_cpuPool;
ProcessWide<TraceMarker> g_traceMarker;
ProcessWide<AlarmTable> g_alarmTable;
ProcessWide<TimingSourceManager> g_timingSourceManager;
ProcessWide<AlarmStartGroupManager> g_startGroupManager;
ProcessWide<CurrentStructureKey> currentStructureKey;
ProcessWide<AbsoluteTimingSource> absoluteMsSource;
ProcessWide<AbsoluteTimingSource> absoluteUsSource;
ProcessWide<PriorityMapper> g_priorityMapper;

namespace {

// How the last load ended: 0 loaded, kOutOfMemory or kOtherFailure.
// Written only while the library loads or unloads, before and after any
// exported function can run.
int32_t g_loadFailure = 0;

void createProcessObjects()
{
    // Opens the control groups and says so once when they are unusable.
    g_cpuPool.create();
    g_traceMarker.create();
    g_alarmTable.create(kTimedStructureCapacity);
    g_timingSourceManager.create();
    g_startGroupManager.create();
    currentStructureKey.create();
    // The first clock source reads the wake-up system call number.
    absoluteMsSource.create(Clock::kMilliseconds);
    absoluteUsSource.create(Clock::kMicroseconds);
    g_priorityMapper.create();
}

void destroyProcessObjects()
{
    // Thread priorities stay as they are.
    g_priorityMapper.destroy();
    absoluteUsSource.destroy();
    absoluteMsSource.destroy();
    // A later load reads the wake-up system call number afresh.
    forgetWakeUpSyscallNumber();
    currentStructureKey.destroy();
    // Members still waiting to start are released with a failure.
    g_startGroupManager.destroy();
    g_timingSourceManager.destroy();
    g_alarmTable.destroy();
    g_traceMarker.destroy();
    g_cpuPool.destroy();
}

}  // namespace

void loadProcessObjects()
{
    try {
        createProcessObjects();
        g_loadFailure = 0;
        return;
    } catch (const std::bad_alloc&) {
        g_loadFailure = kOutOfMemory;
    } catch (...) {
        g_loadFailure = kOtherFailure;
    }
    // Nothing runs on the objects built so far; without the rest they are
    // of no use, and every exported function now reports the failure.
    destroyProcessObjects();
    std::fprintf(stderr, "pxalarms: the library could not be loaded (%d); every call will fail\n",
                 static_cast<int>(g_loadFailure));
    std::fflush(stderr);
}

void unloadProcessObjects()
{
    destroyProcessObjects();
    g_loadFailure = 0;
}

bool processObjectsLoaded()
{
    return g_loadFailure == 0;
}

void requireProcessObjects()
{
    if (g_loadFailure == kOutOfMemory)
        throw std::bad_alloc();
    if (g_loadFailure != 0)
        throw std::runtime_error("pxalarms did not load");
}

namespace {
// Priority 101 runs before any default-priority constructor of the host
// process that could call into the library.
__attribute__((constructor(101))) void onLibraryLoad()
{
    loadProcessObjects();
}
__attribute__((destructor(101))) void onLibraryUnload()
{
    unloadProcessObjects();
}
}  // namespace

}  // namespace pxalarms
