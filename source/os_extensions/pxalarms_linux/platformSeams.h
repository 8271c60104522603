// platformSeams.h - the library's fixed file paths, its syslog output and
// the futex system call, each behind a narrow seam that tests redirect.
//
// platformPath prefixes the fixed kernel paths ("/proc/...", "/sys/...",
// "/dev/cgroup") with a root that is empty in production; tests set it to a
// temporary tree before (re)creating the process-wide objects.  logMessage
// goes to syslog unless a test installed a sink.  Neither is exported.
#pragma once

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

}  // namespace testing

}  // namespace pxalarms
