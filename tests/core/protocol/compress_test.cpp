// Compression framing: the byte layouts of every object, LZ4 round trips, asymmetric objects, the
// fallback when LZ4 cannot run, and the decoding of LZO packets made by liblzo2.

#include "core/corvane/protocol/compress_context.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lzo/lzo1x.h>

#include <random>
#include <string>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using Bytes = std::vector<unsigned char>;
using CC = CompressContext;

Bytes bytes(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// Every compressor a test makes shares the fixture's frame and stats, so the error count adds up
// across objects, while each test starts again from zero.
class CompressTest : public testing::Test {
protected:
    // A packet as the data path hands it over: some headroom and tailroom around the payload.
    static BufferAllocated packet(const Bytes& payload, std::size_t headroom = 64, std::size_t tailroom = 64)
    {
        // The capacity is exactly the three parts, so passing 0 for headroom or tailroom really
        // leaves no spare byte on that side.
        BufferAllocated buf(headroom + payload.size() + tailroom);
        buf.init_headroom(headroom);
        buf.write(payload.data(), payload.size());
        return buf;
    }
    // Copies only the live bytes; the room around them is not part of the comparison.
    static Bytes contents(const Buffer& buf) { return Bytes(buf.c_data(), buf.c_data() + buf.size()); }

    Compress::Ptr make(CC::Type method, bool asym = false)
    {
        // The context is a temporary and only the compressor lives on. A test that alters the
        // frame does so before calling this.
        return CC(method, asym).new_compressor(frame, stats);
    }
    std::uint64_t errors() const { return stats->get_error_count(Error::COMPRESS_ERROR); }

    Frame::Ptr frame{new Frame()};
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats()};
};

