#pragma once
// Buffer layouts of a connection. For each buffer use (encryption work, TLS output, link reads, ...) a
// FrameContext fixes the room kept in front of and behind the data and the alignment of the data, so
// that every layer on a packet's road can prepend and append its headers in place. One Frame is built
// per client configuration and shared, unchanged, by the protocol engine, the TLS layer and the
// transports.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/rc.hpp"

namespace corvane {

class FrameContext {
public:
    // align_size is the alignment in bytes (a power of two; 0 or 1 means none); align_offset is the
    // number of bytes in front of the position that must be aligned (a header stripped before the
    // aligned part).
    FrameContext(std::size_t headroom, std::size_t payload, std::size_t tailroom, std::size_t align_offset,
                 std::size_t align_size, std::uint32_t buffer_flags) noexcept;

    std::size_t headroom() const noexcept { return headroom_; }
    std::size_t payload() const noexcept { return payload_; }
    std::size_t tailroom() const noexcept { return tailroom_; }
    std::size_t align_offset() const noexcept { return align_offset_; }
    std::size_t align_size() const noexcept { return align_size_; }
    std::uint32_t buffer_flags() const noexcept { return buffer_flags_; }
    // headroom + align_size: the most room the aligned data start can need in front.
    std::size_t full_headroom() const noexcept { return full_headroom_; }
    // headroom + payload + tailroom + align_size, or more once Frame::equalize_capacity raised it.
    std::size_t capacity() const noexcept { return capacity_; }

    // A new align_offset, for when the header in front of the aligned position changes (the data
    // channel's, plus a stream link's length prefix). The capacity already leaves room for any pad.
    void set_align_offset(std::size_t align_offset) noexcept { align_offset_ = align_offset; }

    // Readies a buffer for this use: storage of at least capacity() (fresh storage with this context's
    // buffer flags when it has less; the old contents are dropped), size 0, and the data start at
    // headroom() plus the pad that aligns storage + offset + align_offset(). Throws BufferException
    // buffer_headroom when the buffer's capacity cannot hold that offset (a non-owning buffer too small
    // for this context throws buffer_no_reset_impl).
    void prepare_buffer(Buffer& buf) const;
    // The offset prepare_buffer gives a buffer whose storage starts at `storage`.
    std::size_t aligned_headroom(const void* storage) const noexcept;

private:
    friend class Frame;

    std::size_t headroom_;
    std::size_t payload_;
    std::size_t tailroom_;
    std::size_t align_offset_;
    std::size_t align_size_;
    std::uint32_t buffer_flags_;
    std::size_t full_headroom_;
    std::size_t capacity_;
};

class Frame : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<Frame>;

    // Buffer uses, as indexes of the table.
    enum Index : std::size_t {
        ENCRYPT_WORK = 0,           // data-channel and tls-crypt encryption work buffers
        DECRYPT_WORK = 1,           // data-channel and tls-crypt decryption work buffers
        COMPRESS_WORK = 2,          // compression work buffer
        DECOMPRESS_WORK = 3,        // decompression work buffer
        READ_LINK_UDP = 4,          // datagram transport reads
        READ_LINK_TCP = 5,          // stream transport reads
        READ_TUN = 6,               // packets read from the tunnel device
        LINK_TUN_BUFFER = 7,        // transport and tunnel buffers
        WRITE_SSL_CIPHERTEXT = 8,   // buffered TLS output of the control channel
        READ_SSL_CLEARTEXT = 9,     // cleartext read from the TLS session
        WRITE_HARD_RESET = 10,      // initial reset packets
        WRITE_SSL_CLEARTEXT = 11,   // key-method-2 message and other TLS cleartext written
        WRITE_ACK_STANDALONE = 12,  // standalone ACK packets
        WRITE_DC_MSG = 13,          // data-channel messages made by the protocol engine
        WRITE_HTTP = 14,            // request written to an HTTP proxy
        LINK_TUN_BUFFER_2 = 15,     // transport and tunnel buffers
        N_ALIGN_CONTEXTS = 16,
    };

    // The layout without configuration: headroom 128, payload 4096, tailroom 3968, alignment 16.
    Frame() noexcept;
    // Every context set to fc.
    explicit Frame(const FrameContext& fc) noexcept;

    // Out-of-range indexes throw std::out_of_range.
    const FrameContext& context(std::size_t index) const { return contexts_.at(index); }
    void set_context(std::size_t index, const FrameContext& fc) { contexts_.at(index) = fc; }

    // Raises the capacity of every context selected in mask (bit i = context i) to the largest capacity
    // among them; nothing else changes.
    void equalize_capacity(std::uint16_t mask) noexcept;

private:
    std::array<FrameContext, N_ALIGN_CONTEXTS> contexts_;
};

}  // namespace corvane
