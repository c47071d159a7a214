/*
 * Replaces the global allocation operators with malloc and free, and lets two probe classes watch
 * or disturb them. Both forms of new go through allocate, which reads variables at file scope. The
 * probe objects hold nothing themselves: they reset and switch those variables, so use one of each
 * kind at a time. Counting is per thread, while the failing size is shared by all threads.
 */
#include "allocation_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local std::size_t largestRequest = 0;
thread_local std::size_t totalRequested = 0;
std::atomic<std::size_t> failingSize{0};
std::atomic<std::size_t> failures{0};

void* allocate(std::size_t size)
{
    // Zero means that no size fails, so empty requests are let through. A refused request leaves
    // before it is counted.
    if (size != 0 && size == failingSize.load(std::memory_order_relaxed)) {
        failures.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (counting) {
        largestRequest = size > largestRequest ? size : largestRequest;
        totalRequested += size;
    }
    // malloc(0) may return null, which would look like exhausted memory.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}

void* operator new[](std::size_t size)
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

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace platform::test {

AllocationCount::AllocationCount()
{
    largestRequest = 0;
    totalRequested = 0;
    counting = true;
}

AllocationCount::~AllocationCount()
{
    counting = false;
}

std::size_t AllocationCount::largest() const
{
    return largestRequest;
}

std::size_t AllocationCount::total() const
{
    return totalRequested;
}

FailingAllocations::FailingAllocations(std::size_t size)
{
    failures = 0;
    failingSize = size;
}

FailingAllocations::~FailingAllocations()
{
    failingSize = 0;
}

std::size_t FailingAllocations::failed() const
{
    return failures;
}

}  // namespace platform::test
