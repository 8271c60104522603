// hostRuntime.cpp - stand-in for the host runtime, for tests, benchmarks and pxloop.
#include "hostRuntime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace hostsub {

namespace {

// HostCall values are used directly as indices into the arrays below, so each must be below
// kCalls.
constexpr int kCalls = 4;
// Counts upcoming calls to fail; failNext sets it and shouldFail consumes it one call at a time.
std::atomic<int> failures[kCalls];
// Counts every call, failed or not.
std::atomic<int> calls[kCalls];
std::atomic<FaultHook> faultHook{nullptr};

struct Cleanup {
    int32_t (*proc)(void*);
    void* context;
};
std::mutex cleanupMutex;
// Access the list only while holding cleanupMutex.
std::vector<Cleanup>& cleanups()
{
    static std::vector<Cleanup>* list = new std::vector<Cleanup>;  // outlives static teardown
    return *list;
}

// Each block carries its usable size in front, like the host's allocator.
struct BlockHeader {
    size_t size;
    // The padding makes the header two words, so header + 1 keeps malloc's two-word alignment.
    size_t pad;
};

// Counts the call first, then takes one pending failure. The hook is asked only when no counted
// failure is left; for example, failNext(kDSNewHandle, 2) fails the next two calls, and the third
// goes to the hook.
bool shouldFail(HostCall call)
{
    const int i = static_cast<int>(call);
    calls[i].fetch_add(1, std::memory_order_relaxed);
    int left = failures[i].load(std::memory_order_relaxed);
    while (left > 0) {
        // On failure compare_exchange_weak reloads left, so concurrent callers never take the same
        // failure or push the count below zero.
        if (failures[i].compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    }
    const FaultHook hook = faultHook.load(std::memory_order_acquire);
    return hook != nullptr && hook(call);
}

// Callers see only the usable bytes past the header; memory must be freed through headerOf, never
// at the returned address.
void* newBlock(size_t size)
{
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr)
        return nullptr;
    header->size = size;
    return header + 1;
}

BlockHeader* headerOf(void* block)
{
    return static_cast<BlockHeader*>(block) - 1;
}

UHandle newHandle(size_t size)
{
    void* block = newBlock(size);
    if (block == nullptr)
        return nullptr;
    // The handle is a separately allocated slot pointing at the block; if this allocation fails,
    // the block is freed so that nothing leaks.
    auto handle = static_cast<UHandle>(std::malloc(sizeof(void*)));
    if (handle == nullptr) {
        std::free(headerOf(block));
        return nullptr;
    }
    *handle = block;
    return handle;
}

// realloc may move the block, so *handle is rewritten. On failure realloc keeps the old block, so
// the handle stays valid and 2 is returned.
int32_t resizeHandle(UHandle handle, size_t size)
{
    auto* header =
        static_cast<BlockHeader*>(std::realloc(headerOf(*handle), sizeof(BlockHeader) + size));
    if (header == nullptr)
        return 2;
    header->size = size;
    *handle = header + 1;
    return 0;
}

}  // namespace

void setFaultHook(FaultHook hook)
{
    // release: pairs with the acquire load in shouldFail().
    faultHook.store(hook, std::memory_order_release);
}

// Overwrites any earlier pending count rather than adding to it.
void failNext(HostCall call, int count)
{
    failures[static_cast<int>(call)].store(count, std::memory_order_relaxed);
}

int callCount(HostCall call)
{
    return calls[static_cast<int>(call)].load(std::memory_order_relaxed);
}

void disposeHandle(UHandle handle)
{
    // Accepts both a null handle and a handle whose block is null.
    if (handle == nullptr)
        return;
    if (*handle != nullptr)
        std::free(headerOf(*handle));
    std::free(handle);
}

// Requires a non-null handle with a block behind it.
size_t handleSize(UHandle handle)
{
    return headerOf(*handle)->size;
}

// Runs the procedures after releasing the lock, so a procedure may register a new one without
// deadlock; that one waits for the next call. Returns how many procedures ran.
int runCleanupProcs()
{
    std::vector<Cleanup> due;
    {
        std::lock_guard<std::mutex> lock(cleanupMutex);
        due.swap(cleanups());
    }
    for (const Cleanup& c : due)
        c.proc(c.context);
    return static_cast<int>(due.size());
}

int pendingCleanupProcs()
{
    std::lock_guard<std::mutex> lock(cleanupMutex);
    return static_cast<int>(cleanups().size());
}

// Leaves the hook and any pending cleanups as they are.
void reset()
{
    for (int i = 0; i < kCalls; ++i) {
        failures[i].store(0);
        calls[i].store(0);
    }
}

// Copies cnt bytes, so embedded NUL bytes survive, as deleteSource's expected text requires.
std::string text(LStr** handle)
{
    if (handle == nullptr || *handle == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char*>((*handle)->str),
                       static_cast<size_t>((*handle)->cnt));
}

}  // namespace hostsub

using hostsub::HostCall;
using hostsub::shouldFail;

extern "C" {

int32_t NumericArrayResize(int32_t typeCode, int32_t numDims, UHandle* handle, size_t numElems)
{
    // Only one-dimensional byte arrays are ever asked for.
    if (shouldFail(HostCall::kNumericArrayResize) || typeCode != 5 || numDims != 1 ||
        handle == nullptr)
        return 1;
    // Reserves an int32 count in front of the elements; for example, 10 elements take 14 bytes. A
    // new handle gets a count of 0, while a resize keeps the old contents and count.
    const size_t bytes = sizeof(int32_t) + numElems;
    if (*handle == nullptr) {
        UHandle fresh = hostsub::newHandle(bytes);
        if (fresh == nullptr)
            return 2;
        *static_cast<int32_t*>(*fresh) = 0;
        *handle = fresh;
        return 0;
    }
    return hostsub::resizeHandle(*handle, bytes);
}

// Unlike NumericArrayResize, zero-fills the whole new block.
UHandle DSNewHandle(size_t size)
{
    if (shouldFail(HostCall::kDSNewHandle))
        return nullptr;
    UHandle handle = hostsub::newHandle(size);
    if (handle != nullptr)
        std::memset(*handle, 0, size);
    return handle;
}

int32_t DSSetHandleSize(UHandle handle, size_t size)
{
    if (shouldFail(HostCall::kDSSetHandleSize) || handle == nullptr || *handle == nullptr)
        return 1;
    return hostsub::resizeHandle(handle, size);
}

// Returns 0 for a refused registration: an injected failure, a null proc, or any mode other than
// 2. Registered procedures run once, in order, at the next runCleanupProcs.
int32_t RTSetCleanupProc(int32_t (*proc)(void*), void* context, int32_t mode)
{
    // This host answers nonzero for "registered", the convention that would
    // turn a library freeing on that result into a use after free.
    if (shouldFail(HostCall::kRTSetCleanupProc) || proc == nullptr || mode != 2)
        return 0;
    std::lock_guard<std::mutex> lock(hostsub::cleanupMutex);
    hostsub::cleanups().push_back({proc, context});
    return 1;
}

}  // extern "C"
