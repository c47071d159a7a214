#pragma once
// What the XPC tests learn about memory the code under test asks for: the test program replaces the
// global operator new (allocation_probe.cpp), so that a test can count what the calling thread
// allocates and make allocations of one size fail as if memory had run out.

#include <cstddef>

namespace platform::test {

// While alive, counts the allocations of the thread that made it.
class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    // The largest single request and the sum of all requests so far.
    std::size_t largest() const;
    std::size_t total() const;
};

// While alive, every allocation of exactly `size` bytes, on any thread, throws std::bad_alloc.
class FailingAllocations {
public:
    explicit FailingAllocations(std::size_t size);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // How many allocations failed so far.
    std::size_t failed() const;
};

}  // namespace platform::test
