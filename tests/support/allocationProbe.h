// allocationProbe.h - a replacement of the global allocator for the test
// binaries that link allocationProbe.cpp: it counts the allocations made
// while armed, and can make the n-th allocation from now throw bad_alloc.
#pragma once

#include <functional>

namespace testsupport {

// Counts the allocations made by `work`.
long allocationsDuring(const std::function<void()>& work);

// Fails the n-th allocation from now (0 = the next one) while it lives.
class FailingAllocation {
public:
    explicit FailingAllocation(long n);
    ~FailingAllocation();
    // Whether the allocation it waited for was made (and failed).
    bool fired() const;
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace testsupport
