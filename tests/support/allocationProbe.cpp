#include "allocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// Allocations left before one fails; negative means never.
std::atomic<long> allocationsBeforeFailure{-1};

void* allocate(size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    // Counting down past 0 leaves a negative count: the failure comes once.
    if (allocationsBeforeFailure.load() >= 0 && allocationsBeforeFailure.fetch_sub(1) == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

}  // namespace

namespace testsupport {

FailingAllocation::FailingAllocation(long n) { allocationsBeforeFailure.store(n); }
FailingAllocation::~FailingAllocation() { allocationsBeforeFailure.store(-1); }
bool FailingAllocation::fired() const { return allocationsBeforeFailure.load() < 0; }

long allocationsDuring(const std::function<void()>& work)
{
    allocations.store(0);
    counting.store(true);
    work();
    counting.store(false);
    return allocations.load();
}

}  // namespace testsupport

// Every form is replaced, so no block crosses between this allocator and a
// sanitizer's.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
