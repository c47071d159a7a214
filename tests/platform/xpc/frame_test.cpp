#include "platform/xpc/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/xpc/coder.hpp"
#include "platform/xpc/constants.hpp"

namespace platform::xpc {
namespace {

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

    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameReader reader;
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_TRUE(reader.feed(stream.data() + at, std::min(chunk, stream.size() - at), frames));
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

TEST(FrameReader, LargeDataIsNeitherCopiedOutNorIn)
{
    const foundation::Data large(std::vector<std::uint8_t>(300u << 10, 0xa5));
    FrameBuilder builder(FrameKind::Call, 9, "bulk:reply:");
    builder.writer().integer(1);
    builder.writer().data(large);
    builder.writer().integer(2);
    const OutgoingFrame out = builder.finish();
    ASSERT_EQ(out.pieces.size(), 1u);
    EXPECT_EQ(out.pieces[0].data.bytes(), large.bytes());
    const std::vector<std::uint8_t> stream = out.flatten();
    ASSERT_EQ(stream.size(), out.size());

    // The header through the reader's own path, the body straight into the frame as a socket read would.
    FrameReader reader;
    std::vector<Frame> frames;
    ASSERT_TRUE(reader.feed(stream.data(), 100, frames));
    std::size_t at = 100;
    while (at < stream.size()) {
        const auto [room, roomSize] = reader.directRoom(1);
        ASSERT_NE(room, nullptr);
        const std::size_t take = std::min<std::size_t>({roomSize, 70000, stream.size() - at});
        std::memcpy(room, stream.data() + at, take);
        ASSERT_TRUE(reader.commit(take, frames));
        at += take;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(reader.midFrame());
    EXPECT_EQ(reader.directRoom(1).first, nullptr);

    std::vector<ArchiveNode> values;
    ASSERT_TRUE(parseArchive(frames[0].archive(), values, frames[0].bytes));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[2].integer, 2);
    const foundation::Data back = Codec<foundation::Data>::decode(values[1], {});
    EXPECT_EQ(back, large);
    const auto* frameStart = frames[0].bytes.get();
    EXPECT_TRUE(back.bytes() > frameStart && back.bytes() < frameStart + frames[0].size);
}

TEST(FrameReader, RefusesMalformedHeaders)
{
    auto withKind = [](std::uint8_t kind) {
        auto f = frameOf(FrameKind::Call, 1, "a:", 0);
        f[4] = kind;
        return f;
    };
    auto withLength = [](std::uint32_t length) {
        auto f = frameOf(FrameKind::Call, 1, "a:", 0);
        for (int i = 0; i < 4; ++i)
            f[i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
        return f;
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"kind 0", withKind(0)},
        {"an unknown kind", withKind(5)},
        {"a length shorter than the header", withLength(10)},
        {"a length beyond the frame limit", withLength(static_cast<std::uint32_t>(kMaxFrameBytes))},
        {"a selector with a blank", frameOf(FrameKind::Call, 1, "a b:", 0)},
        {"a selector longer than the frame", [] {
             auto f = frameOf(FrameKind::Call, 1, "a:", 0);
             f[13] = 0xff;
             return f;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        std::vector<Frame> frames;
        EXPECT_FALSE(reader.feed(c.bytes.data(), c.bytes.size(), frames));
        EXPECT_TRUE(frames.empty());
    }
}

TEST(FrameBuilder, RefusesFramesBeyondTheLimit)
{
    FrameBuilder builder(FrameKind::Call, 1, "a:");
    builder.writer().data(std::string(kMaxFrameBytes, 'x'));
    EXPECT_TRUE(builder.finish().empty());
}

}  // namespace
}  // namespace platform::xpc
