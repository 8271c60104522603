// threadSafety.h - Clang's capability attributes, so the compiler checks
// that a guarded member is used under its lock and a "caller holds" function
// is called with it held (-Wthread-safety).  Empty under other compilers:
// they cost nothing at run time either way.
//
// Mutex and MutexLock (Mutex.h) carry them; the lock order is in Mutex.h.
// NO_THREAD_SAFETY_ANALYSIS says at each use why the analysis cannot follow.
#pragma once

#if defined(__clang__)
#define PXALARMS_TSA(x) __attribute__((x))
#else
#define PXALARMS_TSA(x)
#endif

#define CAPABILITY(name) PXALARMS_TSA(capability(name))
#define SCOPED_CAPABILITY PXALARMS_TSA(scoped_lockable)
#define GUARDED_BY(x) PXALARMS_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) PXALARMS_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PXALARMS_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PXALARMS_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PXALARMS_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PXALARMS_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PXALARMS_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PXALARMS_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) PXALARMS_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_SHARED_CAPABILITY(x) PXALARMS_TSA(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) PXALARMS_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PXALARMS_TSA(no_thread_safety_analysis)
