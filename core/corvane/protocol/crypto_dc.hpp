#pragma once
// The data channel as the protocol engine sees it: three counted interfaces behind which the packet
// protection (CBC with HMAC, AEAD, epoch-key AEAD) is chosen. A CryptoDCFactory is set once per
// protocol configuration; it makes one CryptoDCContext per negotiated algorithm choice (made again when
// the server's push changes the choice); each key context then asks the context for its own
// CryptoDCInstance, keys it, and encrypts and decrypts packets through it, in place.
//
// Everything here runs on the session's event-loop thread.

#include <cstdint>
#include <ctime>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/protocol/compress_context.hpp"

namespace corvane {

// How the data-channel keys are derived from the handshake.
namespace KeyDerivation {
enum Method : std::uint32_t {
    UNDEFINED = 0,
    CRVN_PRF = 1,  // the protocol's own TLS-PRF expansion of the key-method-2 key sources
    TLS_EKM = 2,   // TLS keying-material export (RFC 5705)
};
// "[PRF undefined]", "Corvane PRF", "TLS Keying Material Exporter [RFC5705]", or "Unknown" for other
// values; used in log lines.
const char* to_string(std::uint32_t method) noexcept;
}  // namespace KeyDerivation

// The negotiated data-channel algorithms, passed by value.
struct CryptoDCChoice {
    CryptoAlgs::Type cipher = CryptoAlgs::NONE;
    CryptoAlgs::Type digest = CryptoAlgs::NONE;
    std::uint32_t key_derivation = KeyDerivation::CRVN_PRF;
    bool epoch = false;  // the epoch data format was negotiated

    CryptoDCChoice() noexcept = default;
    CryptoDCChoice(CryptoAlgs::Type cipher, CryptoAlgs::Type digest, std::uint32_t key_derivation, bool epoch) noexcept
        : cipher(cipher), digest(digest), key_derivation(key_derivation), epoch(epoch)
    {
    }
};

// One key's packet protection: keyed once, then used for every data packet of that key id.
class CryptoDCInstance : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<CryptoDCInstance>;

    // Bits of defined(): which init_* calls the instance wants.
    enum : std::uint32_t {
        HAS_CIPHER = 0x1,  // init_cipher
        HAS_HMAC = 0x2,    // init_hmac
        HAS_CRYPTO = 0x4,  // always set
        HAS_EXIT_NOTIFY = 0x8,  // explicit_exit_notify sends the notification itself (none here does)
    };

    // Requests passed to rekey() as the key contexts change roles.
    enum RekeyType : std::uint32_t {
        ACTIVATE_PRIMARY = 0,
        NEW_SECONDARY = 2,
        PRIMARY_SECONDARY_SWAP = 3,
        DEACTIVATE_SECONDARY = 4,
        DEACTIVATE_ALL = 5,
    };

    // Protects the packet in place (headers go into its headroom). `op32` points at the 4 bytes of the
    // P_DATA_V2 header as they stand on the wire, or is null for P_DATA_V1. Returns true when the
    // instance advises renegotiating the key (its packet ids run out).
    virtual bool encrypt(BufferAllocated& buf, const unsigned char* op32) = 0;
    // Checks and unprotects the packet in place; `now` is whole seconds since the epoch (replay
    // expiry). Returns SUCCESS, or the error type to count (the caller drops the packet); never throws
    // for a bad packet.
    virtual Error::Type decrypt(BufferAllocated& buf, std::time_t now, const unsigned char* op32) = 0;

    virtual std::uint32_t defined() const = 0;
    // Keys for each direction; each buffer holds the key-block slice for that use (64 bytes).
    virtual void init_cipher(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key) = 0;
    virtual void init_hmac(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key) = 0;
    // Resets the packet ids; `name` and `unit` label the replay window, `stats` receives its counts.
    virtual void init_pid(const char* name, int unit, const SessionStats::Ptr& stats) = 0;
    virtual void init_remote_peer_id(int remote_peer_id) = 0;
    // Whether the packets of this instance may go through the configured compression framing.
    virtual bool consider_compression(const CompressContext& comp_ctx) = 0;
    virtual void explicit_exit_notify() = 0;
    virtual void rekey(RekeyType type) = 0;
};

// The data channel for one algorithm choice.
class CryptoDCContext : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<CryptoDCContext>;

    explicit CryptoDCContext(std::uint32_t key_derivation) noexcept : key_derivation(key_derivation) {}

    // A new, unkeyed instance for one key id.
    virtual CryptoDCInstance::Ptr new_obj(unsigned int key_id) = 0;
    // The choice this context works with.
    virtual CryptoDCChoice crypto_info() const = 0;
    // Bytes the protection adds to a packet.
    virtual std::size_t encap_overhead() const = 0;

    std::uint32_t key_derivation;
};

// Chooses the data-channel implementation for a choice. Throws for a choice it cannot serve.
class CryptoDCFactory : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<CryptoDCFactory>;

    virtual CryptoDCContext::Ptr new_obj(CryptoDCChoice choice) = 0;
};

}  // namespace corvane
