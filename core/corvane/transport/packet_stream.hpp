#pragma once
// Cuts a byte stream into packets, each sent as a big-endian length of sizeof(SIZE_TYPE) bytes followed
// by that many bytes (the stream transports' framing). A length prefix and a packet may be split over
// any number of reads, and one read may carry any number of packets.
//
// The reassembler avoids copies: when a read holds exactly one whole packet, or the start of one, it
// takes the read's storage over by swapping buffers, and copies only when a read carries more than one
// packet or a split length prefix has to be joined.
//
// Every length is checked before it is used: a zero length, or one above the frame context's payload
// when the context does not allow growth, throws embedded_packet_size_error; the held packet never
// grows past its declared length.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"

namespace corvane {

template <typename SIZE_TYPE>
class PacketStream {
public:
    CRVN_SIMPLE_EXCEPTION(embedded_packet_size_error);
    CRVN_SIMPLE_EXCEPTION(packet_not_fully_formed);

    // Adds stream bytes from the front of `buf`, consuming them: at most up to the end of the packet
    // being assembled, so that the caller calls again while `buf` still holds bytes. `buf` may come back
    // with other storage (the stream's former, empty one) when its storage was taken over.
    void append(BufferAllocated& buf, const FrameContext& frame)
    {
        if (buf.empty())
            return;
        if (!declared_size_defined()) {
            if (buffer_.empty()) {
                if (buf.size() >= sizeof(SIZE_TYPE))
                    return start_packet(buf, frame);
                // A lone first byte of the prefix: keep it, aligned like a packet would be.
                buffer_.swap(buf);
                move_held_to_aligned_headroom(frame, buffer_.size());
                return;
            }
            // Part of the prefix is held: complete it byte by byte.
            while (buffer_.size() < sizeof(SIZE_TYPE) && !buf.empty()) {
                ensure_room(1);
                buffer_.push_back(buf.pop_front());
            }
            if (buffer_.size() < sizeof(SIZE_TYPE))
                return;
            set_declared_size(read_size(buffer_), frame);
        }
        const std::size_t n = std::min(buf.size(), declared_size_ - buffer_.size());
        ensure_room(n);
        buffer_.write(buf.read_alloc(n), n);
    }

    // True when a length has been read and exactly that many bytes are held.
    bool complete() const noexcept { return declared_size_defined() && buffer_.size() == declared_size_; }

    // Hands the completed packet over by swapping it with `pkt`; the stream keeps pkt's former storage,
    // empty, for the next packet.
    void take(BufferAllocated& pkt)
    {
        if (!complete())
            throw packet_not_fully_formed();
        buffer_.swap(pkt);
        buffer_.init_headroom(0);
        declared_size_ = SIZE_UNDEF;
    }

private:
    static constexpr std::size_t SIZE_UNDEF = std::numeric_limits<std::size_t>::max();

    bool declared_size_defined() const noexcept { return declared_size_ != SIZE_UNDEF; }

    static std::size_t read_size(BufferAllocated& b)
    {
        std::size_t size = 0;
        for (std::size_t i = 0; i < sizeof(SIZE_TYPE); ++i)
            size = (size << 8) | b.pop_front();
        return size;
    }

    void set_declared_size(std::size_t size, const FrameContext& frame)
    {
        if (size == 0 || (size > frame.payload() && !(frame.buffer_flags() & BufAllocFlags::MAY_GROW)))
            throw embedded_packet_size_error();
        declared_size_ = size;
    }

    // Nothing held and no length read; `buf` holds at least the prefix.
    void start_packet(BufferAllocated& buf, const FrameContext& frame)
    {
        set_declared_size(read_size(buf), frame);
        if (buf.size() == declared_size_) {
            buffer_.swap(buf);  // exactly one packet: taken without a copy
        } else if (buf.size() > declared_size_) {
            frame.prepare_buffer(buffer_);
            ensure_room(declared_size_);
            buffer_.write(buf.read_alloc(declared_size_), declared_size_);
        } else {
            // The start of a packet: take the storage and make sure the rest will fit behind it.
            buffer_.swap(buf);
            if (buffer_.offset() + declared_size_ + frame.tailroom() > buffer_.capacity())
                move_held_to_aligned_headroom(frame, declared_size_);
        }
    }

    // Moves the held bytes to the frame's aligned headroom offset, where `need` bytes must fit.
    void move_held_to_aligned_headroom(const FrameContext& frame, std::size_t need)
    {
        const std::size_t offset = frame.aligned_headroom(buffer_.c_data_raw());
        if (offset > buffer_.capacity() || need > buffer_.capacity() - offset)
            throw BufferException(BufferException::buffer_headroom);
        const std::size_t held = buffer_.size();
        if (held != 0 && offset != buffer_.offset())
            std::memmove(buffer_.data_raw() + offset, buffer_.data(), held);
        buffer_.init_headroom(offset);
        buffer_.set_size(held);
    }

    // Room for n more bytes behind the held ones, in new storage (same offset and flags) when needed.
    void ensure_room(std::size_t n)
    {
        if (n <= buffer_.remaining())
            return;
        BufferAllocated bigger(buffer_.offset() + buffer_.size() + n, buffer_.flags() & ~BufAllocFlags::START_FULL);
        bigger.init_headroom(buffer_.offset());
        bigger.write(buffer_.c_data(), buffer_.size());
        buffer_.swap(bigger);
    }

    std::size_t declared_size_ = SIZE_UNDEF;
    BufferAllocated buffer_;
};

}  // namespace corvane