// Sent layouts and their decoding, for payloads that are not compressed.
TEST_F(CompressTest, FramingLayouts)
{
    // A marker byte leads the older framings. Without swap (FA) the payload follows unchanged;
    // with swap (FB) the marker takes the first byte's place and that byte goes last, so ABC
    // becomes FB B C A. The v2 framing adds nothing unless the payload starts with 0x50, the
    // letter P, which a receiver would take for a header; then 50 00 goes in front.
    struct Case {
        const char* what;
        CC::Type method;
        bool hint;
        Bytes payload;
        Bytes framed;
    };
    const Case cases[] = {
        {"stub without swap", CC::LZO_STUB, true, bytes("ABC"), {0xFA, 'A', 'B', 'C'}},
        {"stub with swap", CC::COMP_STUB, true, bytes("ABC"), {0xFB, 'B', 'C', 'A'}},
        {"stub with swap, one byte", CC::COMP_STUB, true, bytes("A"), {0xFB, 'A'}},
        {"any frames like the stub", CC::ANY, true, bytes("ABC"), {0xFB, 'B', 'C', 'A'}},
        {"any-lzo frames like the lzo stub", CC::ANY_LZO, true, bytes("ABC"), {0xFA, 'A', 'B', 'C'}},
        {"lzo-asym without swap", CC::LZO, true, bytes("ABC"), {0xFA, 'A', 'B', 'C'}},
        {"lzo-asym with swap", CC::LZO_SWAP, true, bytes("ABC"), {0xFB, 'B', 'C', 'A'}},
        {"stub v2", CC::COMP_STUBv2, true, bytes("ABC"), bytes("ABC")},
        {"stub v2, marker byte first", CC::COMP_STUBv2, true, bytes("PQ"), {0x50, 0x00, 'P', 'Q'}},
        {"lz4 without hint", CC::LZ4, false, bytes("ABC"), {0xFB, 'B', 'C', 'A'}},
        {"lz4 not worth it", CC::LZ4, true, bytes("ABC"), {0xFB, 'B', 'C', 'A'}},
        {"lz4v2 without hint", CC::LZ4v2, false, bytes("ABC"), bytes("ABC")},
        {"lz4v2, marker byte first", CC::LZ4v2, false, bytes("PQ"), {0x50, 0x00, 'P', 'Q'}},
        {"null", CC::NONE, true, bytes("ABC"), bytes("ABC")},
        {"empty packet", CC::COMP_STUB, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Compress::Ptr comp = make(c.method);
        BufferAllocated buf = packet(c.payload);
        comp->compress(buf, c.hint);
        EXPECT_EQ(contents(buf), c.framed);
        // The same object undoes its own framing, so each row checks both directions.
        comp->decompress(buf);
        EXPECT_EQ(contents(buf), c.payload);
    }
    EXPECT_EQ(errors(), 0u);
}

TEST_F(CompressTest, SwapGrowsAPacketWithoutTailroom)
{
    const Compress::Ptr comp = make(CC::COMP_STUB);
    // Swapping appends the displaced first byte, and this packet has no tail byte to hold it, so
    // the compressor has to find the room itself.
    BufferAllocated buf = packet(bytes("ABC"), 4, 0);
    comp->compress(buf, false);
    EXPECT_EQ(contents(buf), (Bytes{0xFB, 'B', 'C', 'A'}));
    // The extra room must not leave the caller's buffer marked as growable.
    EXPECT_EQ(buf.flags() & BufAllocFlags::MAY_GROW, 0u);
}

TEST_F(CompressTest, VersionTwoHeaderMovesPayloadWithoutHeadroom)
{
    const Compress::Ptr comp = make(CC::COMP_STUBv2);
    // There is no headroom for the two header bytes, so the payload has to move back into the two
    // bytes of tailroom.
    BufferAllocated buf = packet(bytes("PQ"), 0, 2);
    comp->compress(buf, false);
    EXPECT_EQ(contents(buf), (Bytes{0x50, 0x00, 'P', 'Q'}));

    // One spare byte cannot take a two-byte header, so the call throws.
    BufferAllocated full = packet(bytes("PQ"), 0, 1);
    EXPECT_EQ(test::what_of<BufferException>([&] { comp->compress(full, false); }), "buffer_headroom");
    // The stub without swap puts its single marker in front and does not shift the payload, so
    // missing headroom is an error here, with a different text.
    BufferAllocated no_headroom = packet(bytes("ABC"), 0, 0);
    EXPECT_EQ(test::what_of<BufferException>([&] { make(CC::LZO_STUB)->compress(no_headroom, false); }),
              "buffer_push_front_headroom");
}

// Received packets that an object cannot handle: counted and emptied, or a buffer error.
TEST_F(CompressTest, UndecodablePackets)
{
    struct Case {
        const char* what;
        CC::Type method;
        bool asym;
        Bytes received;
    };
    // Rows cover a leading byte the object does not handle, an unknown operation after 0x50, and a
    // known marker followed by broken or missing compressed data.
    const Case cases[] = {
        {"stub, unknown byte", CC::COMP_STUB, false, {0x42, 'A'}},
        {"stub, lz4 byte", CC::COMP_STUB, false, {0x69, 'A'}},
        {"stub v2, unknown operation", CC::COMP_STUBv2, false, {0x50, 0x02, 'A'}},
        {"lzo-asym, unknown byte", CC::LZO, false, {0x69, 'A'}},
        {"lzo-asym, damaged lzo", CC::LZO, false, {0x66, 0x01, 'a'}},
        {"lz4, plain byte", CC::LZ4, false, {0xFA, 'A'}},
        {"lz4, lzo byte", CC::LZ4, false, {0x66, 'A'}},
        {"lz4, damaged lz4", CC::LZ4, false, {0x69, 0xFF, 0xFF}},
        {"lz4, no data", CC::LZ4, false, {0x69}},
        {"lz4v2, unknown operation", CC::LZ4v2, true, {0x50, 0x07, 'A'}},
        {"lz4v2, damaged lz4", CC::LZ4v2, false, {0x50, 0x01, 0xF0}},
    };
    std::uint64_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BufferAllocated buf = packet(c.received);
        // Bad input from the peer does not throw: the packet is emptied and the shared counter
        // rises by exactly one.
        make(c.method, c.asym)->decompress(buf);
        EXPECT_TRUE(buf.empty());
        EXPECT_EQ(errors(), ++expected);
    }

    // A lone 0x50 promises an operation byte that is not there. Reading it throws a buffer error
    // instead of counting one, unlike the rows above.
    BufferAllocated lone_marker = packet({0x50});
    EXPECT_EQ(test::what_of<BufferException>([&] { make(CC::COMP_STUBv2)->decompress(lone_marker); }),
              "buffer_const_index");
    BufferAllocated empty = packet({});
    make(CC::COMP_STUBv2)->compress(empty, false);  // an empty packet gets no header
    EXPECT_TRUE(empty.empty());
}

