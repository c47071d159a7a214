#pragma once
// One TLS session over memory queues (the implementation of SSLAPI): the owner pushes the peer's
// ciphertext into an incoming queue and takes the ciphertext to send from an outgoing queue, and writes
// and reads cleartext on the other side. The protocol engine carries the ciphertext in its reliable
// control channel and exports keying material from the finished session; the TLS-over-TCP link uses
// the same interface. Created by OpenSSLContext::ssl; used by one thread.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/corvane/openssl/bio/memq_stream.hpp"
#include "core/corvane/openssl/ssl/auth_cert.hpp"
#include "core/corvane/openssl/ssl/sslctx.hpp"

namespace corvane {

class OpenSSLContext::SSL : public SSLAPI {
public:
    using Ptr = RCPtr<SSL>;

    // Most ciphertext buffers waiting in the incoming queue. The peer decides how many records it sends
    // before the owner reads; beyond this the session is failed rather than let the queue grow.
    static constexpr std::size_t MAX_CIPHERTEXT_IN = 64;

    // Registers the two ex-data slots of the library's session class. Called by the process
    // initialisation; each call registers new slots.
    static void init_static();

    // A session of `ctx` (which must outlive it) for `hostname` (checked against the peer certificate
    // unless the configuration says otherwise, and sent as SNI when asked) and a session-cache key; both
    // may be null. Throws OpenSSLException, ssl_context_error or the session cache's errors with the
    // texts of each step; nothing is left behind.
    SSL(OpenSSLContext& ctx, const std::string* hostname, const std::string* cache_key);
    // Puts a finished, resumable session into the context's session cache (when the session has a cache
    // key), then frees the library objects.
    ~SSL() override;

    void start_handshake() override;
    long write_cleartext(const unsigned char* data, std::size_t size) override;
    long read_cleartext(unsigned char* data, std::size_t capacity) override;
    bool read_cleartext_ready() const override;
    void write_ciphertext(const BufferPtr& buf) override;
    void write_ciphertext_unbuffered(const unsigned char* data, std::size_t size) override;
    bool read_ciphertext_ready() const override;
    BufferPtr read_ciphertext() override;
    std::string ssl_handshake_details() const override;
    bool export_keying_material(const std::string& label, unsigned char* dest, std::size_t size) override;
    bool did_full_handshake() override;
    const RCPtr<AuthCert>& auth_cert() const override;
    void mark_no_cache() override;

    // The session object stored in a library session's ex-data slot, or null.
    static SSL* from_native(const ::SSL* ssl) noexcept;

private:
    friend class OpenSSLContext;

    using BioPtr = OpenSSLPtr<BIO, BIO_free>;

    static BioPtr new_memq_bio(const Frame::Ptr& frame);
    void commit_to_session_cache() noexcept;
    [[noreturn]] void raise_io_error(const std::string& message);
    void fill_auth_cert() const;

    std::int32_t verify_fail_depth = 0;
    // The library session; it owns the two queue BIOs once they are handed to it.
    OpenSSLPtr<::SSL, SSL_free> ssl_handle;
    // The filter BIO the cleartext is written and read through. It points at ssl_handle without owning
    // it and holds a reference on the read queue; declared after ssl_handle so that it goes first.
    OpenSSLPtr<BIO, BIO_free_all> ssl_bio;
    // The queue BIOs until the library session takes them over; null afterwards.
    BioPtr ct_in;
    BioPtr ct_out;
    // The queues of the two queue BIOs; owned by them.
    MemQStream* in_q = nullptr;
    MemQStream* out_q = nullptr;
    RCPtr<AuthCert> authcert;
    OpenSSLSessionCache::Key::UPtr sess_cache_key;
    OpenSSLContext::Ptr sni_ctx;
    bool ct_in_overflow = false;
    bool full_handshake_reported = false;
#if CRVN_DEBUG_CHECKS
    // The context whose count of live sessions includes this one (the one that made it; an SNI switch
    // changes the library session's context, not this).
    OpenSSLContext* counted_in = nullptr;
#endif
};

}  // namespace corvane
