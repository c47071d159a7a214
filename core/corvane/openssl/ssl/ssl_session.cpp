#include "core/corvane/openssl/ssl/ssl_session.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509_vfy.h>

#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/openssl/bio/bio_memq_stream.hpp"
#include "core/corvane/openssl/pki/x509certinfo.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"

namespace corvane {

void OpenSSLContext::SSL::init_static()
{
    ssl_data_index = SSL_get_ex_new_index(0, const_cast<char*>("OpenSSLContext::SSL"), nullptr, nullptr, nullptr);
    context_data_index = SSL_get_ex_new_index(0, const_cast<char*>("OpenSSLContext"), nullptr, nullptr, nullptr);
}

OpenSSLContext::SSL* OpenSSLContext::SSL::from_native(const ::SSL* ssl) noexcept
{
    if (!ssl || ssl_data_index < 0)
        return nullptr;
    return static_cast<SSL*>(SSL_get_ex_data(ssl, ssl_data_index));
}

OpenSSLContext::SSL::SSL(OpenSSLContext& ctx, const std::string* hostname, const std::string* cache_key)
{
    // Every handle is owned from the moment it exists: a step that throws leaves nothing behind.
    const Config& config = *ctx.config();

    ssl_handle.reset(SSL_new(ctx.raw_ctx()));
    if (!ssl_handle)
        throw OpenSSLException("OpenSSLContext::SSL: SSL_new failed");
    SSL_set_mode(ssl_handle.get(), SSL_MODE_RELEASE_BUFFERS);

    if (hostname && !(config.flags & SSLConst::NO_VERIFY_HOSTNAME)) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle.get());
        X509_VERIFY_PARAM_set_hostflags(param, 0);
        // Without the name the peer certificate would not be checked against the host at all.
        if (X509_VERIFY_PARAM_set1_host(param, hostname->data(), hostname->size()) != 1)
            throw OpenSSLException("OpenSSLContext::SSL: X509_VERIFY_PARAM_set1_host failed");
    }

    ssl_bio.reset(BIO_new(BIO_f_ssl()));
    if (!ssl_bio)
        throw OpenSSLException("OpenSSLContext::SSL: BIO_new BIO_f_ssl failed");
    ct_in = new_memq_bio(config.frame);
    in_q = bmq_stream::memq_from_bio(ct_in.get());
    ct_out = new_memq_bio(config.frame);
    out_q = bmq_stream::memq_from_bio(ct_out.get());

    switch (ctx.mode()) {
    case SSLConfigAPI::SERVER:
        SSL_set_accept_state(ssl_handle.get());
        authcert.reset(new AuthCert());
        if (!config.x509_track_config.empty())
            authcert->x509_track = std::make_unique<X509Track::Set>();
        break;
    case SSLConfigAPI::CLIENT:
        if (cache_key && ctx.session_cache()) {
            ctx.session_cache()->extract(*cache_key, ssl_handle.get());
            sess_cache_key = std::make_unique<OpenSSLSessionCache::Key>(*cache_key, ctx.session_cache());
        }
        SSL_set_connect_state(ssl_handle.get());
        if (!config.sni_name.empty()) {
            if (SSL_set_tlsext_host_name(ssl_handle.get(), config.sni_name.c_str()) != 1)
                throw OpenSSLException("OpenSSLContext::SSL: SSL_set_tlsext_host_name failed (sni_name)");
        } else if (hostname && (config.flags & SSLConst::ENABLE_CLIENT_SNI)) {
            if (SSL_set_tlsext_host_name(ssl_handle.get(), hostname->c_str()) != 1)
                throw OpenSSLException("OpenSSLContext::SSL: SSL_set_tlsext_host_name failed (hostname)");
        }
        break;
    default:
        throw ssl_context_error("OpenSSLContext::SSL: unknown client/server mode");
    }

    // The library session takes over both queue BIOs; SSL_set_bio cannot fail.
    SSL_set_bio(ssl_handle.get(), ct_in.release(), ct_out.release());
    BIO_set_ssl(ssl_bio.get(), ssl_handle.get(), BIO_NOCLOSE);

    if (ssl_data_index < 0)
        throw ssl_context_error("OpenSSLContext::SSL: ssl_data_index is uninitialized");
    SSL_set_ex_data(ssl_handle.get(), ssl_data_index, this);
    if (context_data_index < 0)
        throw ssl_context_error("OpenSSLContext::SSL: context_data_index is uninitialized");
    SSL_set_ex_data(ssl_handle.get(), context_data_index, &ctx);
#if CRVN_DEBUG_CHECKS
    counted_in = &ctx;
    ++ctx.live_sessions_;
#endif
}

OpenSSLContext::SSL::~SSL()
{
    commit_to_session_cache();
    // The library session goes before the contexts it may still point at (sni_ctx), and the filter
    // BIO, which points at it, before it.
    ssl_bio.reset();
    ssl_handle.reset();
    ERR_clear_error();
#if CRVN_DEBUG_CHECKS
    --counted_in->live_sessions_;
#endif
}