TEST_F(CompressTest, Lz4RoundTrips)
{
    // 30 repeats of 44 characters give 1320 bytes, repetitive enough for LZ4 to shrink.
    Bytes text;
    for (int i = 0; i < 30; ++i)
        for (const char c : std::string_view("the quick brown fox jumps over the lazy dog "))
            text.push_back(static_cast<unsigned char>(c));
    for (const CC::Type method : {CC::LZ4, CC::LZ4v2}) {
        for (const Bytes& payload : {Bytes(1000, 0), text}) {
            SCOPED_TRACE(CC::method_to_string(method));
            const Compress::Ptr comp = make(method);
            BufferAllocated buf = packet(payload);
            comp->compress(buf, true);
            // Stops here if the packet was sent uncompressed, because the marker checks below only
            // hold for a compressed one.
            ASSERT_LT(buf.size(), payload.size());
            if (method == CC::LZ4) {
                EXPECT_EQ(buf[0], 0x69);
            } else {
                // The v2 header is two bytes, with operation 1 for LZ4 where 0 stands for
                // uncompressed data.
                EXPECT_EQ(buf[0], 0x50);
                EXPECT_EQ(buf[1], 0x01);
            }
            comp->decompress(buf);
            EXPECT_EQ(contents(buf), payload);
        }
    }
    EXPECT_EQ(errors(), 0u);
}

// The swap layout of an LZ4 packet: the compressed block's first byte travels last.
TEST_F(CompressTest, Lz4SwapLayout)
{
    const Bytes payload(1000, 0);
    // With LZ4_compressBound bytes of output space the call cannot run out of room, so its result
    // is the block size and the resize trims the rest.
    Bytes block(LZ4_compressBound(1000));
    block.resize(static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                                                reinterpret_cast<char*>(block.data()), 1000,
                                                                static_cast<int>(block.size()))));
    // Expected bytes are built by hand from a block made directly with LZ4: the marker overwrites
    // the first byte, which is appended, so the packet is one byte longer than the block.
    Bytes framed = block;
    framed[0] = 0x69;
    framed.push_back(block[0]);

    BufferAllocated buf = packet(payload);
    make(CC::LZ4)->compress(buf, true);
    EXPECT_EQ(contents(buf), framed);
}

TEST_F(CompressTest, AsymmetricObjectsNeverCompressButDecompress)
{
    // 1000 equal bytes would shrink well, so an unshrunk packet shows that asym alone prevented
    // compression.
    const Bytes payload(1000, 'z');
    Bytes block(LZ4_compressBound(1000));
    block.resize(static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                                                reinterpret_cast<char*>(block.data()), 1000,
                                                                static_cast<int>(block.size()))));
    // The same block in both layouts: v2 puts two bytes in front and keeps the order, v1 swaps the
    // first byte to the end.
    Bytes v2 = {0x50, 0x01};
    v2.insert(v2.end(), block.begin(), block.end());
    Bytes v1 = block;
    v1[0] = 0x69;
    v1.push_back(block[0]);

    struct Case {
        CC::Type method;
        Bytes sent_first_bytes;
        Bytes received;
    };
    const Case cases[] = {
        {CC::LZ4v2, {'z', 'z'}, v2},
        {CC::LZ4, {0xFB, 'z'}, v1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CC::method_to_string(c.method));
        const Compress::Ptr comp = make(c.method, true);
        BufferAllocated out = packet(payload);
        comp->compress(out, true);
        // LZ4 adds its one marker byte, giving 1001. LZ4v2 stays at 1000, since 'z' is not 0x50
        // and needs no header.
        EXPECT_EQ(out.size(), payload.size() + (c.method == CC::LZ4 ? 1 : 0));
        EXPECT_EQ(Bytes(out.c_data(), out.c_data() + 2), c.sent_first_bytes);
        BufferAllocated in = packet(c.received);
        comp->decompress(in);
        EXPECT_EQ(contents(in), payload);
    }
    EXPECT_EQ(errors(), 0u);
}

