#pragma once
// Control-channel packets: the opcodes and the op byte that starts every packet on the wire, and the
// unit that the reliable layer stores and the protection layer wraps (the protocol context names it
// ProtoContext::Packet). A stored packet keeps its payload unwrapped, so that every retransmission can
// be wrapped anew with the acknowledgements, replay id and MAC of its moment.

#include <cstdint>
#include <utility>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"

namespace corvane {

// A protocol-engine failure that ends the operation: a misuse of the control channel (no peer session
// id to acknowledge to, no wrapped client key) or a message that does not fit the protocol's limits.
CRVN_OPTION_ERROR(proto_error);

// Opcodes: the upper five bits of the op byte. 0 to 2 and values above 11 are not used.
enum ProtoOpcode : std::uint32_t {
    SOFT_RESET_V1 = 3,          // starts a key context with key id other than 0 (renegotiation)
    CONTROL_V1 = 4,             // reliable message carrying TLS bytes
    ACK_V1 = 5,                 // standalone acknowledgement: no message id, no payload
    P_DATA_V1 = 6,              // data packet with a one-byte header
    HARD_RESET_CLIENT_V2 = 7,   // the client's first reset of a session
    HARD_RESET_SERVER_V2 = 8,   // the server's first reset
    P_DATA_V2 = 9,              // data packet with peer id, four-byte header
    HARD_RESET_CLIENT_V3 = 10,  // the client's first reset with tls-crypt-v2; carries the wrapped client key
    CONTROL_WKC_V1 = 11,        // CONTROL_V1 that also carries the wrapped client key
};

// The op byte: (opcode << 3) | key id, key id 0 to 7.
constexpr unsigned char op_compose(std::uint32_t opcode, unsigned int key_id) noexcept
{
    return static_cast<unsigned char>((opcode << 3) | (key_id & 7));
}
constexpr std::uint32_t op_opcode(unsigned char op) noexcept
{
    return op >> 3;
}
constexpr unsigned int op_key_id(unsigned char op) noexcept
{
    return op & 7;
}

// Writes a big-endian 32-bit value into the 4 bytes at p.
inline void write_u32(unsigned char* p, std::uint32_t value) noexcept
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}
// Puts a big-endian 32-bit value in front of the window (BufferException buffer_headroom without room).
inline void prepend_u32(Buffer& buf, std::uint32_t value)
{
    write_u32(buf.prepend_alloc(4), value);
}

class ProtoPacket {
public:
    ProtoPacket() noexcept = default;
    ProtoPacket(std::uint32_t opcode, BufferPtr buf) noexcept : opcode_(opcode), buf_(std::move(buf)) {}

    // A packet without a buffer is undefined.
    bool defined() const noexcept { return static_cast<bool>(buf_); }
    void reset() noexcept
    {
        opcode_ = 0;
        buf_.reset();
    }

    // The bare opcode, without key id.
    std::uint32_t opcode() const noexcept { return opcode_; }
    bool is_ack() const noexcept { return opcode_ == ACK_V1; }
    const BufferPtr& buffer_ptr() const noexcept { return buf_; }
    BufferAllocated& buffer() const noexcept { return *buf_; }

    // A copy for transmission: fresh storage of the same capacity, offset, contents and flags, so that
    // wrapping it leaves the stored packet as it was.
    ProtoPacket clone() const
    {
        return ProtoPacket(opcode_, BufferPtr(new BufferAllocatedRc(static_cast<const ConstBuffer&>(*buf_), buf_->flags())));
    }

private:
    std::uint32_t opcode_ = 0;
    BufferPtr buf_;
};

}  // namespace corvane
