// priorityMapper.h - maps timed-structure priorities (1..65535) onto the
// SCHED_FIFO priorities 30..88.
//
// PriorityMapper owns a fixed table of 59 slots, one per Linux priority,
// each holding the timed-structure priority mapped there and the threads
// registered at it.  Equal priorities share a slot, a larger priority always
// sits in a higher slot, and when two neighbours leave no room the shorter
// run of slots is moved by one, with the threads in it.  mapperMutex_ (PI)
// guards the table and every priority change the mapper makes, the calling
// thread's own included, so whenever the mutex is free every listed thread
// runs at its slot's priority.  Lock order: Mutex.h.  Priorities
// are set and read through the kernel by thread id: a listed thread may have
// ended without leaving the table (its structure never deactivated), and
// such an entry is dropped when its slot moves, never handed to the kernel.
// The process-wide instance is g_priorityMapper (processObjects.h), the last
// object created at load; setThreadPriority/releaseThreadPriority use it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <list>

#include "Mutex.h"
#include "threadSafety.h"

namespace pxalarms {

constexpr int32_t kMinMappedLinPrio = 30;
constexpr int32_t kMaxMappedLinPrio = 88;
constexpr int32_t kNumPrioSlots = kMaxMappedLinPrio - kMinMappedLinPrio + 1;  // 59
constexpr int32_t kMinTlPrio = 1;
constexpr int32_t kMaxTlPrio = 0xffff;

// A listed thread: the handle names it in the log, the kernel id is what
// the mapper moves, and what tells that the thread has ended.
struct MappedThread {
    pthread_t handle;
    pid_t tid;
};
using tLinThreadList = std::list<MappedThread>;

struct tPrioSlot {
    int32_t tlPrio = -1;     // -1: free
    tLinThreadList threads;  // registration order; a thread may repeat
};

class PriorityMapper {
public:
    PriorityMapper() = default;
    PriorityMapper(const PriorityMapper&) = delete;
    PriorityMapper& operator=(const PriorityMapper&) = delete;

    // Maps the calling thread at tlPrio and runs it under SCHED_FIFO at the
    // slot's priority.  Unless firstMapping, the thread first leaves
    // previousTlPrio.  0; -818 for tlPrio outside 1..65535 (nothing changes);
    // -832 when no slot is left or the priority could not be set, and then
    // the thread is in no slot and keeps its scheduling.  std::bad_alloc
    // when no list node can be had; the table then stays consistent.
    int32_t setThreadPriority(int32_t tlPrio, bool firstMapping, int32_t previousTlPrio)
        EXCLUDES(mapperMutex_);
    // Removes every entry of the calling thread at tlPrio; an unmapped
    // priority is ignored.  The thread's scheduling is left as it is.
    void releaseThreadPriority(int32_t tlPrio) EXCLUDES(mapperMutex_);

    // Calls visit(const tPrioSlot (&)[59]) with mapperMutex_ held, so the
    // table and the listed threads' priorities can be read consistently.
    template <class Visit>
    void inspect(Visit&& visit) EXCLUDES(mapperMutex_)
    {
        MutexLock lock(mapperMutex_);
        const tPrioSlot(&slots)[kNumPrioSlots] = prioSlots_;
        visit(slots);
    }

private:
    int32_t addThreadToMapping(int32_t tlPrio) EXCLUDES(mapperMutex_);
    int32_t removeThreadFromMapping(int32_t tlPrio, pid_t tid) REQUIRES(mapperMutex_);
    int32_t makeRoom(int32_t lowerIndex, int32_t upperIndex) REQUIRES(mapperMutex_);
    void adjustLinPriorities(tPrioSlot& slot, int32_t delta, int32_t newIndex)
        REQUIRES(mapperMutex_);

    Mutex mapperMutex_;
    tPrioSlot prioSlots_[kNumPrioSlots] GUARDED_BY(mapperMutex_);
};

// The process-wide mapper's operations.
int32_t setThreadPriority(int32_t tlPrio, bool firstMapping, int32_t previousTlPrio);
void releaseThreadPriority(int32_t tlPrio);

}  // namespace pxalarms