OpenSSLContext::SSL::BioPtr OpenSSLContext::SSL::new_memq_bio(const Frame::Ptr& frame)
{
    BioPtr b(bmq_stream::new_memq_bio());
    MemQStream* q = bmq_stream::memq_from_bio(b.get());
    if (!q)
        throw OpenSSLException("OpenSSLContext::SSL: BIO_new failed on bmq_stream");
    q->set_frame(frame);
    return b;
}

void OpenSSLContext::SSL::commit_to_session_cache() noexcept
{
    // Only a finished handshake leaves a session worth resuming; a half-made one is never cached.
    if (!sess_cache_key || !ssl_handle || !SSL_is_init_finished(ssl_handle.get()))
        return;
    // Marked as cleanly shut down so that the library keeps the session resumable.
    SSL_set_shutdown(ssl_handle.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    OpenSSLSessionCache::SessionPtr sess(SSL_get1_session(ssl_handle.get()));
    if (!sess || !SSL_SESSION_is_resumable(sess.get()))
        return;
    try {
        sess_cache_key->commit(std::move(sess));
    } catch (...) {
        // Out of memory: the session is simply not cached (its reference went with the failed commit).
    }
}

void OpenSSLContext::SSL::start_handshake()
{
    SSL_do_handshake(ssl_handle.get());
}

long OpenSSLContext::SSL::write_cleartext(const unsigned char* data, std::size_t size)
{
    const int status = BIO_write(ssl_bio.get(), data, numeric_cast<int>(size));
    if (status >= 0)
        return status;
    if (status == -1 && BIO_should_retry(ssl_bio.get()))
        return SHOULD_RETRY;
    mark_no_cache();
    raise_io_error("OpenSSLContext::SSL::write_cleartext: BIO_write failed, size=" + std::to_string(size) +
                   " status=" + std::to_string(status));
}

long OpenSSLContext::SSL::read_cleartext(unsigned char* data, std::size_t capacity)
{
    if (ct_in_overflow)
        throw ssl_ciphertext_in_overflow();
    const int status = BIO_read(ssl_bio.get(), data, numeric_cast<int>(capacity));
    if (status > 0)
        return status;
    if ((status == 0 || status == -1) && BIO_should_retry(ssl_bio.get()))
        return SHOULD_RETRY;
    mark_no_cache();
    raise_io_error("OpenSSLContext::SSL::read_cleartext: BIO_read failed, cap=" + std::to_string(capacity) +
                   " status=" + std::to_string(status));
}

bool OpenSSLContext::SSL::read_cleartext_ready() const
{
    return !in_q->empty() || SSL_pending(ssl_handle.get()) > 0;
}

void OpenSSLContext::SSL::write_ciphertext(const BufferPtr& buf)
{
    if (!buf)
        return;
    if (in_q->size() < MAX_CIPHERTEXT_IN)
        in_q->write_buf(buf);
    else
        ct_in_overflow = true;
}

void OpenSSLContext::SSL::write_ciphertext_unbuffered(const unsigned char* data, std::size_t size)
{
    if (in_q->size() < MAX_CIPHERTEXT_IN)
        in_q->write(data, size);
    else
        ct_in_overflow = true;
}

bool OpenSSLContext::SSL::read_ciphertext_ready() const
{
    return !out_q->empty();
}

BufferPtr OpenSSLContext::SSL::read_ciphertext()
{
    // Callers ask read_ciphertext_ready first; an empty queue answers null rather than reading past it.
    if (out_q->empty())
        return {};
    return out_q->pop_front();
}

std::string OpenSSLContext::SSL::ssl_handshake_details() const
{
    std::string out;
    if (const ::X509* cert = SSL_get0_peer_certificate(ssl_handle.get())) {
        out += "peer certificate: CN=" + OpenSSLPKI::x509_get_name_entry(cert, NID_commonName);
        if (EVP_PKEY* pkey = X509_get0_pubkey(cert)) {
            const int type = EVP_PKEY_get_id(pkey);
            out += ", " + std::to_string(EVP_PKEY_get_bits(pkey)) + " bit ";
            if (type == EVP_PKEY_EC) {
                char group[1024];
                std::size_t len = 0;
                out += "EC, group:";
                if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &len) == 1)
                    out.append(group, len);
                else
                    out += "Error getting group name";
            } else if (type == EVP_PKEY_RSA) {
                out += "RSA";
            } else if (type == EVP_PKEY_DSA) {
                out += "DSA";
            } else {
                const char* sn = OBJ_nid2sn(type);
                out += sn ? sn : "Unknown";
            }
        }
    }
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_handle.get())) {
        char desc[512];
        const char* text = SSL_CIPHER_description(cipher, desc, sizeof desc);
        out += ", cipher: ";
        out += text ? text : "Error getting TLS cipher description from SSL_CIPHER_description";
    }
    if (SSL_session_reused(ssl_handle.get()))
        out += " [REUSED]";
    return out;
}

