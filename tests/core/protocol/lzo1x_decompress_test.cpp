// The LZO1X decoder against liblzo2's compressors (fast and best) and hand-made streams for each error.

#include "core/corvane/protocol/lzo1x_decompress.hpp"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

using Bytes = std::vector<unsigned char>;

enum class Level { FAST, BEST };

Bytes lzo_compress(const Bytes& in, Level level)
{
    // The library must be initialised before its compressors are used. The static runs that once,
    // and its result is checked on every call.
    static const int init = lzo_init();
    EXPECT_EQ(init, LZO_E_OK);
    // The work memory lzo1x_999 asks for is the larger of the two, so one size serves both
    // compressors.
    std::vector<unsigned char> wrk(LZO1X_999_MEM_COMPRESS);
    // Room for the worst case, where incompressible input grows: 1400 bytes get 1400 + 87 + 64 + 3
    // = 1554.
    Bytes out(in.size() + in.size() / 16 + 64 + 3);
    lzo_uint out_len = out.size();
    const int r = level == Level::FAST ? lzo1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data())
                                       : lzo1x_999_compress(in.data(), in.size(), out.data(), &out_len, wrk.data());
    EXPECT_EQ(r, LZO_E_OK);
    out.resize(out_len);
    return out;
}

// Inputs that exercise every instruction: literal runs short and long, near and far matches, long
// match lengths and distances above 16 KiB.
std::vector<std::pair<std::string, Bytes>> samples()
{
    // The fixed seed gives the same samples on every run. All of them draw from this one
    // generator, so a new draw in the middle changes the random data after it.
    std::mt19937 rng(7);
    auto random_bytes = [&rng](std::size_t n) {
        Bytes b(n);
        for (auto& c : b)
            c = static_cast<unsigned char>(rng());
        return b;
    };
    std::vector<std::pair<std::string, Bytes>> s;
    s.emplace_back("one byte", Bytes{'x'});
    s.emplace_back("three bytes", Bytes{'a', 'b', 'c'});
    const std::string text = "GET /index.html HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n\r\n";
    Bytes repeated;
    for (int i = 0; i < 40; ++i)
        repeated.insert(repeated.end(), text.begin(), text.end());
    s.emplace_back("repeated text", repeated);
    s.emplace_back("zeros", Bytes(5000, 0));
    s.emplace_back("random", random_bytes(1400));
    // A random block repeated 40 KiB later: a match farther back than 16 KiB.
    Bytes far = random_bytes(300);
    // The second copy starts 300 + 40000 = 40300 bytes after the first, still within the 48 KiB
    // that an LZO1X match can reach back.
    const Bytes filler = random_bytes(40000);
    Bytes far_match = far;
    far_match.insert(far_match.end(), filler.begin(), filler.end());
    far_match.insert(far_match.end(), far.begin(), far.end());
    s.emplace_back("far match", far_match);
    Bytes mixed;
    // Each round adds 0 to 39 random bytes, a run of 0 to 299 equal bytes and a prefix of the
    // text, so literals and matches of many lengths follow one another.
    for (int i = 0; i < 200; ++i) {
        const Bytes r = random_bytes(rng() % 40);
        mixed.insert(mixed.end(), r.begin(), r.end());
        mixed.insert(mixed.end(), rng() % 300, static_cast<unsigned char>(i));
        mixed.insert(mixed.end(), text.begin(), text.begin() + static_cast<long>(rng() % text.size()));
    }
    s.emplace_back("mixed", mixed);
    return s;
}

// out_len goes in as the room and comes back as the number of bytes produced. The output is cut to
// that on failure too, so tests can check how far a bad stream got.
int decode(const Bytes& in, std::size_t room, Bytes& out)
{
    out.assign(room, 0);
    std::size_t out_len = room;
    const int r = lzo1x_decompress_safe(in.data(), in.size(), out.data(), out_len);
    out.resize(out_len);
    return r;
}

