#pragma once
// The key sources of the key-method-2 exchange and the TLS 1.0 pseudo-random function that expands
// them into the data-channel key block. A client's key source is a 48-byte pre-master secret and two
// 32-byte randoms (112 bytes on the wire), a server's the two randoms (64 bytes). The master secret is
// PRF(pre-master, "Corvane master secret", client random1 | server random1); the key block is
// PRF(master, "Corvane key expansion", client random2 | server random2 | client id | server id).

#include <array>
#include <cstddef>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/protocol/tls_prf.hpp"

namespace corvane {

// One side of the key-source exchange. Its bytes are wiped by erase() and on destruction.
class TLSPRF {
public:
    CRVN_SIMPLE_EXCEPTION(tlsprf_uninitialized);
    CRVN_SIMPLE_EXCEPTION(tlsprf_client_server_mismatch);
    CRVN_SIMPLE_EXCEPTION(tlsprf_tlsprf_failed);

    static constexpr std::size_t PRE_MASTER_SIZE = 48;
    static constexpr std::size_t RANDOM_SIZE = 32;
    static constexpr std::size_t MASTER_SIZE = 48;
    static constexpr std::size_t KEY_BLOCK_SIZE = 256;

    explicit TLSPRF(bool server) noexcept : server_(server) {}
    ~TLSPRF() { erase(); }
    TLSPRF(const TLSPRF&) = delete;
    TLSPRF& operator=(const TLSPRF&) = delete;

    bool server() const noexcept { return server_; }
    bool initialized() const noexcept { return initialized_; }
    // Bytes of this side's key source on the wire.
    std::size_t wire_size() const noexcept { return (server_ ? 0 : PRE_MASTER_SIZE) + 2 * RANDOM_SIZE; }

    void randomize(RandomAPI& rng);
    // Appends the key source (growing `buf` as its flags allow); tlsprf_uninitialized before randomize.
    void write(Buffer& buf) const;
    // Reads a key source of this side's layout from the front of `buf` (buffer_underflow when short).
    void read(Buffer& buf);
    void erase() noexcept;

    // Expands the 256-byte key block into `key` (a new buffer, wiped when released) from the client
    // and the server side and their session ids. tlsprf_uninitialized unless both sides are set,
    // tlsprf_client_server_mismatch when the sides are not a client and a server in that order,
    // tlsprf_tlsprf_failed when the derivation fails.
    static void gen_exp(CorvaneStaticKey& key, const TLSPRF& client, const ProtoSessionID& client_id,
                        const TLSPRF& server, const ProtoSessionID& server_id);

    // The TLS 1.0/1.1 PRF (P_MD5 xor P_SHA1 over the two halves of the secret) of `secret` and the
    // seed label | client seed | server seed [| client id | server id] into out[0..out_len).
    static void prf(const unsigned char* secret, std::size_t secret_len, std::string_view label,
                    const unsigned char* client_seed, const unsigned char* server_seed,
                    const ProtoSessionID* client_id, const ProtoSessionID* server_id, unsigned char* out,
                    std::size_t out_len);

private:
    bool initialized_ = false;
    bool server_;
    std::array<unsigned char, PRE_MASTER_SIZE> pre_master_{};
    std::array<unsigned char, RANDOM_SIZE> random1_{};
    std::array<unsigned char, RANDOM_SIZE> random2_{};
};

class CryptoTLSPRFInstance : public TLSPRFInstance {
public:
    explicit CryptoTLSPRFInstance(bool server) noexcept : own_(server), peer_(!server) {}

    void randomize_own(RandomAPI& rng) override { own_.randomize(rng); }
    void write_own(Buffer& buf) override { own_.write(buf); }
    void read_peer(Buffer& buf) override { peer_.read(buf); }
    bool peer_complete(BufferComplete& reader) override;
    void erase() override
    {
        own_.erase();
        peer_.erase();
    }
    void expand_keys(CorvaneStaticKey& key, const ProtoSessionID& own_id, const ProtoSessionID& peer_id) override;

private:
    TLSPRF own_;
    TLSPRF peer_;
};

class CryptoTLSPRFFactory : public TLSPRFFactory {
public:
    TLSPRFInstance::Ptr new_obj(bool server) override { return TLSPRFInstance::Ptr(new CryptoTLSPRFInstance(server)); }
};

}  // namespace corvane
