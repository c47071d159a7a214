#include "bench/support/packet_bench.hpp"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

#include "bench/support/median_reporter.hpp"

// ---- allocation counting -------------------------------------------------------------------------

// The replaced operator new and delete below sit on malloc and free; once GCC inlines them it takes
// every matching new/delete pair of this file for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
bool g_openssl_counted = false;

void* counted_malloc(std::size_t n, const char*, int)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void* counted_realloc(void* p, std::size_t n, const char*, int)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, n);
}
void counted_free(void* p, const char*, int)
{
    std::free(p);
}

// OpenSSL refuses allocator hooks once it has allocated, and the core initialises it from a constructor
// (core/corvane/openssl/util/library_lifetime.cpp) before the program's static objects. The dynamic
// loader runs a program's pre-initialisation array before every constructor, the libraries' and the
// program's own, so the hooks go in from there.
void install_openssl_hooks(int, char**, char**)
{
    g_openssl_counted = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) != 0;
}
[[gnu::section(".preinit_array"), gnu::used]] void (*g_install_openssl_hooks)(int, char**, char**) = install_openssl_hooks;
}  // namespace

void* operator new(std::size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace corvane::bench {

namespace {

std::map<std::string, double> g_ns;  // benchmark name -> ns per packet

// Allocations per call of `fn`, after a warm-up: 1,000 calls after 100, and for a call that carries a
// large batch as many calls as carry 100,000 packets after 10,000 (at least one each).
double allocs_per_call(const PacketFn& fn, std::size_t n, std::size_t packets)
{
    const std::size_t warm_up = std::clamp<std::size_t>(10'000 / packets, 1, 100);
    const std::size_t rounds = std::clamp<std::size_t>(100'000 / packets, 1, 1000);
    for (std::size_t i = 0; i < warm_up; ++i)
        fn(n);
    const std::uint64_t before = g_allocs.load();
    for (std::size_t i = 0; i < rounds; ++i)
        fn(n);
    return double(g_allocs.load() - before) / double(rounds);
}

std::string bench_name(const Case& c, const Variant& v)
{
    return c.name + "/" + v.name + "/" + std::to_string(c.size);
}

}  // namespace

void die(const char* program, const char* what)
{
    std::fprintf(stderr, "%s: %s failed\n", program, what);
    std::exit(1);
}

int run_cases(const char* program, std::vector<Case>& cases, int argc, char** argv)
{
    for (Case& c : cases) {
        for (Variant& v : c.variants) {
            if (!v.fn(c.size))
                die(program, (c.name + "/" + v.name + ": a packet round trip").c_str());
            v.allocs_per_packet = allocs_per_call(v.fn, c.size, c.packets) / double(c.packets);
            const PacketFn fn = v.fn;
            const std::size_t size = c.size;
            const std::size_t bytes = size * c.packets;
            auto* b = benchmark::RegisterBenchmark(bench_name(c, v).c_str(), [fn, size, bytes](benchmark::State& st) {
                for (auto _ : st)
                    benchmark::DoNotOptimize(fn(size));
                st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
            });
            if (c.all_threads)
                b->MeasureProcessCPUTime();
        }
    }

    // Defaults that give a stable ratio on a busy machine; flags on the command line come later and win.
    std::vector<char*> args(argv, argv + argc);
    static char reps[] = "--benchmark_repetitions=9";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char min_time[] = "--benchmark_min_time=0.05";
    args.insert(args.begin() + 1, {reps, interleave, aggregates, min_time});
    int args_count = static_cast<int>(args.size());
    benchmark::Initialize(&args_count, args.data());
    MedianReporter reporter(g_ns, MedianReporter::Time::cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nallocations counted: %s\n", g_openssl_counted ? "C++ (operator new) and OpenSSL's"
                                                                : "C++ (operator new) only: OpenSSL refused its "
                                                                  "allocator hooks, so its allocations are not counted");
    std::printf("%-30s %6s %14s %12s %8s %14s %10s\n", "case", "bytes", "variant", "ns/packet", "vs raw",
                "allocs/packet", "pkts/call");
    for (const Case& c : cases) {
        const auto raw = c.variants.size() > 1 ? g_ns.find(bench_name(c, c.variants[1])) : g_ns.end();
        for (const Variant& v : c.variants) {
            const auto it = g_ns.find(bench_name(c, v));
            if (it == g_ns.end())
                continue;
            // Throughput ratio: raw time over this variant's time (1.000 = as fast as raw).
            const double ratio = raw != g_ns.end() ? raw->second / it->second : 0.0;
            char per_call[16] = "-";
            if (v.packets_per_call)
                std::snprintf(per_call, sizeof per_call, "%.1f", v.packets_per_call());
            std::printf("%-30s %6zu %14s %12.1f %8.3f %14.2f %10s\n", c.name.c_str(), c.size, v.name.c_str(),
                        it->second / double(c.packets), ratio, v.allocs_per_packet, per_call);
        }
    }
    return 0;
}

}  // namespace corvane::bench
