// platformSeams.h - the library's fixed file paths, its syslog output, the
// futex system call and the calls that move a thread's scheduling, each
// behind a narrow seam that tests redirect or make fail.
//
// platformPath prefixes the fixed kernel paths ("/proc/...", "/sys/...",
// "/dev/cgroup") with a root that is empty in production; tests set it to a
// temporary tree before (re)creating the process-wide objects.  logMessage
// goes to syslog unless a test installed a sink.  Neither is exported.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace pxalarms {

std::string platformPath(const char* path);
// The same into a caller's buffer, for paths opened where nothing may
// allocate or throw; false when it does not fit.
bool platformPath(const char* path, char* buffer, size_t size) noexcept;

__attribute__((format(printf, 2, 3))) void logMessage(int priority, const char* format, ...);

// syscall(number, word, op, value, timeout, nullptr, bitset): -1 with errno
// on failure.  The one way the library reaches the futex entry points.
long futexSyscall(long number, void* word, int op, int32_t value, const void* timeout,
                  uint32_t bitset);

// sched_setscheduler and pthread_setaffinity_np, with their results: the
// only ways the library changes a thread's policy, priority or processors.
int setScheduler(pid_t tid, int policy, int priority);
int setThreadAffinity(pthread_t thread, const cpu_set_t& mask);

namespace testing {

// Only while no exported function runs: the prefix is read without a lock.
void setRootPrefix(const std::string& prefix);

using LogSink = void (*)(int priority, const char* text);
// Null restores syslog.
void setLogSink(LogSink sink);

// Answers the futex calls instead of the kernel; null restores the kernel.
using FutexHook = long (*)(long number, void* word, int op, int32_t value, const void* timeout,
                           uint32_t bitset);
void setFutexHook(FutexHook hook);

// The n-th call of `call` from now (0 = the next) fails with EPERM, once;
// a negative n cancels.  Any thread may make the call.
enum class SchedulingCall { kSetScheduler, kSetAffinity };
void failSchedulingCall(SchedulingCall call, long n);
// Whether that failure is still to come.
bool schedulingFailurePending(SchedulingCall call);

}  // namespace testing

}  // namespace pxalarms
