#include "core/corvane/openssl/xkey/xkey_external_pki.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <vector>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "core/corvane/openssl/xkey/xkey_common.hpp"

namespace corvane {

namespace {

// Log lines of the signing path; write_line never lets a failure out of a library callback.
void log_line(const std::string& text) noexcept
{
    try {
        Log::write_line(text);
    } catch (...) {
        // out of memory while logging: the line is lost
    }
}

const std::string ERR_PREFIX = "OpenSSLContext::ExternalPKIImpl: ";

}  // namespace

XKeyExternalPKIImpl::XKeyExternalPKIImpl(ExternalPKIBase* external_pki, std::string alias)
    : external_pki_(external_pki), alias_(std::move(alias))
{
}

XKeyExternalPKIImpl::Ptr XKeyExternalPKIImpl::create(SSL_CTX* ssl_ctx, ::X509* cert, ExternalPKIBase* external_pki,
                                                     std::string alias)
{
    Ptr self(new XKeyExternalPKIImpl(external_pki, std::move(alias)));
    self->use_private_key(ssl_ctx, cert);
    return self;
}

XKeyExternalPKIImpl::~XKeyExternalPKIImpl()
{
    if (tls_libctx_) {
        xkey_detail::unload_all_providers(tls_libctx_);
        OSSL_LIB_CTX_free(tls_libctx_);
    }
}

void XKeyExternalPKIImpl::make_library_context()
{
    tls_libctx_ = OSSL_LIB_CTX_new();
    if (!tls_libctx_)
        throw OpenSSLException(ERR_PREFIX + "OSSL_LIB_CTX_new");
    // The same providers as the process uses, so that ordinary algorithms behave the same here; "default"
    // when the process has loaded none yet, since the external key's public-key work still needs one.
    xkey_detail::load_process_providers(tls_libctx_);
}

void XKeyExternalPKIImpl::use_private_key(SSL_CTX* ssl_ctx, ::X509* cert)
{
    xkey_set_logging_callback(xkey_logging_callback);

    if (!tls_libctx_)
        make_library_context();

    if (!OSSL_PROVIDER_available(tls_libctx_, XKEY_PROV_NAME)) {
        OSSL_PROVIDER_add_builtin(tls_libctx_, XKEY_PROV_NAME, xkey_provider_init);
        if (!OSSL_PROVIDER_load(tls_libctx_, XKEY_PROV_NAME))
            throw OpenSSLException(ERR_PREFIX +
                                   "failed loading external key provider: Signing with external keys will not work.");
    }
    // Ordinary algorithms prefer the other providers; only the external key's own work lands in ours.
    EVP_set_default_properties(tls_libctx_, "?provider!=crvn.xkey");

    if (!cert)
        throw OpenSSLException(ERR_PREFIX + "pubcert undefined");
    EVP_PKEY* pubkey = X509_get0_pubkey(cert);
    if (!pubkey)
        throw OpenSSLException(ERR_PREFIX + "X509_get0_pubkey");

    auto* handle = new Ptr(shared_from_this());
    EVP_PKEY* key = xkey_load_external_key(tls_libctx_, handle, pubkey, xkey_sign_cb, xkey_free_cb);
    if (!key) {
        delete handle;  // the key was not built: the handle is still ours
        throw OpenSSLException(ERR_PREFIX + "SSL_CTX_use_PrivateKey");
    }
    const bool installed = ssl_ctx && SSL_CTX_use_PrivateKey(ssl_ctx, key) == 1;
    // The TLS context holds its own reference; when it did not take the key, this frees the key and, through
    // xkey_free_cb, the handle.
    EVP_PKEY_free(key);
    if (!installed)
        throw OpenSSLException(ERR_PREFIX + "SSL_CTX_use_PrivateKey");
}

void XKeyExternalPKIImpl::xkey_free_cb(void* handle) noexcept
{
    delete static_cast<Ptr*>(handle);
}

void XKeyExternalPKIImpl::xkey_logging_callback(const char* message, bool debug) noexcept
{
    if (debug || !message || !Log::global_log)
        return;
    try {
        Log::write_line(message);
    } catch (...) {
        // out of memory while logging: the line is lost
    }
}

int XKeyExternalPKIImpl::xkey_sign_cb(void* handle, unsigned char* sig, std::size_t* siglen,
                                      const unsigned char* tbs, std::size_t tbslen, XKEY_SIGALG sigalg) noexcept
{
    // OpenSSL calls this from inside the TLS handshake: nothing may unwind through it.
    try {
        const Ptr* self = static_cast<const Ptr*>(handle);
        if (!self || !*self || !sig || !siglen)
            return 0;
        return (*self)->sign(sig, siglen, tbs, tbslen, sigalg);
    } catch (const std::exception& e) {
        log_line(std::string("External key signing failed: ") + e.what());
    } catch (...) {
        log_line("External key signing failed");
    }
    return 0;
}

int XKeyExternalPKIImpl::sign(unsigned char* sig, std::size_t* siglen, const unsigned char* tbs, std::size_t tbslen,
                              const XKEY_SIGALG& sigalg) const
{
    if (!external_pki_ || (!tbs && tbslen))
        return 0;
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    const std::string keytype = text(sigalg.keytype);
    const std::string padmode = text(sigalg.padmode);
    const std::string mdname = text(sigalg.mdname);
    const std::string op = text(sigalg.op);

    std::string algorithm;
    std::string hashalg;
    std::string saltlen;
    const unsigned char* data = tbs;
    std::size_t data_len = tbslen;
    std::array<unsigned char, 96> digest_info{};

    if (keytype == "ED448" || keytype == "ED25519") {
        algorithm = keytype;
        hashalg = mdname;
    } else if (keytype == "EC") {
        algorithm = "ECDSA";
        if (op != "Sign")  // with "Sign" the data is already a digest
            hashalg = mdname;
    } else if (padmode == "pkcs1" && (op == "DigestSign" || op == "Sign")) {
        algorithm = "RSA_PKCS1_PADDING";
        if (op == "DigestSign") {
            hashalg = mdname;
        } else {
            // The signer gets the DigestInfo to pad and sign as it is, so it needs no hash name.
            std::size_t len = digest_info.size();
            if (!encode_pkcs1(digest_info.data(), &len, mdname.c_str(), tbs, tbslen))
                return 0;
            data = digest_info.data();
            data_len = len;
        }
    } else if (padmode == "none" && op == "Sign") {
        algorithm = "RSA_NO_PADDING";
    } else if (padmode == "pss") {
        algorithm = "RSA_PKCS1_PSS_PADDING";
        hashalg = mdname;
        saltlen = text(sigalg.saltlen);
    } else {
        // Never fall back to a raw RSA operation on data meant for another padding.
        log_line("RSA padding mode not supported by external key " + padmode);
        return 0;
    }

    if (!base64)
        throw std::logic_error("Base64 codec not initialised");
    const std::string data_b64 = base64->encode(std::string_view(reinterpret_cast<const char*>(data), data_len));
    std::string sig_b64;
    external_pki_->sign(alias_, data_b64, sig_b64, algorithm, hashalg, saltlen);

    std::string decoded;
    try {
        decoded = base64->decode(sig_b64);
    } catch (const Base64::base64_decode_error&) {
        log_line("External key signature is not valid Base64");
        return 0;
    }
    if (decoded.size() > *siglen || decoded.size() > static_cast<std::size_t>(INT_MAX)) {
        log_line("External key signature is longer than the signature buffer");
        return 0;
    }
    if (!decoded.empty())
        std::memcpy(sig, decoded.data(), decoded.size());
    *siglen = decoded.size();
    return static_cast<int>(decoded.size());
}

}  // namespace corvane
