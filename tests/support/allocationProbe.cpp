#include "allocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// Allocations left before one fails; negative means never.
std::atomic<long> allocationsBeforeFailure{-1};

bool shouldFail()
{
    long left = allocationsBeforeFailure.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (allocationsBeforeFailure.compare_exchange_weak(left, left - 1))
            return left == 0;
    }
    return false;
}

void* allocate(size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (shouldFail())
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

}  // namespace

namespace testsupport {

FailingAllocation::FailingAllocation(long n)
{
    allocationsBeforeFailure.store(n);
}

FailingAllocation::~FailingAllocation()
{
    allocationsBeforeFailure.store(-1);
}

namespace detail {

void startCounting()
{
    allocations.store(0);
    counting.store(true);
}

long stopCounting()
{
    counting.store(false);
    return allocations.load();
}

}  // namespace detail
}  // namespace testsupport

void* operator new(size_t size)
{
    return allocate(size);
}
void* operator new[](size_t size)
{
    return allocate(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}
