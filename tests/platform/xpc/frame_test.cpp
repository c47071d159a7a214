/*
 * Checks the wire format from both sides: frames built by FrameBuilder are flattened to bytes,
 * then cut up again by FrameReader or examined by the hello parser. A frame opens with a
 * big-endian length, a kind byte, an eight-byte call id and the selector's length, followed by the
 * selector and the archived values. The malformed cases overwrite single bytes at those offsets,
 * so a change of layout means changing the indexes here too. The size limit is tested on reading
 * as well as on building.
 */
#include "platform/xpc/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/xpc/coder.hpp"
#include "platform/xpc/constants.hpp"

namespace platform::xpc {
namespace {

// Gives the bytes of a whole frame whose archive holds one integer, ready to be joined into a
// stream or damaged.
std::vector<std::uint8_t> frameOf(FrameKind kind, std::uint64_t id, std::string_view selector, std::int64_t value)
{
    FrameBuilder builder(kind, id, selector);
    builder.writer().integer(value);
    return builder.finish().flatten();
}

TEST(FrameReader, CutsAStreamIntoFramesHoweverItArrives)
{
    std::vector<std::uint8_t> stream;
    for (const auto& f : {frameOf(FrameKind::Hello, 0, "", 1), frameOf(FrameKind::Call, 7, "countOf:reply:", -2),
                          frameOf(FrameKind::Reply, 7, "", 3), frameOf(FrameKind::Failure, 8, "", kConnectionReplyInvalid)})
        stream.insert(stream.end(), f.begin(), f.end());

    // One byte at a time splits every field, five bytes makes pieces straddle the frame borders,
    // and the full size delivers all four frames in a single feed.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameReader reader;
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_TRUE(reader.feed(stream.data() + at, std::min(chunk, stream.size() - at), frames));
        // The stream ends exactly on a frame border, so nothing may be left half read.
        EXPECT_FALSE(reader.midFrame());
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[1].kind, FrameKind::Call);
        EXPECT_EQ(frames[1].callId, 7u);
        EXPECT_EQ(frames[1].selector, "countOf:reply:");
        std::vector<ArchiveNode> values;
        ASSERT_TRUE(parseArchive(frames[1].archive(), values));
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].integer, -2);
        EXPECT_EQ(frames[3].kind, FrameKind::Failure);
        EXPECT_EQ(frames[3].callId, 8u);
    }
}

// Follows one large value through both directions and compares addresses as well as contents,
// since a copy would have equal contents.
TEST(FrameReader, LargeDataIsNeitherCopiedOutNorIn)
{
    const foundation::Data large(std::vector<std::uint8_t>(300u << 10, 0xa5));
    FrameBuilder builder(FrameKind::Call, 9, "bulk:reply:");
    builder.writer().integer(1);
    builder.writer().data(large);
    builder.writer().integer(2);
    const OutgoingFrame out = builder.finish();
    // The large value travels as a piece of its own that points at the caller's storage; the small
    // integers around it do not become pieces.
    ASSERT_EQ(out.pieces.size(), 1u);
    EXPECT_EQ(out.pieces[0].data.bytes(), large.bytes());
    const std::vector<std::uint8_t> stream = out.flatten();
    ASSERT_EQ(stream.size(), out.size());

    // The header through the reader's own path, the body straight into the frame as a socket read would.
    FrameReader reader;
    std::vector<Frame> frames;
    // The first 100 bytes cover the header, the selector and the start of the archive, after which
    // the reader knows the frame's size and can offer room inside it.
    ASSERT_TRUE(reader.feed(stream.data(), 100, frames));
    std::size_t at = 100;
    while (at < stream.size()) {
        const auto [room, roomSize] = reader.directRoom(1);
        ASSERT_NE(room, nullptr);
        // At most 70000 bytes are taken at a time, so the 307200 bytes of data need at least five
        // rounds and commit() has to carry on from a partly filled frame.
        const std::size_t take = std::min<std::size_t>({roomSize, 70000, stream.size() - at});
        std::memcpy(room, stream.data() + at, take);
        ASSERT_TRUE(reader.commit(take, frames));
        at += take;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(reader.midFrame());
    // With the frame complete there is no body left to fill, so no direct room is offered and the
    // next header must go through feed().
    EXPECT_EQ(reader.directRoom(1).first, nullptr);

    std::vector<ArchiveNode> values;
    // Passing the frame's buffer along lets the parsed data share it instead of being copied out.
    ASSERT_TRUE(parseArchive(frames[0].archive(), values, frames[0].bytes));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[2].integer, 2);
    const foundation::Data back = Codec<foundation::Data>::decode(values[1], {});
    EXPECT_EQ(back, large);
    const auto* frameStart = frames[0].bytes.get();
    // The decoded bytes lie strictly inside the received frame, which shows that they are a view
    // of it.
    EXPECT_TRUE(back.bytes() > frameStart && back.bytes() < frameStart + frames[0].size);
}

