#pragma once
// The harness of the per-packet benchmarks: each case runs one packet operation in a few variants, the
// first the path under test and the second its raw-library ceiling on the same buffers. The harness
// counts heap allocations per packet after a warm-up (C++ and OpenSSL allocations), runs the variants
// interleaved and repeated, and prints per variant the median ns/packet, the throughput relative to the
// ceiling and the allocations per packet.
//
// OpenSSL takes allocator hooks only before its first allocation, and every program that links the
// core initialises the library before main (a constructor of the core's). A program that links this
// harness installs its hooks earlier still, before any constructor runs; should the library refuse
// them all the same, the table says that OpenSSL's allocations are not counted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane::bench {

// One packet of `size` bytes; false when the packet did not come back intact.
using PacketFn = std::function<bool(std::size_t size)>;

struct Variant {
    std::string name;
    PacketFn fn;
    double allocs_per_packet = 0;
    // For a path that makes system calls: packets per call so far (read once the runs are done).
    std::function<double()> packets_per_call = {};
};

struct Case {
    std::string name;
    std::size_t size;
    std::vector<Variant> variants;  // first: the path under test; second (optional): its ceiling
    // Packets one call of a variant handles (a batch); times and allocations are reported per packet.
    std::size_t packets = 1;
    // Time the whole process's CPU instead of the calling thread's, for a path that hands its work to
    // other threads.
    bool all_threads = false;
};

// Exits with a message naming what failed.
[[noreturn]] void die(const char* program, const char* what);

// Checks every variant once, registers and runs them with Google Benchmark (command-line flags
// apply) and prints the table, saying which allocations it counted. Exits through die() when a variant fails its first packet.
int run_cases(const char* program, std::vector<Case>& cases, int argc, char** argv);

}  // namespace corvane::bench
