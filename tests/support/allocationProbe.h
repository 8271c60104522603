// A replacement of the global allocator for the test binaries that link
// allocationProbe.cpp: it can count the allocations made while armed, and
// make the n-th allocation from now throw std::bad_alloc.
#pragma once

namespace testsupport {

// Counts the allocations made by `work`.
template <class Work>
long allocationsDuring(Work&& work);

// Fails the n-th allocation from now (0 = the next one) while it lives.
class FailingAllocation {
public:
    explicit FailingAllocation(long n);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
};

namespace detail {
void startCounting();
long stopCounting();
}  // namespace detail

template <class Work>
long allocationsDuring(Work&& work)
{
    detail::startCounting();
    work();
    return detail::stopCounting();
}

}  // namespace testsupport