// When the compression work buffer is too small for LZ4's worst case the packet is counted and sent
// with the no-compression framing, never emptied.
TEST_F(CompressTest, Lz4FallsBackToUncompressedFraming)
{
    // For 1000 bytes LZ4's worst case is 1019, far above what this context offers, although 1000
    // zeros would really compress to a few bytes. The test is on the bound, not on the actual
    // result.
    frame->set_context(Frame::COMPRESS_WORK, FrameContext(16, 64, 0, 0, 0, 0));
    const Bytes payload(1000, 0);
    for (const CC::Type method : {CC::LZ4, CC::LZ4v2}) {
        SCOPED_TRACE(CC::method_to_string(method));
        BufferAllocated buf = packet(payload);
        make(method)->compress(buf, true);
        // LZ4v2 sends the payload as it is, because its first byte is 0 and not 0x50.
        Bytes expected = payload;
        if (method == CC::LZ4)
            expected.insert(expected.begin(), 0xFB);  // swap of a zero payload: FB, then 999 + 1 zeros
        EXPECT_EQ(contents(buf), expected);
    }
    // One error for each method, though both packets were still sent.
    EXPECT_EQ(errors(), 2u);
}

TEST_F(CompressTest, DecompressionIsBoundedByTheWorkContextPayload)
{
    // Only the decompression context is reduced, so compressing below still succeeds and the
    // single error comes from unpacking 1000 bytes into less space.
    frame->set_context(Frame::DECOMPRESS_WORK, FrameContext(16, 500, 16, 0, 0, 0));
    const Bytes payload(1000, 0);
    BufferAllocated buf = packet(payload);
    make(CC::LZ4v2)->compress(buf, true);
    make(CC::LZ4v2)->decompress(buf);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(errors(), 1u);
}

