#pragma once
// Helpers for the data-channel tests: a random source with a known output (so CBC IVs are known), a
// fixed key block sliced by direction as the key contexts slice it, instances keyed for the client or
// the server side, and packet buffers laid out as the tun and transport layers give them.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"
#include "core/corvane/protocol/crypto_dc.hpp"
#include "core/corvane/protocol/crypto_dc_select.hpp"

namespace corvane::test {

using Bytes = std::vector<unsigned char>;
using Stats = ClientAPI::MySessionStats;

// Hands out 0x00, 0x01, 0x02, ... from `start` on, and remembers what it handed out last.
class CountingRandom : public StrongRandomAPI {
public:
    explicit CountingRandom(unsigned char start = 0) : next_(start) {}
    std::string name() const override { return "CountingRandom"; }
    void rand_bytes(unsigned char* buf, std::size_t size) override
    {
        last_.assign(size, 0);
        for (std::size_t i = 0; i < size; ++i)
            buf[i] = last_[i] = next_++;
    }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) override
    {
        rand_bytes(buf, size);
        return true;
    }
    const Bytes& last() const { return last_; }

private:
    unsigned char next_;
    Bytes last_;
};

// The 256-byte key block of the tests; `seed` varies it.
inline Bytes key_block(unsigned char seed = 0)
{
    Bytes block(256);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 37 + 11 + seed);
    return block;
}

// Slice n (0..3) of a key block, as a key buffer (64 bytes, wiped on release).
inline BufferAllocated key_slot(const Bytes& block, std::size_t n)
{
    return BufferAllocated(block.data() + 64 * n, 64, BufAllocFlags::ZERO_ON_FREE);
}

// Allows every row the library can supply on the data channel, the legacy ones and "none" included.
inline void allow_all_dc_algs()
{
    CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, true);
}

struct Side {
    Stats::Ptr stats{new Stats};
    CryptoDCInstance::Ptr dc;
};

// An instance for `choice`, keyed from `block` as a client (slices 0/1 to send, 2/3 to receive) or a
// server (the other way round), with its packet ids reset.
inline Side make_side(CryptoDCChoice choice, bool client, const Bytes& block, const Frame::Ptr& frame,
                      StrongRandomAPI::Ptr rng = StrongRandomAPI::Ptr(new CountingRandom))
{
    Side side;
    CryptoDCSelect<OpenSSLCryptoAPI> select(nullptr, frame, side.stats, std::move(rng));
    side.dc = select.new_obj(choice)->new_obj(0);
    const std::size_t send = client ? 0 : 2;
    const std::size_t recv = client ? 2 : 0;
    const std::uint32_t defined = side.dc->defined();
    if (defined & CryptoDCInstance::HAS_CIPHER)
        side.dc->init_cipher(key_slot(block, send), key_slot(block, recv));
    if (defined & CryptoDCInstance::HAS_HMAC)
        side.dc->init_hmac(key_slot(block, send + 1), key_slot(block, recv + 1));
    side.dc->init_pid("DATA", 0, side.stats);
    return side;
}

// A packet laid out as the tun reads give it: headroom in front, room behind.
inline BufferAllocated packet(const Frame& frame, const Bytes& payload)
{
    BufferAllocated buf;
    frame.context(Frame::READ_TUN).prepare_buffer(buf);
    buf.write(payload.data(), payload.size());
    return buf;
}

inline Bytes payload_of(std::size_t n, unsigned char seed = 0)
{
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(i + seed);
    return p;
}

inline Bytes bytes_of(const ConstBuffer& buf)
{
    return Bytes(buf.c_data(), buf.c_data() + buf.size());
}

// A P_DATA_V2 header: key id 0, peer id 0x000102.
inline const unsigned char* v2_header()
{
    static const unsigned char header[4] = {0x48, 0x00, 0x01, 0x02};
    return header;
}

}  // namespace corvane::test
