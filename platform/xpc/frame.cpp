/*
 * Builds outgoing frames and cuts incoming bytes back into frames. A builder writes the header
 * with a blank length, lets the archive follow through its writer, and fills the length in last,
 * when the total is known. Incoming bytes enter through feed, or through directRoom and then
 * commit; both paths share one buffer and its counters and end in complete, which checks the
 * header and hands the frame over.
 */
#include "platform/xpc/frame.hpp"

#include <algorithm>
#include <cstring>

#include "platform/xpc/byte_reader.hpp"

namespace platform::xpc {

namespace {

constexpr std::size_t kLengthBytes = 4;
// kind, call id, selector length.
constexpr std::size_t kFixedHeaderBytes = 1 + 8 + 2;

// An empty selector passes, as replies, hellos and challenges carry none. Bytes from 0x80 up fail
// whether char is signed or not.
bool validSelector(std::string_view selector)
{
    return std::all_of(selector.begin(), selector.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::size_t OutgoingFrame::size() const
{
    std::size_t total = bytes.size();
    for (const auto& piece : pieces)
        total += piece.data.size();
    return total;
}

std::vector<std::uint8_t> OutgoingFrame::flatten() const
{
    std::vector<std::uint8_t> out;
    out.reserve(size());
    std::size_t at = 0;
    // `at` counts positions in `bytes` alone, not in the joined output, and must not decrease.
    // With 20 bytes and a piece of 100 at 15, the output is 15 bytes, the 100, then the last 5.
    for (const auto& piece : pieces) {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(piece.at));
        out.insert(out.end(), piece.data.bytes(), piece.data.bytes() + piece.data.size());
        at = piece.at;
    }
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return out;
}

FrameBuilder::FrameBuilder(FrameKind kind, std::uint64_t callId, std::string_view selector)
    : writer_(frame_.bytes, &frame_.pieces)
{
    auto& bytes = frame_.bytes;
    bytes.reserve(64 + selector.size());
    detail::putBigEndian(bytes, std::uint32_t{0});
    bytes.push_back(static_cast<std::uint8_t>(kind));
    detail::putBigEndian(bytes, callId);
    detail::putBigEndian(bytes, static_cast<std::uint16_t>(selector.size()));
    bytes.insert(bytes.end(), selector.begin(), selector.end());
}

OutgoingFrame FrameBuilder::finish()
{
    const std::size_t total = frame_.size();
    if (total > kMaxFrameBytes)
        return {};
    // The prefix leaves out its own four bytes and goes highest byte first: a hello of 33 bytes
    // gets 29, stored as 0, 0, 0, 29.
    const auto length = static_cast<std::uint32_t>(total - kLengthBytes);
    for (std::size_t i = 0; i < kLengthBytes; ++i)
        frame_.bytes[i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
    return std::move(frame_);
}

OutgoingFrame challengeFrame(std::uint64_t challenge)
{
    return FrameBuilder(FrameKind::Challenge, challenge, {}).finish();
}

OutgoingFrame helloFrame(const Hello& hello)
{
    FrameBuilder frame(FrameKind::Hello, hello.callId, {});
    frame.writer().integer(kProtocolVersion);
    frame.writer().integer(hello.label);
    return frame.finish();
}

std::optional<Hello> parseHello(const std::uint8_t* bytes, std::size_t size)
{
    if (size != kHelloFrameBytes)
        return std::nullopt;
    detail::ByteReader in(bytes, size);
    std::uint32_t length = 0;
    std::uint8_t kind = 0, versionTag = 0, labelTag = 0;
    std::uint16_t selector = 0;
    std::uint64_t version = 0, label = 0;
    Hello hello;
    if (!in.u32(length) || !in.u8(kind) || !in.u64(hello.callId) || !in.u16(selector) || !in.u8(versionTag) ||
        !in.u64(version) || !in.u8(labelTag) || !in.u64(label))
        return std::nullopt;
    constexpr auto kInteger = static_cast<std::uint8_t>(Tag::Integer);
    // The label travels as an eight-byte integer, so a value over 32 bits is refused before the
    // cast below could cut it.
    if (length != kHelloFrameBytes - kLengthBytes || kind != static_cast<std::uint8_t>(FrameKind::Hello) ||
        selector != 0 || versionTag != kInteger || version != kProtocolVersion || labelTag != kInteger ||
        label > UINT32_MAX)
        return std::nullopt;
    hello.label = static_cast<std::uint32_t>(label);
    return hello;
}

bool beginsHello(const std::uint8_t* bytes, std::size_t size)
{
    // Every byte but the call id's and the label's is fixed; a label fits 32 bits.
    static const std::vector<std::uint8_t> shape = helloFrame(Hello{}).flatten();
    // Of the 33 bytes, 5 to 12 are the call id and 29 to 32 the low half of the label; these may
    // hold anything. Bytes 25 to 28, the label's high half, must match the zeros in `shape`.
    constexpr std::size_t kCallId = kLengthBytes + 1;
    constexpr std::size_t kLabelLow = kHelloFrameBytes - 4;
    for (std::size_t i = 0; i < std::min(size, shape.size()); ++i)
        if ((i < kCallId || i >= kCallId + 8) && i < kLabelLow && bytes[i] != shape[i])
            return false;
    return size <= shape.size();
}

bool FrameReader::feed(const std::uint8_t* bytes, std::size_t size, std::vector<Frame>& frames)
{
    while (size > 0) {
        if (!current_) {
            const std::size_t take = std::min(kLengthBytes - headerSize_, size);
            std::memcpy(header_ + headerSize_, bytes, take);
            headerSize_ += take;
            bytes += take;
            size -= take;
            if (headerSize_ < kLengthBytes)
                return true;
            std::uint32_t length = 0;
            detail::ByteReader(header_, kLengthBytes).u32(length);
            if (length < kFixedHeaderBytes || length > maxFrame_ - kLengthBytes)
                return false;
            // Allocated at the announced size, which costs address space only: memory is used as the
            // bytes arrive.
            expected_ = kLengthBytes + length;
            // Plain new leaves the bytes unset; make_shared would zero them and so touch every
            // page.
            current_ = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[expected_]);
            std::memcpy(current_.get(), header_, kLengthBytes);
            filled_ = kLengthBytes;
            headerSize_ = 0;
            continue;
        }
        const std::size_t take = std::min(expected_ - filled_, size);
        std::memcpy(current_.get() + filled_, bytes, take);
        filled_ += take;
        bytes += take;
        size -= take;
        // One call may finish several frames: complete() clears `current_`, so the loop goes on
        // with the next prefix. Frames appended before a malformed one stay in `frames`.
        if (filled_ == expected_ && !complete(frames))
            return false;
    }
    return true;
}

// The pointer leads into the frame under way and is good only until that frame completes. While
// the length prefix is still being gathered there is no room, and bytes must go through feed.
std::pair<std::uint8_t*, std::size_t> FrameReader::directRoom(std::size_t atLeast)
{
    if (!current_ || expected_ - filled_ < atLeast)
        return {nullptr, 0};
    return {current_.get() + filled_, expected_ - filled_};
}

bool FrameReader::commit(std::size_t count, std::vector<Frame>& frames)
{
    filled_ += std::min(count, expected_ - filled_);
    return filled_ < expected_ || complete(frames);
}

bool FrameReader::complete(std::vector<Frame>& frames)
{
    Frame frame;
    frame.bytes = std::move(current_);
    frame.size = expected_;
    current_ = nullptr;
    expected_ = 0;
    filled_ = 0;
    detail::ByteReader in(frame.bytes.get() + kLengthBytes, frame.size - kLengthBytes);
    std::uint8_t kind = 0;
    std::uint16_t selectorSize = 0;
    std::string_view selector;
    if (!in.u8(kind) || !in.u64(frame.callId) || !in.u16(selectorSize) || !in.bytes(selectorSize, selector) ||
        !validSelector(selector))
        return false;
    // Checked before the cast; the bounds rely on Hello and Challenge being the lowest and highest
    // kinds, with no gaps between.
    if (kind < static_cast<std::uint8_t>(FrameKind::Hello) || kind > static_cast<std::uint8_t>(FrameKind::Challenge))
        return false;
    frame.kind = static_cast<FrameKind>(kind);
    frame.selector = std::string(selector);
    // What is left unread is the archive: a selector of 12 characters puts it at 15 + 12 = 27.
    frame.archiveOffset = frame.size - in.left();
    frames.push_back(std::move(frame));
    return true;
}

}  // namespace platform::xpc
