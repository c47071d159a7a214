// Each measured path names its raw ceiling in its label ("ceiling=<benchmark>"); scripts/bench prints
// the ratio of the two.
// RCPtr copy/release against a raw pointer copy, and a header prepend/advance in a buffer's headroom
// against a plain memcpy of the same header.
#include "core/corvane/foundation/buffer.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace corvane;

namespace {

struct Obj : RC<thread_unsafe_refcount> {
    int v = 1;
};

void BM_RawPointerCopy(benchmark::State& state)
{
    Obj* raw = new Obj;
    for (auto _ : state) {
        Obj* copy = raw;
        benchmark::DoNotOptimize(copy);
    }
    delete raw;
}
BENCHMARK(BM_RawPointerCopy);

void BM_RCPtrCopyRelease(benchmark::State& state)
{
    RCPtr<Obj> p(new Obj);
    state.SetLabel("ceiling=BM_RawPointerCopy");
    for (auto _ : state) {
        RCPtr<Obj> copy(p);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_RCPtrCopyRelease);

constexpr unsigned char header[24] = {0x48, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

void BM_MemcpyHeader(benchmark::State& state)
{
    unsigned char storage[2048];
    for (auto _ : state) {
        std::memcpy(storage + 104, header, sizeof header);
        benchmark::DoNotOptimize(storage);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyHeader);

void BM_BufferPrependAdvance(benchmark::State& state)
{
    BufferAllocated b(2048);
    b.init_headroom(128);
    b.set_size(1400);
    state.SetLabel("ceiling=BM_MemcpyHeader");
    for (auto _ : state) {
        b.prepend(header, sizeof header);
        benchmark::DoNotOptimize(b.data());
        b.advance(sizeof header);
    }
}
BENCHMARK(BM_BufferPrependAdvance);

}  // namespace

BENCHMARK_MAIN();
