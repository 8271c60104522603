// processObjects.h - the library's process-wide objects and their one owner.
//
// Each object lives in a ProcessWide<T> slot with constant initialisation, so
// no static-initialiser order decides anything.  loadProcessObjects() builds
// them in dependency order when the library is loaded and
// unloadProcessObjects() destroys them in reverse order at unload:
//   CPU pool, trace marker, alarm table, timing-source registry,
//   start-group manager, current-structure key, the two absolute clocks, priority mapper.
// Later subsystems add their objects to the same list.  The software-trigger
// table and the scanned-I/O source pointer need no slot: they are constant
// initialised pointers guarded by the registry's mutex, and they empty as the
// registry destroys its sources.
#pragma once

#include <new>
#include <utility>

#include "AlarmStartGroupManager.h"
#include "ClockTimingSources.h"
#include "PerThreadData.h"
#include "TicketList.h"
#include "TimingSourceManager.h"
#include "cpuPoolAPI.h"
#include "priorityMapper.h"
#include "pxAssert.h"
#include "traceToolAPI.h"

namespace pxalarms {

template <class T>
class ProcessWide {
public:
    constexpr ProcessWide() = default;
    ProcessWide(const ProcessWide&) = delete;
    ProcessWide& operator=(const ProcessWide&) = delete;

    template <class... Args>
    void create(Args&&... args)
    {
        PX_ASSERT(!alive_);
        new (&storage_) T(std::forward<Args>(args)...);
        alive_ = true;
    }
    void destroy()
    {
        if (alive_) {
            get().~T();
            alive_ = false;
        }
    }
    T& get() { return *std::launder(reinterpret_cast<T*>(&storage_)); }
    T& operator*() { return get(); }
    T* operator->() { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)]{};
    bool alive_ = false;
};

using AlarmTable = TicketList<short, PerThreadData>;

extern ProcessWide<CpuPool> g_cpuPool;
extern ProcessWide<TraceMarker> g_traceMarker;
extern ProcessWide<AlarmTable> g_alarmTable;
extern ProcessWide<TimingSourceManager> g_timingSourceManager;
extern ProcessWide<AlarmStartGroupManager> g_startGroupManager;
extern ProcessWide<CurrentStructureKey> currentStructureKey;
extern ProcessWide<AbsoluteTimingSource> absoluteMsSource;
extern ProcessWide<AbsoluteTimingSource> absoluteUsSource;
extern ProcessWide<PriorityMapper> g_priorityMapper;

// Builds every object, or none: a failed load (exhausted memory, no
// thread-specific key) destroys what it built, says so once on standard
// error, and leaves the library answering every call with the failure.
void loadProcessObjects();
void unloadProcessObjects();
// False after a failed load; for the functions that report nothing.
bool processObjectsLoaded();

}  // namespace pxalarms
