/*
 * Works out where data starts inside a buffer and how much storage each buffer use needs. A Frame
 * holds one FrameContext per use, and prepare_buffer applies a context to a buffer, asking
 * aligned_headroom for the start offset.
 */
#include "core/corvane/foundation/frame.hpp"

#include <cstdint>
#include <utility>

namespace corvane {

namespace {

template <std::size_t... I>
std::array<FrameContext, sizeof...(I)> filled(const FrameContext& fc, std::index_sequence<I...>)
{
    // FrameContext has no default constructor, so the array is built in one step, with one copy of
    // fc per index.
    return {((void)I, fc)...};
}

FrameContext default_context() noexcept
{
    // Capacity comes to 128 + 4096 + 3968 + 16 = 8208 bytes.
    return FrameContext(128, 4096, 3968, 0, 16, 0);
}

}  // namespace

FrameContext::FrameContext(std::size_t headroom, std::size_t payload, std::size_t tailroom,
                           std::size_t align_offset, std::size_t align_size, std::uint32_t buffer_flags) noexcept
    : headroom_(headroom),
      payload_(payload),
      tailroom_(tailroom),
      align_offset_(align_offset),
      align_size_(align_size),
      buffer_flags_(buffer_flags),
      full_headroom_(headroom + align_size),
      capacity_(headroom + payload + tailroom + align_size)
{
}

std::size_t FrameContext::aligned_headroom(const void* storage) const noexcept
{
    if (align_size_ <= 1)
        return headroom_;
    // Distance from the position up to the next multiple of align_size.
    const std::uintptr_t pos = reinterpret_cast<std::uintptr_t>(storage) + headroom_ + align_offset_;
    // With alignment 16 and a remainder of 5 the pad is 11. The outer modulo turns a pad of 16
    // into 0 when the position is already aligned.
    return headroom_ + static_cast<std::size_t>((align_size_ - pos % align_size_) % align_size_);
}

void FrameContext::prepare_buffer(Buffer& buf) const
{
    // The reset must come first: it may replace the storage, and the pad depends on the storage
    // address.
    buf.reset(capacity_, buffer_flags_);
    buf.init_headroom(aligned_headroom(buf.data_raw()));
}

Frame::Frame() noexcept : Frame(default_context()) {}

Frame::Frame(const FrameContext& fc) noexcept
    : contexts_(filled(fc, std::make_index_sequence<N_ALIGN_CONTEXTS>{}))
{
}

void Frame::equalize_capacity(std::uint16_t mask) noexcept
{
    std::size_t largest = 0;
    for (std::size_t i = 0; i < N_ALIGN_CONTEXTS; ++i)
        if ((mask & (1u << i)) && contexts_[i].capacity_ > largest)
            largest = contexts_[i].capacity_;
    // A second pass is needed because the largest value is known only after every selected context
    // was seen.
    for (std::size_t i = 0; i < N_ALIGN_CONTEXTS; ++i)
        if ((mask & (1u << i)) && contexts_[i].capacity_ < largest)
            contexts_[i].capacity_ = largest;
}

}  // namespace corvane