TEST(FrameReader, RefusesMalformedHeaders)
{
    auto withKind = [](std::uint8_t kind) {
        auto f = frameOf(FrameKind::Call, 1, "a:", 0);
        // Byte 4 follows the four length bytes and holds the kind.
        f[4] = kind;
        return f;
    };
    auto withLength = [](std::uint32_t length) {
        auto f = frameOf(FrameKind::Call, 1, "a:", 0);
        // Writes the length with its highest byte first: 10 becomes 00 00 00 0a, as the shift runs
        // 24, 16, 8, 0.
        for (int i = 0; i < 4; ++i)
            f[i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
        return f;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"kind 0", withKind(0)},
        {"an unknown kind", withKind(6)},
        {"a length shorter than the header", withLength(10)},
        {"a length beyond the frame limit", withLength(static_cast<std::uint32_t>(kMaxFrameBytes))},
        {"a selector with a blank", frameOf(FrameKind::Call, 1, "a b:", 0)},
        {"a selector longer than the frame", [] {
             auto f = frameOf(FrameKind::Call, 1, "a:", 0);
             // Byte 13 is the high byte of the selector's length, so the length claims at least
             // 0xff00 bytes in a frame of a few dozen.
             f[13] = 0xff;
             return f;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        std::vector<Frame> frames;
        EXPECT_FALSE(reader.feed(c.bytes.data(), c.bytes.size(), frames));
        // A refused header must not leave a partial frame behind for the caller to handle.
        EXPECT_TRUE(frames.empty());
    }
}

// The hello has one shape and size: anything else is no hello, however well it would parse as a frame,
// and known as none from its first wrong byte.
TEST(Hello, OnlyTheExactShapeIsAHello)
{
    // The eight bytes of the call id all differ, so a swapped or shifted byte would show in the
    // parsed value.
    const auto bytes = helloFrame(Hello{0x0102030405060708, 7}).flatten();
    ASSERT_EQ(bytes.size(), kHelloFrameBytes);
    const auto hello = parseHello(bytes.data(), bytes.size());
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->callId, 0x0102030405060708u);
    EXPECT_EQ(hello->label, 7u);

    const auto changed = [&](std::size_t at, std::uint8_t value) {
        auto b = bytes;
        b[at] = value;
        return b;
    };
    auto longer = bytes;
    longer.push_back(0);
    // The length grows along with the added byte, so the frame is consistent in itself and is
    // refused only for not having the hello's size.
    longer[3] += 1;
    // The offsets follow the layout: the selector's length ends at 14, the version is a tag at 15
    // with its integer in 16 to 23, and the label a tag at 24 with its integer in 25 to 32. A 1 at
    // byte 28 therefore adds 2 to the power 32 to the label.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"a length that does not match", changed(3, 30)},
        {"a call", changed(4, static_cast<std::uint8_t>(FrameKind::Call))},
        {"a selector", changed(14, 1)},
        {"a version that is not an integer", changed(15, static_cast<std::uint8_t>(Tag::Double))},
        {"another version", changed(23, kProtocolVersion + 1)},
        {"a label that is not an integer", changed(24, static_cast<std::uint8_t>(Tag::String))},
        {"a label beyond 32 bits", changed(28, 1)},
        {"one byte more", longer},
        {"one byte less", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)},
        {"a challenge", challengeFrame(1).flatten()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseHello(c.bytes.data(), c.bytes.size()));
        // A hello cut short may still become one; anything else is known at its first wrong byte.
        const bool cutShort = c.bytes.size() < bytes.size() && std::equal(c.bytes.begin(), c.bytes.end(), bytes.begin());
        // Of these cases only "one byte less" is a true prefix of the hello, so it alone is
        // expected to count as a beginning.
        EXPECT_EQ(beginsHello(c.bytes.data(), c.bytes.size()), cutShort);
    }
    // Covers each prefix from the empty one, where nothing has arrived yet, to the complete hello.
    for (std::size_t size = 0; size <= bytes.size(); ++size)
        EXPECT_TRUE(beginsHello(bytes.data(), size)) << size;
    EXPECT_EQ(challengeFrame(1).size(), kChallengeFrameBytes);
}

TEST(FrameBuilder, RefusesFramesBeyondTheLimit)
{
    FrameBuilder builder(FrameKind::Call, 1, "a:");
    // The data alone already fills the limit, so the header and selector push the frame over it.
    // finish() reports that with an empty frame, which callers have to check for.
    builder.writer().data(std::string(kMaxFrameBytes, 'x'));
    EXPECT_TRUE(builder.finish().empty());
}

}  // namespace
}  // namespace platform::xpc
