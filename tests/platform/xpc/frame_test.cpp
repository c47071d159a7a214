#include "platform/xpc/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/xpc/constants.hpp"

namespace platform::xpc {
namespace {

std::vector<std::uint8_t> frameOf(FrameKind kind, std::uint64_t id, std::string_view selector, std::int64_t value)
{
    FrameBuilder builder(kind, id, selector);
    builder.writer().integer(value);
    return builder.finish();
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
