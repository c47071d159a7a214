// Compression framing of 1400-byte packets against the bare codec calls on the same buffers:
//   - LZ4v2 and LZ4 compress+decompress through the framing objects against LZ4_compress_default plus
//     LZ4_decompress_safe (ceiling "raw");
//   - the LZO1X decoder against liblzo2's lzo1x_decompress_safe on the same compressed packet;
//   - the stub framings (frame and unframe a packet), in ns/packet, against copying the payload.
// Every variant copies the payload into its packet buffer first, as a packet read from the tunnel
// arrives in a fresh buffer. The table after the runs gives the throughput ratio to the ceiling and the
// heap allocations per packet after warm-up.

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "core/corvane/protocol/compress_context.hpp"
#include "core/corvane/protocol/lzo1x_decompress.hpp"

namespace {

using namespace corvane;

constexpr std::size_t PACKET = 1400;
constexpr std::size_t ROOM = 4096;

[[noreturn]] void die(const char* what)
{
    bench::die("bench_compress", what);
}

// A packet that compresses about as well as web traffic: text with a sprinkle of binary bytes.
struct Payload {
    unsigned char bytes[ROOM];
    Payload()
    {
        const char text[] = "GET /assets/app.js HTTP/1.1\r\nHost: intranet.example\r\nAccept-Encoding: identity\r\n";
        for (std::size_t i = 0; i < ROOM; ++i)
            bytes[i] = i % 7 == 0 ? static_cast<unsigned char>(i * 131) : static_cast<unsigned char>(text[i % (sizeof text - 1)]);
    }
};
const Payload payload;

// One framing object with a packet buffer laid out as the tunnel read path prepares it.
struct Framing {
    Frame::Ptr frame{new Frame()};
    SessionStats::Ptr stats{new SessionStats()};
    Compress::Ptr comp;
    BufferAllocated pkt;

    explicit Framing(CompressContext::Type method) : comp(CompressContext(method, false).new_compressor(frame, stats)) {}

    bool packet(std::size_t n)
    {
        frame->context(Frame::READ_TUN).prepare_buffer(pkt);
        pkt.write(payload.bytes, n);
        comp->compress(pkt, true);
        comp->decompress(pkt);
        return pkt.size() == n && std::memcmp(pkt.c_data(), payload.bytes, n) == 0;
    }
};

struct Lz4Raw {
    char in[ROOM], mid[ROOM + ROOM / 255 + 16], out[ROOM];
    bool packet(std::size_t n)
    {
        std::memcpy(in, payload.bytes, n);
        const int c = LZ4_compress_default(in, mid, static_cast<int>(n), sizeof mid);
        const int d = LZ4_decompress_safe(mid, out, c, sizeof out);
        return d == static_cast<int>(n) && std::memcmp(out, payload.bytes, n) == 0;
    }
};

struct CopyOnly {
    unsigned char out[ROOM];
    bool packet(std::size_t n)
    {
        std::memcpy(out, payload.bytes, n);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        return true;
    }
};

// The same LZO1X packet (made once by liblzo2) decoded by both decoders.
struct Lzo {
    std::vector<unsigned char> packed;
    unsigned char out[ROOM];

    Lzo()
    {
        if (lzo_init() != LZO_E_OK)
            die("lzo_init");
        std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
        packed.resize(PACKET + PACKET / 16 + 67);
        lzo_uint len = packed.size();
        if (lzo1x_1_compress(payload.bytes, PACKET, packed.data(), &len, wrk.data()) != LZO_E_OK)
            die("lzo1x_1_compress");
        packed.resize(len);
    }
    bool ours(std::size_t n)
    {
        std::size_t len = sizeof out;
        return corvane::lzo1x_decompress_safe(packed.data(), packed.size(), out, len) == LZO::OK && len == n;
    }
    bool theirs(std::size_t n)
    {
        lzo_uint len = sizeof out;
        return ::lzo1x_decompress_safe(packed.data(), packed.size(), out, &len, nullptr) == LZO_E_OK && len == n;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    static Framing lz4v2(CompressContext::LZ4v2), lz4(CompressContext::LZ4), stub(CompressContext::COMP_STUB),
        stub_v2(CompressContext::COMP_STUBv2), lzo_stub(CompressContext::LZO_STUB);
    static Lz4Raw lz4_raw;
    static CopyOnly copy;
    static Lzo lzo;

    std::vector<bench::Case> cases = {
        {"LZ4v2 compress+decompress", PACKET,
         {{"framing", [](std::size_t n) { return lz4v2.packet(n); }},
          {"raw", [](std::size_t n) { return lz4_raw.packet(n); }}}},
        {"LZ4 compress+decompress", PACKET,
         {{"framing", [](std::size_t n) { return lz4.packet(n); }},
          {"raw", [](std::size_t n) { return lz4_raw.packet(n); }}}},
        {"LZO1X decode", PACKET,
         {{"ours", [](std::size_t n) { return lzo.ours(n); }},
          {"liblzo2", [](std::size_t n) { return lzo.theirs(n); }}}},
        {"stub swap frame+unframe", PACKET,
         {{"framing", [](std::size_t n) { return stub.packet(n); }},
          {"copy", [](std::size_t n) { return copy.packet(n); }}}},
        {"stub frame+unframe", PACKET,
         {{"framing", [](std::size_t n) { return lzo_stub.packet(n); }},
          {"copy", [](std::size_t n) { return copy.packet(n); }}}},
        {"stub-v2 frame+unframe", PACKET,
         {{"framing", [](std::size_t n) { return stub_v2.packet(n); }},
          {"copy", [](std::size_t n) { return copy.packet(n); }}}},
    };
    return bench::run_cases("bench_compress", cases, argc, argv);
}
