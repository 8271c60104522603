// rtEnvironment.h - what a run asks of the system before it measures, as a
// real-time program must: memory locked, loop stacks of a fixed size that
// are pre-faulted, and a /dev/cpu_dma_latency request that keeps the
// processors out of deep idle states for the run.
//
// RtEnvironment is made by runSession() on the main thread before any loop
// thread starts (the stack size applies to threads created after it) and
// lives until the loops have been joined; its destructor gives the latency
// request back.  describe() is the summary's line about it.
// prefaultStack() runs on each loop and producer thread as it starts.
#pragma once

#include <string>

#include "options.h"

namespace pxloop {

class RtEnvironment {
public:
    explicit RtEnvironment(const Options& options);
    ~RtEnvironment();
    RtEnvironment(const RtEnvironment&) = delete;
    RtEnvironment& operator=(const RtEnvironment&) = delete;

    bool memoryLocked() const { return locked_; }
    bool dmaLatencyHeld() const { return dmaFd_ >= 0; }
    // "memory locked, stacks pre-faulted; /dev/cpu_dma_latency held at 0 us"
    std::string describe() const;
    // For the JSON: the refusal texts, empty when there was none.
    const std::string& lockError() const { return lockError_; }
    const std::string& dmaError() const { return dmaError_; }
    int32_t dmaLatencyUs() const { return dmaLatencyUs_; }

private:
    bool locked_ = false;
    std::string lockError_;
    int dmaFd_ = -1;
    int32_t dmaLatencyUs_ = 0;
    bool dmaAsked_ = false;
    std::string dmaError_;
};

// Touches the stack a thread will use, so that its first deep call does not
// take page faults in the timed path.
void prefaultStack();

}  // namespace pxloop
