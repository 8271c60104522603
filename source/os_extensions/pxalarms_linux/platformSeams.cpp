// platformSeams.cpp - path prefix, syslog and futex seams.
#include "platformSeams.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace pxalarms {

namespace {
std::string& rootPrefix()
{
    static std::string prefix;
    return prefix;
}
std::atomic<testing::LogSink> logSink{nullptr};
std::atomic<testing::FutexHook> futexHook{nullptr};
}  // namespace

std::string platformPath(const char* path)
{
    return rootPrefix() + path;
}

bool platformPath(const char* path, char* buffer, size_t size) noexcept
{
    const int length = std::snprintf(buffer, size, "%s%s", rootPrefix().c_str(), path);
    return length >= 0 && static_cast<size_t>(length) < size;
}

void logMessage(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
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
    return syscall(number, word, op, value, timeout, nullptr, bitset);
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

}  // namespace testing

}  // namespace pxalarms
