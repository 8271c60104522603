// platformSeams.cpp - path prefix, syslog, futex and scheduling seams.
#include "platformSeams.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace pxalarms {

namespace {
// A function-local static is built on first use, so the prefix exists even when another file's
// load-time constructor calls platformPath before this file's globals are initialised.
std::string& rootPrefix()
{
    static std::string prefix;
    return prefix;
}
std::atomic<testing::LogSink> logSink{nullptr};
std::atomic<testing::FutexHook> futexHook{nullptr};
// Calls left before one fails, per testing::SchedulingCall; negative: none.
std::atomic<long> schedulingCallsBeforeFailure[2] = {{-1}, {-1}};

bool injectedFailure(testing::SchedulingCall call)
{
    // The load keeps a negative count from being decremented again. With n = 1 the first call
    // takes 1 to 0 and passes, the second takes 0 to -1 and fails, and later calls pass.
    std::atomic<long>& left = schedulingCallsBeforeFailure[static_cast<int>(call)];
    // Counting down past 0 leaves a negative count: the failure comes once.
    return left.load(std::memory_order_relaxed) >= 0 && left.fetch_sub(1) == 0;
}
}  // namespace

std::string platformPath(const char* path)
{
    return rootPrefix() + path;
}

bool platformPath(const char* path, char* buffer, size_t size) noexcept
{
    // snprintf returns the full length the text would have, so a length of size or more means the
    // path was cut: size 16 and a 20-character result give false.
    const int length = std::snprintf(buffer, size, "%s%s", rootPrefix().c_str(), path);
    return length >= 0 && static_cast<size_t>(length) < size;
}

void logMessage(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The sink gets the text cut to 255 characters; the va_list is consumed by exactly one branch.
    if (testing::LogSink sink = logSink.load(std::memory_order_acquire)) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        sink(priority, text);
    } else {
        vsyslog(priority, format, args);
    }
    va_end(args);
}

long futexSyscall(long number, void* word, int op, int32_t value, const void* timeout,
                  uint32_t bitset)
{
    if (testing::FutexHook hook = futexHook.load(std::memory_order_acquire))
        return hook(number, word, op, value, timeout, bitset);
    // The second futex address is always null here, and the bitset goes in the last slot.
    return syscall(number, word, op, value, timeout, nullptr, bitset);
}

int setScheduler(pid_t tid, int policy, int priority)
{
    if (injectedFailure(testing::SchedulingCall::kSetScheduler)) {
        errno = EPERM;
        return -1;
    }
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(tid, policy, &param);
}

int setThreadAffinity(pthread_t thread, const cpu_set_t& mask)
{
    // The error number is returned directly, as pthread_setaffinity_np does, whereas
    // setScheduler's injected failure sets errno and returns -1 like sched_setscheduler.
    if (injectedFailure(testing::SchedulingCall::kSetAffinity))
        return EPERM;
    return pthread_setaffinity_np(thread, sizeof mask, &mask);
}

namespace testing {

void setRootPrefix(const std::string& prefix)
{
    rootPrefix() = prefix;
}

void setLogSink(LogSink sink)
{
    logSink.store(sink, std::memory_order_release);
}

void setFutexHook(FutexHook hook)
{
    futexHook.store(hook, std::memory_order_release);
}

void failSchedulingCall(SchedulingCall call, long n)
{
    schedulingCallsBeforeFailure[static_cast<int>(call)].store(n);
}

bool schedulingFailurePending(SchedulingCall call)
{
    return schedulingCallsBeforeFailure[static_cast<int>(call)].load() >= 0;
}

}  // namespace testing

}  // namespace pxalarms