TEST_F(CompressTest, LzoPacketsFromAPeer)
{
    // The library has to be initialised before its compressor is called.
    ASSERT_EQ(lzo_init(), LZO_E_OK);
    Bytes payload;
    for (int i = 0; i < 50; ++i)
        for (const char c : std::string_view("lzo from the server "))
            payload.push_back(static_cast<unsigned char>(c));
    std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
    // 1000 bytes of payload give a buffer of 1129, enough even for data that LZO makes larger. The
    // call stores the real size in len, and the block is cut to it.
    Bytes block(payload.size() + payload.size() / 16 + 67);
    lzo_uint len = block.size();
    ASSERT_EQ(lzo1x_1_compress(payload.data(), payload.size(), block.data(), &len, wrk.data()), LZO_E_OK);
    block.resize(len);

    // Marker 0x66 goes in front of the intact block. In the swapped form 0x67 replaces the block's
    // first byte, which travels last.
    Bytes plain = {0x66};
    plain.insert(plain.end(), block.begin(), block.end());
    Bytes swapped = block;
    swapped.push_back(block[0]);
    swapped[0] = 0x67;

    struct Case {
        const char* what;
        CC::Type method;
        Bytes received;
    };
    // The stubs never offer LZO in these layouts when sending, yet they must decode a peer's LZO
    // packet.
    const Case cases[] = {
        {"stub, unsolicited", CC::COMP_STUB, plain},
        {"lzo stub, unsolicited", CC::LZO_STUB, plain},
        {"lzo-asym", CC::LZO, plain},
        {"lzo-asym, swap layout", CC::LZO_SWAP, swapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BufferAllocated buf = packet(c.received);
        make(c.method)->decompress(buf);
        EXPECT_EQ(contents(buf), payload);
    }
    EXPECT_EQ(errors(), 0u);
}

TEST_F(CompressTest, ObjectsLogTheirSetUp)
{
    // Has to exist before the first object, since the lines are written while the objects are
    // being made.
    test::LogCapture log;
    make(CC::COMP_STUBv2);
    make(CC::LZ4, true);
    make(CC::LZ4v2);
    make(CC::LZO_SWAP, true);
    make(CC::COMP_STUB);
    // Five objects give six lines: COMP_STUB logs an asymmetric LZO set-up before its own line, so
    // the order matters.
    EXPECT_EQ(log.text(),
              "Comp-stubV2 init\n"
              "LZ4 init asym=1\n"
              "LZ4v2 init asym=0\n"
              "LZO-ASYM init swap=1 asym=1\n"
              "LZO-ASYM init swap=0 asym=1\n"
              "Comp-stub init swap=1\n");
}

TEST(CompressContext, Methods)
{
    struct Row {
        CC::Type method;
        const char* name;
        const char* object;
        unsigned overhead;
        const char* peer_info;
    };
    // A null object name marks a method that cannot be created. SNAPPY still has a name, and a
    // value outside the known methods is reported as NONE but, unlike the real NONE, has an
    // overhead of 1. The overhead is the most a framing may add: v2 reports 2 although most
    // payloads get no header.
    const Row rows[] = {
        {CC::NONE, "NONE", "null", 0, ""},
        {CC::COMP_STUB, "COMP_STUB", "stub", 1, "IV_LZO_STUB=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n"},
        {CC::COMP_STUBv2, "COMP_STUBv2", "stubv2", 2, "IV_LZO_STUB=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n"},
        {CC::ANY, "ANY", "stub", 1,
         "IV_LZO=1\nIV_LZO_SWAP=1\nIV_LZ4=1\nIV_LZ4v2=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n"},
        {CC::ANY_LZO, "ANY_LZO", "stub", 1, "IV_LZO=1\nIV_LZO_SWAP=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n"},
        {CC::LZO, "LZO", "lzo-asym", 1, "IV_LZO=1\n"},
        {CC::LZO_SWAP, "LZO_SWAP", "lzo-asym", 1, "IV_LZO_SWAP=1\n"},
        {CC::LZO_STUB, "LZO_STUB", "stub", 1, "IV_LZO_STUB=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n"},
        {CC::LZ4, "LZ4", "lz4", 1, "IV_LZ4=1\n"},
        {CC::LZ4v2, "LZ4v2", "lz4v2", 2, "IV_LZ4v2=1\n"},
        {CC::SNAPPY, "SNAPPY", nullptr, 1, ""},
        {static_cast<CC::Type>(11), "NONE", nullptr, 1, ""},
    };
    const Frame::Ptr frame(new Frame());
    const SessionStats::Ptr stats(new SessionStats());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const CC ctx(r.method, false);
        EXPECT_STREQ(CC::method_to_string(r.method), r.name);
        EXPECT_EQ(ctx.framing_overhead(), r.overhead);
        EXPECT_EQ(ctx.peer_info_string(), r.peer_info);
        // Availability must agree with what new_compressor does below: a usable object, or an
        // exception.
        EXPECT_EQ(CC::method_available(r.method), r.object != nullptr);
        if (r.object)
            EXPECT_STREQ(ctx.new_compressor(frame, stats)->name(), r.object);
        else
            test::expect_what<CC::compressor_unavailable>([&] { ctx.new_compressor(frame, stats); },
                                                          "compressor_unavailable");
    }
}

TEST(CompressContext, MethodFromName)
{
    // Matching is exact: upper case, a trailing space and the empty string all give NONE. "any"
    // does too, although ANY is a method, while "snappy" is recognised even though no compressor
    // exists for it.
    const std::pair<const char*, CC::Type> names[] = {
        {"stub", CC::COMP_STUB}, {"stub-v2", CC::COMP_STUBv2}, {"lzo", CC::LZO},       {"lzo-swap", CC::LZO_SWAP},
        {"lzo-stub", CC::LZO_STUB}, {"lz4", CC::LZ4},          {"lz4-v2", CC::LZ4v2},  {"snappy", CC::SNAPPY},
        {"LZ4", CC::NONE},       {"any", CC::NONE},            {"", CC::NONE},         {"lz4 ", CC::NONE},
    };
    for (const auto& [name, method] : names)
        EXPECT_EQ(CC::method_from_name(name), method) << name;
}

}  // namespace
}  // namespace corvane
