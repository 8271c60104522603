// rtEnvironment.cpp - memory lock, stack size and pre-fault, PM QoS request.
#include "rtEnvironment.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pxloop {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PXLOOP_SANITIZED 1
#endif

// With every future mapping locked, a thread's whole stack is resident at
// once: 8 MiB each would lock a gigabyte for 128 loops.  The library's
// deepest path (an error report) needs far less than this.
constexpr size_t kThreadStackBytes = 512 * 1024;
constexpr size_t kPrefaultBytes = 128 * 1024;
constexpr char kDmaLatencyPath[] = "/dev/cpu_dma_latency";
#ifdef PXLOOP_SANITIZED
// A sanitizer's shadow memory spans terabytes; populating it would exhaust
// the machine, so pages are locked as they are first touched.
constexpr int kLockFlags = MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT;
#else
constexpr int kLockFlags = MCL_CURRENT | MCL_FUTURE;
#endif

// Sanitizers lock on touch (above), and ThreadSanitizer's thread creation
// refuses a changed default, so they keep the usual stacks.
void setDefaultStackSize()
{
#ifdef PXLOOP_SANITIZED
    return;
#endif
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0)
        return;
    pthread_attr_setstacksize(&attr, kThreadStackBytes);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

}  // namespace

RtEnvironment::RtEnvironment(const Options& options)
{
    setDefaultStackSize();
    if (options.lockMemory) {
        locked_ = mlockall(kLockFlags) == 0;
        if (!locked_)
            lockError_ = std::strerror(errno);
    }
    dmaAsked_ = options.holdDmaLatency;
    dmaLatencyUs_ = options.dmaLatencyUs;
    if (!dmaAsked_)
        return;
    // The request holds while the file stays open; the kernel drops it at
    // close, even when pxloop is killed.
    dmaFd_ = ::open(kDmaLatencyPath, O_RDWR | O_CLOEXEC);
    if (dmaFd_ >= 0 && ::write(dmaFd_, &dmaLatencyUs_, sizeof dmaLatencyUs_) !=
                           static_cast<ssize_t>(sizeof dmaLatencyUs_)) {
        dmaError_ = std::strerror(errno);
        ::close(dmaFd_);
        dmaFd_ = -1;
    } else if (dmaFd_ < 0) {
        dmaError_ = std::strerror(errno);
    }
}

RtEnvironment::~RtEnvironment()
{
    if (dmaFd_ >= 0)
        ::close(dmaFd_);
    if (locked_)
        munlockall();
}

std::string RtEnvironment::describe() const
{
    std::string text;
    if (locked_)
        text = "memory locked, stacks pre-faulted";
    else if (!lockError_.empty())
        text = "memory lock refused (" + lockError_ + "), stacks pre-faulted";
    else
        text = "memory not locked (--no-mlock), stacks pre-faulted";
    if (dmaFd_ >= 0)
        text += "; /dev/cpu_dma_latency held at " + std::to_string(dmaLatencyUs_) + " us";
    else if (dmaAsked_)
        text += "; /dev/cpu_dma_latency refused (" + dmaError_ + ")";
    else
        text += "; /dev/cpu_dma_latency left alone";
    return text;
}

void prefaultStack()
{
    unsigned char touched[kPrefaultBytes];
    std::memset(touched, 0, sizeof touched);
    // Keeps the compiler from leaving out the writes.
    asm volatile("" : : "r"(touched) : "memory");
}

}  // namespace pxloop
