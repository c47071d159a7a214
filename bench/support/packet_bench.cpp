#include "bench/support/packet_bench.hpp"

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

// ---- allocation counting -------------------------------------------------------------------------

// The replaced operator new and delete below sit on malloc and free; once GCC inlines them it takes
// every matching new/delete pair of this file for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_allocs{0};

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

double allocs_per_packet(const PacketFn& fn, std::size_t n)
{
    for (int i = 0; i < 100; ++i)
        fn(n);
    const int rounds = 1000;
    const std::uint64_t before = g_allocs.load();
    for (int i = 0; i < rounds; ++i)
        fn(n);
    return double(g_allocs.load() - before) / rounds;
}

// Keeps the median CPU time of the repetitions: the machine may be shared, and the median of
// interleaved repetitions is what stays stable under other load.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                g_ns[r.run_name.function_name] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string bench_name(const Case& c, const Variant& v)
{
    return c.name + "/" + v.name + "/" + std::to_string(c.size);
}

}  // namespace

void count_openssl_allocations()
{
    if (!CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free))
        die("packet_bench", "CRYPTO_set_mem_functions");
}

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
            v.allocs_per_packet = allocs_per_packet(v.fn, c.size) / double(c.packets);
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
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-30s %6s %14s %12s %8s %14s %10s\n", "case", "bytes", "variant", "ns/packet", "vs raw",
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
