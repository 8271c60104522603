// lateAttribution.cpp - per-thread scheduler counters and their log.
#include "lateAttribution.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace pxloop {

Attribution between(const ThreadSample& before, const ThreadSample& after)
{
    Attribution a;
    // The delay difference is taken only when both samples read schedstat; otherwise it stays -1,
    // so an unknown delay never turns into a negative or inflated figure.
    if (before.runDelayNs >= 0 && after.runDelayNs >= 0)
        a.runDelayNs = after.runDelayNs - before.runDelayNs;
    a.involuntarySwitches = after.involuntarySwitches - before.involuntarySwitches;
    a.minorFaults = after.minorFaults - before.minorFaults;
    a.majorFaults = after.majorFaults - before.majorFaults;
    // At most 1 per period, and only when both processors are known: sched_getcpu's -1 on failure
    // counts as no migration.
    a.migrations = before.cpu >= 0 && after.cpu >= 0 && before.cpu != after.cpu ? 1 : 0;
    return a;
}

void accumulate(Attribution& a, const Attribution& b)
{
    // An unknown delay on either side makes the sum -1, and it stays -1 from then on: 300 + 200
    // gives 500, but 300 + -1 gives -1, and -1 + 200 stays -1.
    a.runDelayNs = a.runDelayNs >= 0 && b.runDelayNs >= 0 ? a.runDelayNs + b.runDelayNs : -1;
    a.involuntarySwitches += b.involuntarySwitches;
    a.minorFaults += b.minorFaults;
    a.majorFaults += b.majorFaults;
    a.migrations += b.migrations;
}

ThreadCounters::ThreadCounters()
    : schedstatFd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC))
{
}

ThreadCounters::~ThreadCounters()
{
    if (schedstatFd_ >= 0)
        ::close(schedstatFd_);
}

ThreadSample ThreadCounters::read() const
{
    ThreadSample s;
    // "<on-cpu ns> <run-delay ns> <timeslices>"
    char text[96];
    // Reading at offset 0 rereads the whole file through the one descriptor, and the spare byte
    // leaves room for the terminator.
    const ssize_t got = schedstatFd_ >= 0 ? ::pread(schedstatFd_, text, sizeof text - 1, 0) : -1;
    if (got > 0) {
        text[got] = '\0';
        char* end = nullptr;
        // The first number (on-CPU time) is skipped only to move end past it.
        std::strtoll(text, &end, 10);
        const char* delay = end;
        const long long runDelayNs = std::strtoll(delay, &end, 10);
        // When no digits follow, end stays at delay and the sample keeps -1.
        if (end != delay)
            s.runDelayNs = runDelayNs;
    }
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        s.involuntarySwitches = usage.ru_nivcsw;
        s.minorFaults = usage.ru_minflt;
        s.majorFaults = usage.ru_majflt;
    }
    s.cpu = sched_getcpu();
    return s;
}

LateLog::LateLog()
{
    // With room for kKeptLate records, push_back in note() never allocates.
    firstLate_.reserve(kKeptLate);
}

void LateLog::note(const WakeRecord& wake)
{
    // The worst is taken over every measured wake-up, late or not; the first wake-up always fills
    // it, since iteration starts at 1, and a tie keeps the earlier one.
    if (!hasWorst() || wake.latencyNs > worst_.latencyNs)
        worst_ = wake;
    if (!wake.late)
        return;
    ++lateCount_;
    accumulate(lateTotal_, wake.why);
    // A known delay always beats the initial -1.
    lateMaxRunDelayNs_ = std::max(lateMaxRunDelayNs_, wake.why.runDelayNs);
    // Past kKeptLate, late wake-ups are only counted; lateNotKept() reports how many were dropped.
    if (firstLate_.size() < kKeptLate)
        firstLate_.push_back(wake);
}

void LateLog::noteBreak(const WakeRecord& wake)
{
    breaking_ = wake;
}

}  // namespace pxloop