TEST(Lzo1xDecompress, DecodesLibraryOutputByteForByte)
{
    for (const auto& [name, data] : samples()) {
        for (const Level level : {Level::FAST, Level::BEST}) {
            SCOPED_TRACE(name + (level == Level::FAST ? " lzo1x_1" : " lzo1x_999"));
            const Bytes packed = lzo_compress(data, level);
            ASSERT_LE(packed.size(), LZO::MAX_INPUT_SIZE);
            Bytes out;
            ASSERT_EQ(decode(packed, data.size(), out), LZO::OK);  // an exact fit is enough room
            EXPECT_EQ(out, data);
            // One byte less room fails as an output overrun, with what fit reported.
            EXPECT_EQ(decode(packed, data.size() - 1, out), LZO::OUTPUT_OVERRUN);
            // For the one-byte sample the room is 0, so nothing at all may be reported as
            // produced.
            EXPECT_LT(out.size(), data.size());
        }
    }
}

// The end marker is the last thing in a stream, so no proper prefix can be complete. A cut between
// instructions gives INPUT_ENDED, one inside an instruction INPUT_OVERRUN; n = 0 is the empty
// input.
TEST(Lzo1xDecompress, TruncatedStreamsNeverSucceed)
{
    for (const auto& [name, data] : samples()) {
        SCOPED_TRACE(name);
        const Bytes packed = lzo_compress(data, Level::FAST);
        // Every cut in the first 512 bytes, then every 61st: the decode of a prefix costs its length.
        for (std::size_t n = 0; n < packed.size(); n += n < 512 ? 1 : 61) {
            const Bytes cut(packed.begin(), packed.begin() + static_cast<long>(n));
            Bytes out;
            const int r = decode(cut, data.size(), out);
            ASSERT_TRUE(r == LZO::INPUT_ENDED || r == LZO::INPUT_OVERRUN) << "prefix " << n << " gave " << r;
        }
    }
}

TEST(Lzo1xDecompress, ResultCodes)
{
    // The produced count is checked for failing streams as well: it is what was written before the
    // error.
    struct Case {
        const char* what;
        Bytes in;
        int result;
        std::size_t produced;
    };
    // A first byte above 17 stands for that many literals less 17: 0x12 gives one, 0x15 four, 0x20
    // fifteen. A first byte of 0x01 asks for 1 + 3 = 4 literals, more than the two that follow.
    // After one literal, 0x04 0x00 means distance 2 with a single byte written, while 0x00 0x00
    // means distance 1 and is valid.
    const Case cases[] = {
        {"end marker alone", {0x11, 0x00, 0x00}, LZO::OK, 0},
        {"a byte after the end marker", {0x11, 0x00, 0x00, 0x00}, LZO::INPUT_NOT_CONSUMED, 0},
        {"empty input", {}, LZO::INPUT_ENDED, 0},
        {"no instruction after the first literals", {0x12, 'a'}, LZO::INPUT_ENDED, 1},
        {"literal run longer than the input", {0x01, 'a', 'b'}, LZO::INPUT_OVERRUN, 0},
        {"first literal run longer than the input", {0x20, 'a'}, LZO::INPUT_OVERRUN, 0},
        {"run length extension cut off", {0x00, 0x00}, LZO::INPUT_OVERRUN, 0},
        {"end marker cut off", {0x12, 'a', 0x11, 0x00}, LZO::INPUT_OVERRUN, 1},
        {"match before the output start", {0x12, 'a', 0x04, 0x00}, LZO::LOOKBEHIND_OVERRUN, 1},
        {"far match before the output start", {0x15, 'a', 'b', 'c', 'd', 0x00, 0x00}, LZO::LOOKBEHIND_OVERRUN, 4},
        {"end marker with length field 2", {0x12, 'a', 0x12, 0x00, 0x00}, LZO::INVALID_ENCODING, 1},
        // 'a', then a 2-byte match at distance 1 repeating it: "aaa".
        {"overlapping match", {0x12, 'a', 0x00, 0x00, 0x11, 0x00, 0x00}, LZO::OK, 3},
    };
    // 64 bytes are more than these streams need, so an output overrun cannot hide the result under
    // test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        EXPECT_EQ(decode(c.in, 64, out), c.result);
        EXPECT_EQ(out.size(), c.produced);
    }
}

TEST(Lzo1xDecompress, InputAboveLimitIsRefused)
{
    // One byte over the limit. The length alone must decide, before anything is decoded, so the
    // reported output size is 0.
    Bytes in(LZO::MAX_INPUT_SIZE + 1, 0);
    Bytes out;
    EXPECT_EQ(decode(in, 64, out), LZO::INPUT_TOO_LONG);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace corvane