bool OpenSSLContext::SSL::export_keying_material(const std::string& label, unsigned char* dest, std::size_t size)
{
    // Before the handshake has finished the library still answers, from secrets that are not final (in
    // TLS 1.2 a master secret not yet computed); such bytes must never key a data channel.
    if (!SSL_get_session(ssl_handle.get()) || !SSL_is_init_finished(ssl_handle.get()))
        return false;
    // A refusal is answered by the result alone. Its queued errors are dropped: left in the queue they
    // would make the session's next read report a failure of its own and end the session.
    ERR_set_mark();
    const bool ok =
        SSL_export_keying_material(ssl_handle.get(), dest, size, label.c_str(), label.size(), nullptr, 0, 0) == 1;
    if (ok)
        ERR_clear_last_mark();
    else
        ERR_pop_to_mark();
    return ok;
}

bool OpenSSLContext::SSL::did_full_handshake()
{
    if (full_handshake_reported)
        return false;
    full_handshake_reported = true;
    return !SSL_session_reused(ssl_handle.get());
}

const RCPtr<AuthCert>& OpenSSLContext::SSL::auth_cert() const
{
    if (authcert && !authcert->defined)
        fill_auth_cert();
    return authcert;
}

void OpenSSLContext::SSL::mark_no_cache()
{
    sess_cache_key.reset();
}

void OpenSSLContext::SSL::fill_auth_cert() const
{
    const ::X509* cert = SSL_get0_peer_certificate(ssl_handle.get());
    if (!cert)
        return;
    OpenSSLPKI::x509_sha1_digest(cert, authcert->digest);
    authcert->cn = OpenSSLPKI::x509_get_name_entry(cert, NID_commonName);
    OpenSSLPKI::x509_get_serial_bytes(cert, authcert->serial);
    authcert->defined = true;
    // A resumed session skips the verify callback, so a failure that deferred verification let through
    // the first handshake would otherwise vanish here and the resumed peer would look verified. The
    // library keeps that result with the session; record it as the callback did.
    if (SSL_session_reused(ssl_handle.get())) {
        const long result = SSL_get_verify_result(ssl_handle.get());
        if (result != X509_V_OK)
            authcert->add_failure(verify_fail_depth,
                                  result == X509_V_ERR_CERT_HAS_EXPIRED ? AuthCert::Failure::EXPIRED
                                                                        : AuthCert::Failure::VERIFY,
                                  X509_verify_cert_error_string(result));
    }
}

void OpenSSLContext::SSL::raise_io_error(const std::string& message)
{
    OpenSSLException e(message);
    if (e.code() == Error::CERT_VERIFY_FAIL) {
        const long result = SSL_get_verify_result(ssl_handle.get());
        if (result != X509_V_OK) {
            e.append_text(std::string(" [") + X509_verify_cert_error_string(result) + " at depth " +
                          std::to_string(verify_fail_depth) + "]");
            if (result == X509_V_ERR_CA_MD_TOO_WEAK)
                e.set_error_type(Error::SSL_CA_MD_TOO_WEAK, true);
            else if (result == X509_V_ERR_CA_KEY_TOO_SMALL)
                e.set_error_type(Error::SSL_CA_KEY_TOO_SMALL, true);
        }
    }
    throw e;
}

// The factory side.

SSLAPI::Ptr OpenSSLContext::ssl()
{
    return SSLAPI::Ptr(new SSL(*this, nullptr, nullptr));
}

SSLAPI::Ptr OpenSSLContext::ssl(const std::string* hostname, const std::string* cache_key)
{
    return SSLAPI::Ptr(new SSL(*this, hostname, cache_key));
}

// The session's part of the SNI steps: the session object may be absent when the library session was
// not made by OpenSSLContext::SSL; then there is nothing to record.

void OpenSSLContext::sni_note_name(::SSL* ssl, const std::string& sni_name)
{
    SSL* self = SSL::from_native(ssl);
    if (self && self->authcert)
        self->authcert->sni = sni_name;
}

void OpenSSLContext::sni_keep_metadata(::SSL* ssl, std::unique_ptr<SNI::Metadata>& metadata)
{
    SSL* self = SSL::from_native(ssl);
    if (self && self->authcert)
        self->authcert->sni_metadata = std::move(metadata);
}

bool OpenSSLContext::sni_record_failure(::SSL* ssl, const std::string& reason)
{
    SSL* self = SSL::from_native(ssl);
    if (!self || !self->authcert)
        return false;
    self->authcert->add_failure(0, AuthCert::Failure::SNI, reason);
    return self->authcert->is_fail();
}

void OpenSSLContext::sni_keep_context(::SSL* ssl, const Ptr& ctx)
{
    SSL* self = SSL::from_native(ssl);
    if (!self)
        throw ssl_context_error("OpenSSLContext: no TLS session to keep the SNI context");
    self->sni_ctx = ctx;
}

}  // namespace corvane
