// Mutex.h - the priority-inheritance mutex every registry uses, and the
// library's lock order.
//
// Mutex wraps a POSIX mutex with PTHREAD_PRIO_INHERIT, so a low-priority
// thread holding a registry lock is boosted while a timed loop waits for it.
// MutexLock holds it for a scope; an exception leaving the scope unlocks.
// MutexName names a process-wide object's mutex for code outside it, so
// that state elsewhere can be GUARDED_BY it (threadSafety.h).
//
// Lock order, stated only here.  The three outermost mutexes are never held
// together:
//   alarmTableMutex         the alarm table's (TicketList.h); an abort holds
//                           it while it wakes a record's sources
//   registryMutex           the timing-source registry's
//                           (TimingSourceManager.h); sources are aborted,
//                           destroyed and ticked under it
//     then a user-mode source's sourceMutex, under either of the two
//     then a record's waitMutex (PerThreadData.h), under which producers
//          signal; a sleeping thread holds it alone
//   startGroupManagerMutex  the start-group manager's
//     then a group barrier's mutex_ (AlarmStartGroupManager.h)
//   the priority mapper's mapperMutex_ is taken under none, and none under it.
// The nested mutexes declare their place with ACQUIRED_AFTER/BEFORE, which
// the analysis checks where both are taken in one function.
#pragma once

#include <pthread.h>

#include "threadSafety.h"

namespace pxalarms {

// A bare POSIX mutex inside a record, tracked by the analysis like a Mutex;
// the same type as pthread_mutex_t, so it goes to pthread_cond_wait as is.
typedef pthread_mutex_t CAPABILITY("mutex") NativeMutex;

// Initialises a bare POSIX mutex with priority inheritance, for mutexes that
// live inside records (a structure's waitMutex) rather than in a Mutex.
void initPriorityInheritanceMutex(pthread_mutex_t* mutex);

class CAPABILITY("mutex") Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();
    pthread_mutex_t* native() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
};

// The name of one process-wide object's mutex, for the state that lives
// outside the object and is guarded by it: the object holds the name
// whenever it holds its mutex (MutexLock's second argument).  The analysis
// does not tell two objects of a kind apart; the library has one of each.
// No state and no code.
class CAPABILITY("mutex") MutexName {};

inline MutexName alarmTableMutex;
inline MutexName registryMutex;
inline MutexName startGroupManagerMutex;

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    // The owner's lock: the mutex, and the name others guard state by.
    MutexLock(Mutex& mutex, [[maybe_unused]] const MutexName& name) ACQUIRE(mutex, name)
        : mutex_(mutex)
    {
        mutex_.lock();
    }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace pxalarms
