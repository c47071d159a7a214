#include "platform/xpc/frame.hpp"

#include <algorithm>

#include "platform/xpc/byte_reader.hpp"
#include "platform/xpc/constants.hpp"

namespace platform::xpc {

namespace {

constexpr std::size_t kLengthBytes = 4;
// kind, call id, selector length.
constexpr std::size_t kFixedHeaderBytes = 1 + 8 + 2;
constexpr std::size_t kInitialFrameCapacity = 64u << 10;

bool validSelector(std::string_view selector)
{
    return std::all_of(selector.begin(), selector.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

FrameBuilder::FrameBuilder(FrameKind kind, std::uint64_t callId, std::string_view selector) : writer_(bytes_)
{
    bytes_.reserve(64 + selector.size());
    detail::putBigEndian(bytes_, std::uint32_t{0});
    bytes_.push_back(static_cast<std::uint8_t>(kind));
    detail::putBigEndian(bytes_, callId);
    detail::putBigEndian(bytes_, static_cast<std::uint16_t>(selector.size()));
    bytes_.insert(bytes_.end(), selector.begin(), selector.end());
}

std::vector<std::uint8_t> FrameBuilder::finish()
{
    if (bytes_.size() > kMaxFrameBytes)
        return {};
    const auto length = static_cast<std::uint32_t>(bytes_.size() - kLengthBytes);
    for (std::size_t i = 0; i < kLengthBytes; ++i)
        bytes_[i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
    return std::move(bytes_);
}

bool FrameReader::feed(const std::uint8_t* bytes, std::size_t size, std::vector<Frame>& frames)
{
    while (size > 0) {
        if (current_.size() < kLengthBytes) {
            const std::size_t take = std::min(kLengthBytes - current_.size(), size);
            current_.insert(current_.end(), bytes, bytes + take);
            bytes += take;
            size -= take;
            if (current_.size() < kLengthBytes)
                return true;
            std::uint32_t length = 0;
            detail::ByteReader(current_.data(), kLengthBytes).u32(length);
            if (length < kFixedHeaderBytes || length > kMaxFrameBytes - kLengthBytes)
                return false;
            expected_ = kLengthBytes + length;
            // Memory follows the bytes that arrive, not the length a peer announces.
            current_.reserve(std::min(expected_, kInitialFrameCapacity));
            continue;
        }
        const std::size_t take = std::min(expected_ - current_.size(), size);
        current_.insert(current_.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        if (current_.size() == expected_ && !complete(frames))
            return false;
    }
    return true;
}

bool FrameReader::complete(std::vector<Frame>& frames)
{
    Frame frame;
    frame.bytes = std::move(current_);
    current_.clear();
    expected_ = 0;
    detail::ByteReader in(frame.bytes.data() + kLengthBytes, frame.bytes.size() - kLengthBytes);
    std::uint8_t kind = 0;
    std::uint16_t selectorSize = 0;
    std::string_view selector;
    if (!in.u8(kind) || !in.u64(frame.callId) || !in.u16(selectorSize) || !in.bytes(selectorSize, selector) ||
        !validSelector(selector))
        return false;
    if (kind < static_cast<std::uint8_t>(FrameKind::Hello) || kind > static_cast<std::uint8_t>(FrameKind::Failure))
        return false;
    frame.kind = static_cast<FrameKind>(kind);
    frame.selector = std::string(selector);
    frame.archiveOffset = frame.bytes.size() - in.left();
    frames.push_back(std::move(frame));
    return true;
}

}  // namespace platform::xpc
