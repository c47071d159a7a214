#pragma once
// A control-channel session id: 8 opaque bytes that each side draws at random when its protocol context
// resets and writes into every control packet it sends, so that packets of an old or foreign session
// are recognised. The protocol context holds its own id and the peer's, which stays undefined until
// the first packet that passes the protection check names it. The bytes are copied as they are; no
// byte order applies.

#include <array>
#include <cstddef>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"

namespace corvane {

class ProtoSessionID {
public:
    static constexpr std::size_t SIZE = 8;

    // An undefined id (all bytes 0).
    ProtoSessionID() noexcept = default;

    // Draws a fresh id from `rng` (its exception on failure; the id is unchanged then).
    void randomize(RandomAPI& rng)
    {
        std::array<unsigned char, SIZE> fresh;
        rng.rand_bytes(fresh.data(), SIZE);
        id_ = fresh;
        defined_ = true;
    }
    // Reads the next 8 bytes of `buf` (BufferException buffer_underflow when fewer; nothing moves then).
    void read(ConstBuffer& buf)
    {
        buf.read_bytes(id_);
        defined_ = true;
    }
    // Puts the 8 bytes in front of the window (BufferException buffer_headroom without room).
    void prepend(Buffer& buf) const { buf.prepend(id_.data(), SIZE); }

    // Back to undefined, all bytes 0.
    void reset() noexcept
    {
        id_.fill(0);
        defined_ = false;
    }

    bool defined() const noexcept { return defined_; }
    const unsigned char* data() const noexcept { return id_.data(); }
    // Same bytes (the defined flags are not compared).
    bool match(const ProtoSessionID& o) const noexcept { return id_ == o.id_; }

private:
    std::array<unsigned char, SIZE> id_{};
    bool defined_ = false;
};

}  // namespace corvane
