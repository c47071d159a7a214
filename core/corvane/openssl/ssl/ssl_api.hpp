#pragma once
// The TLS layer as the protocol engine and the transports see it: a factory of TLS sessions
// (SSLFactoryAPI, built once per configuration and shared by every connection attempt) and the
// sessions themselves (SSLAPI), which never touch a socket: ciphertext goes in and out through memory,
// cleartext is written and read on the other side.
//
// All TLS code logs through the class-wide logger of SSLFactoryAPI. Its level (start 2, highest 4) is
// one process-wide value set by the TLS configuration's debug level.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <openssl/types.h>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/rc.hpp"

namespace corvane {

// Facts about the peer's certificate taken during verification (server side).
class AuthCert;

// One TLS endpoint fed through memory queues. Used by one thread at a time.
class SSLAPI : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<SSLAPI>;

    // Bits of tls_warnings.
    enum TLSWarnings : std::uint32_t {
        TLS_WARN_NONE = 0,
        TLS_WARN_SIG_MD5 = 1,   // a certificate signed with MD5 was seen during verification
        TLS_WARN_SIG_SHA1 = 2,  // a certificate signed with SHA-1 was seen during verification
    };

    // Results of read_cleartext / write_cleartext besides a count.
    static constexpr long SHOULD_RETRY = -1;
    static constexpr long PEER_CLOSED = -2;

    virtual void start_handshake() = 0;
    virtual long write_cleartext(const unsigned char* data, std::size_t size) = 0;
    virtual long read_cleartext(unsigned char* data, std::size_t capacity) = 0;
    virtual bool read_cleartext_ready() const = 0;
    virtual void write_ciphertext(const BufferPtr& buf) = 0;
    virtual void write_ciphertext_unbuffered(const unsigned char* data, std::size_t size) = 0;
    virtual bool read_ciphertext_ready() const = 0;
    virtual BufferPtr read_ciphertext() = 0;
    virtual std::string ssl_handshake_details() const = 0;
    virtual bool export_keying_material(const std::string& label, unsigned char* dest, std::size_t size) = 0;
    virtual bool did_full_handshake() = 0;
    virtual const RCPtr<AuthCert>& auth_cert() const = 0;
    virtual void mark_no_cache() = 0;

    std::uint32_t tls_warnings = 0;
};

// Factory of TLS sessions for one finished configuration; immutable once built.
class SSLFactoryAPI : public RC<thread_unsafe_refcount>, public logging::LoggingMixin<2, 4, SSLFactoryAPI> {
public:
    using Ptr = RCPtr<SSLFactoryAPI>;

    CRVN_EXCEPTION(ssl_context_error);
    CRVN_SIMPLE_EXCEPTION(ssl_ciphertext_in_overflow);

    // A new session without host name and session-cache key.
    virtual SSLAPI::Ptr ssl() = 0;
    // The library context the configuration's keys and the TLS context live in.
    virtual OSSL_LIB_CTX* lib_ctx() = 0;
    // A new session for a host name (checked against the peer certificate, sent as SNI when asked) and
    // a session-cache key; either may be null.
    virtual SSLAPI::Ptr ssl(const std::string* hostname, const std::string* cache_key) = 0;
    // 0 client, 1 server.
    virtual const std::uint32_t& mode() const = 0;
};

}  // namespace corvane
