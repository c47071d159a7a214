// Verification of the peer's certificate chain: the status log of each certificate, the warnings about
// MD5 and SHA-1 signatures, the extra checks of the leaf that the configuration asks for, and on the
// server the record of the peer's facts (AuthCert) that its authentication step reads.

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <string>

#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/openssl/pki/x509certinfo.hpp"
#include "core/corvane/openssl/ssl/server_hooks.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/openssl/ssl/ssl_session.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane {

namespace {

using Config = OpenSSLContext::Config;

// ASCII only and independent of the locale, unlike std::isalnum. The bytes of a multi-byte UTF-8
// character are therefore not alphanumeric, and the escape functions replace each of them.
bool is_alnum(unsigned char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Differs from the subject form in two ways: ':' and '=' are replaced as well, and a leading '-'
// is kept. "-srv:1" becomes "-srv_1". The length in bytes stays the same.
std::string escape_tls_remote_cn(std::string_view cn)
{
    std::string out(cn);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (!is_alnum(u) && c != '-' && c != '.' && c != '/' && c != '@' && c != '_')
            c = '_';
    }
    return out;
}

// What a verify callback works on: the session being verified (through the store context and the
// library session's ex-data slots), its configuration and the certificate at hand.
struct VerifyCall {
    // Borrowed pointers, good for the one callback call that find_verify_call filled them for;
    // nothing here releases them.
    OpenSSLContext::SSL* session = nullptr;
    const Config* config = nullptr;
    ::X509* cert = nullptr;
    // 0 is the leaf, 1 its issuer, and so on up the chain.
    int depth = 0;
};

// False when any of them cannot be found; the callback then rejects the certificate.
bool find_verify_call(X509_STORE_CTX* ctx, VerifyCall& call) noexcept
{
    // The library keeps the SSL object in the store context under this index. From there the
    // session's own ex-data slots lead to the session object and its context.
    const int idx = SSL_get_ex_data_X509_STORE_CTX_idx();
    const auto* ssl = idx >= 0 ? static_cast<const ::SSL*>(X509_STORE_CTX_get_ex_data(ctx, idx)) : nullptr;
    if (!ssl || OpenSSLContext::context_data_index < 0)
        return false;
    // After an SNI switch this slot names the context the handler chose, so that context's
    // configuration is the one applied.
    const auto* owner = static_cast<const OpenSSLContext*>(SSL_get_ex_data(ssl, OpenSSLContext::context_data_index));
    call.session = OpenSSLContext::SSL::from_native(ssl);
    call.config = owner ? owner->config().get() : nullptr;
    call.cert = X509_STORE_CTX_get_current_cert(ctx);
    call.depth = X509_STORE_CTX_get_error_depth(ctx);
    // The certificate is tested as well, because the library can report an error that has no
    // current certificate.
    return call.session && call.config && call.cert;
}

void log_verify_fail(const char* reason)
{
    CRVN_LOG_AT(SSLFactoryAPI::log_, 1, "VERIFY FAIL -- " << reason);
}

// Gives an empty string when the certificate cannot be encoded; the text is used for logging
// alone.
std::string cert_pem(::X509* cert)
{
    OpenSSLPtr<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert) != 1)
        return {};
    // The pointer leads into the BIO's own memory, so the text is copied out before `out` frees
    // it.
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    std::string pem = len > 0 && data ? std::string(data, static_cast<std::size_t>(len)) : std::string();
    if (!pem.empty() && pem.back() == '\n')
        pem.pop_back();  // the log adds the line's own feed
    return pem;
}

// The status line for this certificate, unless the failure is the self-signed leaf that a peer
// fingerprint is about to accept.
void log_status(const Config& config, bool ok, X509_STORE_CTX* ctx, ::X509* cert, int depth,
                const std::string& subject, bool dump_pem)
{
    if (!(config.flags & SSLConst::LOG_VERIFY_STATUS))
        return;
    // Both callbacks log before they run their leaf checks, so this is still the library's own
    // verdict and not an error set by one of those checks.
    const int err = X509_STORE_CTX_get_error(ctx);
    if (!ok && err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT && (config.flags & SSLConst::VERIFY_PEER_FINGERPRINT))
        return;
    CRVN_LOG_AT(SSLFactoryAPI::log_, 1,
                OpenSSLContext::verify_status_line(ok, depth, err, OpenSSLPKI::x509_get_signature_algorithm(cert),
                                                   subject));
    if (dump_pem && SSLFactoryAPI::log_.level() > 3)
        CRVN_LOG_AT(SSLFactoryAPI::log_, 1, cert_pem(cert));
}

// Looks at the signature on this certificate alone, not at its key. An algorithm that is not
// listed, such as SHA-256 with RSA, adds no warning.
std::uint32_t weak_signature_bits(const ::X509* cert) noexcept
{
    switch (X509_get_signature_nid(cert)) {
    case NID_md5WithRSAEncryption:
    case NID_md5WithRSA:
        return SSLAPI::TLS_WARN_SIG_MD5;
    case NID_sha1WithRSAEncryption:
    case NID_dsaWithSHA:
    case NID_dsaWithSHA1:
    case NID_ecdsa_with_SHA1:
        return SSLAPI::TLS_WARN_SIG_SHA1;
    default:
        return SSLAPI::TLS_WARN_NONE;
    }
}

// True when the leaf's SHA-256 digest is in the list. A digest the library cannot compute matches
// nothing, so the leaf is rejected rather than the failure carried through the library.
bool check_peer_fingerprint(const Config& config, const ::X509* cert)
{
    std::vector<std::uint8_t> fp;
    try {
        fp = OpenSSLPKI::x509_sha256_fingerprint(cert);
    } catch (const std::exception&) {
        return false;
    }
    // One matching entry is enough. The comparison covers length and content, so an entry of
    // another length than the digest cannot match.
    return std::any_of(config.peer_fingerprints.begin(), config.peer_fingerprints.end(),
                       [&fp](const std::vector<std::uint8_t>& entry) { return entry == fp; });
}

// Whatever is not CLIENT is checked as a server certificate, so callers must rule out NONE first.
// The final 0 asks about an end-entity certificate rather than a CA. The library's purpose check
// also weighs key usage and extended key usage where the certificate carries them.
bool check_ns_cert_type(const Config& config, ::X509* cert)
{
    const int purpose = config.ns_cert_type == NSCert::CLIENT ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
    return X509_check_purpose(cert, purpose, 0) == 1;
}

// `config.ku` must not be empty because its front is read; both callbacks test that before
// calling. A certificate without the extension fails even when the list starts with KU_ANY.
bool check_key_usage(const Config& config, const ::X509* cert)
{
    OpenSSLPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr)));
    if (!ku)
        return false;
    if (config.ku.front() == Config::KU_ANY)
        return true;
    // Bit i of the extension (digitalSignature is bit 0) is 0x80 >> i of the byte the profile names.
    unsigned int usage = 0;
    // Bits 0 and 2 set give 0x80 | 0x20 = 0xA0. A wanted 0x80 then matches, while 0x88 does not,
    // since 0xA0 & 0x88 is only 0x80. Bits from 8 upwards are not read.
    for (int i = 0; i < 8; ++i)
        if (ASN1_BIT_STRING_get_bit(ku.get(), i))
            usage |= 0x80u >> i;
    // Each entry is an alternative: all bits of one entry must be present, but one satisfied entry
    // is enough. An entry of 0 would be satisfied by every certificate, so it is excluded.
    return std::any_of(config.ku.begin(), config.ku.end(),
                       [usage](unsigned int want) { return want != 0 && (usage & want) == want; });
}

// Frees the OID objects together with the stack that holds them; freeing the stack alone would
// leak them.
void free_eku(EXTENDED_KEY_USAGE* eku) noexcept
{
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
}

// One listed purpose equal to the configured one is enough. A certificate without the extension
// fails.
bool check_extended_key_usage(const Config& config, const ::X509* cert)
{
    OpenSSLPtr<EXTENDED_KEY_USAGE, free_eku> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    if (!eku)
        return false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        const ASN1_OBJECT* oid = sk_ASN1_OBJECT_value(eku.get(), i);
        char text[256];
        // The library's name for the OID is tried first, then the dotted number, so the
        // configuration may say "TLS Web Server Authentication" or "1.3.6.1.5.5.7.3.1". Either
        // must match exactly, letter case included.
        if (OBJ_obj2txt(text, sizeof text, oid, 0) > 0 && config.eku == text)
            return true;
        if (OBJ_obj2txt(text, sizeof text, oid, 1) > 0 && config.eku == text)
            return true;
    }
    return false;
}

// The common name is compared whole for NAME and from its start for NAME_PREFIX, where "srv"
// accepts both "srv-1" and "srv2". NONE would answer false, so the callbacks skip the call for it.
bool check_x509_name(const Config& config, const ::X509* cert)
{
    switch (config.verify_x509_name_type) {
    case VerifyX509Name::SUBJECT:
        return OpenSSLPKI::x509_get_subject(cert, true) == config.verify_x509_name_value;
    case VerifyX509Name::NAME:
        return OpenSSLPKI::x509_get_name_entry(cert, NID_commonName) == config.verify_x509_name_value;
    case VerifyX509Name::NAME_PREFIX:
        return OpenSSLPKI::x509_get_name_entry(cert, NID_commonName).starts_with(config.verify_x509_name_value);
    case VerifyX509Name::NONE:
        break;
    }
    return false;
}

// tls-remote matches the whole remapped subject, or a prefix of the remapped common name: peers name
// a family of servers by a common prefix, so the prefix form stays.
bool check_tls_remote(const Config& config, const ::X509* cert, const std::string& subject)
{
    const std::string subj = OpenSSLContext::escape_tls_remote_subject(subject);
    const std::string cn = escape_tls_remote_cn(OpenSSLPKI::x509_get_name_entry(cert, NID_commonName));
    if (Log::global_log)
        Log::write_line("tls-remote validation\n  tls-remote: '" + config.tls_remote + "'\n  Subj: '" + subj +
                        "'\n  CN: '" + cn + "'");
    // The configured value is compared as it stands, without remapping, so it has to be written in
    // the escaped form. With "srv", a common name "srv-1" passes by its prefix; the subject has to
    // be equal as a whole.
    return subj == config.tls_remote || cn.starts_with(config.tls_remote);
}

// Subject entries of the attribute types CN to EMAIL, in the order of their type numbers.
constexpr int TRACKED_NAME_NIDS[] = {NID_commonName,         NID_countryName,           NID_localityName,
                                     NID_stateOrProvinceName, NID_organizationName,     NID_organizationalUnitName,
                                     NID_pkcs9_emailAddress};

std::string tracked_value(X509Track::Type type, ::X509* cert)
{
    switch (type) {
    case X509Track::SERIAL:
        return OpenSSLPKI::x509_get_serial(cert);
    case X509Track::SERIAL_HEX:
        return OpenSSLPKI::x509_get_serial_hex(cert);
    case X509Track::SHA1: {
        std::array<std::uint8_t, 20> md;
        // A digest that cannot be computed becomes an empty text, which track_x509_attributes
        // still records for this type.
        if (!OpenSSLPKI::x509_sha1_digest(cert, md))
            return {};
        return render_hex_sep(md.data(), md.size(), ':', true);
    }
    case X509Track::CN:
    case X509Track::C:
    case X509Track::L:
    case X509Track::ST:
    case X509Track::O:
    case X509Track::OU:
    case X509Track::EMAIL:
        // The index relies on the enumerators CN to EMAIL being consecutive and in the order of
        // the table: CN gives 0 and EMAIL 6. A change to either one has to be made in both.
        return OpenSSLPKI::x509_get_name_entry(cert, TRACKED_NAME_NIDS[type - X509Track::CN]);
    }
    return {};
}

// Appends records in the order of the configuration, each with the depth it was read at. Without a
// list in the AuthCert nothing is gathered.
void track_x509_attributes(AuthCert& authcert, const Config& config, ::X509* cert, int depth)
{
    if (!authcert.x509_track)
        return;
    for (const X509Track::Config& entry : config.x509_track_config) {
        // Above the leaf, only the entries marked for the full chain count.
        if (depth != 0 && !entry.full_chain)
            continue;
        std::string value = tracked_value(entry.type, cert);
        // A missing name entry or decimal serial leaves no record at all. The hexadecimal serial
        // and the SHA-1 digest are recorded even when empty, so readers of the list must expect
        // empty values there.
        if (value.empty() && entry.type != X509Track::SERIAL_HEX && entry.type != X509Track::SHA1)
            continue;
        authcert.x509_track->push_back({entry.type, depth, std::move(value)});
    }
}

}  // namespace

std::string OpenSSLContext::verify_status_line(bool ok, int depth, int err, const std::string& signature,
                                               const std::string& subject)
{
    std::string line = ok ? "VERIFY OK" : "VERIFY FAIL";
    line += ": depth=" + std::to_string(depth) + ", ";
    line += subject.empty() ? "NO_SUBJECT" : subject;
    line += ", signature: " + signature;
    if (!ok) {
        line += " [";
        // `err` matters only on this branch; an OK line ignores whatever error the caller passes.
        line += X509_verify_cert_error_string(err);
        line += ']';
    }
    return line;
}

std::string OpenSSLContext::escape_tls_remote_subject(std::string_view subject)
{
    std::string out(subject);
    bool leading = true;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        const bool kept = is_alnum(u) || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '@' ||
                          c == '_';
        if (!kept) {
            c = '_';
        } else if (c == '-') {
            // "--a-b" becomes "__a-b": the 'a' ends the leading run, so the later '-' stays. A
            // replaced byte does not end the run, so "*-a" becomes "__a".
            if (leading)
                c = '_';
        } else {
            leading = false;
        }
    }
    return out;
}

// The library calls this with its own verdict for a certificate of the chain, and 0 ends the
// verification. Status, warning bits and failure depth are noted at any depth; the configured
// checks apply to the leaf alone.
int OpenSSLContext::verify_callback_client(int preverify_ok, X509_STORE_CTX* ctx)
{
    try {
        VerifyCall call;
        if (!find_verify_call(ctx, call))
            return 0;
        SSL* session = call.session;
        const Config& config = *call.config;
        ::X509* cert = call.cert;
        const int depth = call.depth;
        const std::string subject = OpenSSLPKI::x509_get_subject(cert);
        bool ok = preverify_ok != 0;

        log_status(config, ok, ctx, cert, depth, subject, true);
        // ORed in so that warnings add up over the whole chain. They do not change the verdict.
        session->tls_warnings |= weak_signature_bits(cert);
        if (!ok)
            session->verify_fail_depth = depth;
        // Above the leaf the library's verdict stands. A fingerprint can therefore overrule only a
        // failure reported at depth 0, not one found higher in the chain.
        if (depth != 0)
            return ok ? 1 : 0;

        if (!config.peer_fingerprints.empty()) {
            if (check_peer_fingerprint(config, cert)) {
                // A pinned leaf stands on its own: self-signed or not, the chain's verdict is replaced.
                X509_STORE_CTX_set_error(ctx, X509_V_OK);
                ok = true;
            } else {
                log_verify_fail("bad peer-fingerprint in leaf certificate");
                X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE);
                ok = false;
            }
        }
        // A matching fingerprint does not skip the checks from here on. Each runs even when `ok`
        // is already false, so the log names every one that fails, and none of them can turn `ok`
        // back to true.
        if (config.ns_cert_type != NSCert::NONE && !check_ns_cert_type(config, cert)) {
            log_verify_fail("bad ns-cert-type in leaf certificate");
            ok = false;
        }
        if (!config.ku.empty() && !check_key_usage(config, cert)) {
            log_verify_fail("bad X509 key usage in leaf certificate");
            ok = false;
        }
        if (!config.eku.empty() && !check_extended_key_usage(config, cert)) {
            log_verify_fail("bad X509 extended key usage in leaf certificate");
            ok = false;
        }
        if (config.verify_x509_name_type != VerifyX509Name::NONE && !check_x509_name(config, cert)) {
            log_verify_fail("verify-x509-name failed");
            ok = false;
        }
        if (!config.tls_remote.empty() && !check_tls_remote(config, cert, subject)) {
            log_verify_fail("tls-remote match failed");
            ok = false;
        }
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Works like the client's callback but also fills the session's AuthCert, when there is one, with
// failures, tracked attributes and the leaf's identity. The answer is formed at the end, so a
// failing certificate still has its facts recorded before it is refused or deferred.
int OpenSSLContext::verify_callback_server(int preverify_ok, X509_STORE_CTX* ctx)
{
    try {
        VerifyCall call;
        if (!find_verify_call(ctx, call))
            return 0;
        const Config& config = *call.config;
        ::X509* cert = call.cert;
        const int depth = call.depth;
        AuthCert* authcert = call.session->authcert.get();
        // Read up front, because the leaf checks below overwrite the error in the store context.
        const int err = X509_STORE_CTX_get_error(ctx);
        bool ok = preverify_ok != 0;

        log_status(config, ok, ctx, cert, depth, OpenSSLPKI::x509_get_subject(cert), false);

        if (!ok) {
            // Expiry is recorded under a type of its own, so that it can be told apart from other
            // chain failures; the rest share VERIFY.
            call.session->verify_fail_depth = depth;
            if (authcert)
                authcert->add_failure(depth,
                                      err == X509_V_ERR_CERT_HAS_EXPIRED ? AuthCert::Failure::EXPIRED
                                                                         : AuthCert::Failure::VERIFY,
                                      X509_verify_cert_error_string(err));
        }

        // Depth 1 is the leaf's issuer, whose SHA-1 digest is kept in the AuthCert. If it cannot
        // be computed, the certificate counts as failed even though the library accepted it.
        if (depth == 1 && authcert && !OpenSSLPKI::x509_sha1_digest(cert, authcert->digest))
            ok = false;
        if (depth != 0) {
            if (authcert)
                track_x509_attributes(*authcert, config, cert, depth);
        } else {
            // Puts one failed check in three places: the log, the AuthCert and the store context's
            // error. It does not return from the callback, so later checks still run; with several
            // failures the last error set is the one that remains.
            const auto leaf_fail = [&](const char* reason, int error) {
                log_verify_fail(reason);
                if (authcert)
                    authcert->add_failure(0, AuthCert::Failure::BAD_LEAF, reason);
                X509_STORE_CTX_set_error(ctx, error);
                ok = false;
            };
            // Unlike on the client, a match here does not replace the chain's verdict: a leaf the
            // library has rejected stays rejected. Only a mismatch has an effect.
            if (!config.peer_fingerprints.empty() && !check_peer_fingerprint(config, cert))
                leaf_fail("bad peer-fingerprint in leaf certificate", X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE);
            if (config.ns_cert_type != NSCert::NONE && !check_ns_cert_type(config, cert))
                leaf_fail("bad ns-cert-type in leaf certificate", X509_V_ERR_INVALID_PURPOSE);
            if (!config.ku.empty() && !check_key_usage(config, cert))
                leaf_fail("bad X509 key usage in leaf certificate", X509_V_ERR_INVALID_PURPOSE);
            if (!config.eku.empty() && !check_extended_key_usage(config, cert))
                leaf_fail("bad X509 extended key usage in leaf certificate", X509_V_ERR_INVALID_PURPOSE);

            std::string cn = OpenSSLPKI::x509_get_name_entry(cert, NID_commonName);
            if (config.cn_reject_handler) {
                try {
                    // An early rejection sets the store context's error but, unlike leaf_fail,
                    // adds no failure to the AuthCert.
                    if (config.cn_reject_handler->reject(cn)) {
                        log_verify_fail("early rejection of leaf cert Common Name");
                        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
                        ok = false;
                    }
                } catch (const std::exception& e) {
                    // A handler that throws a standard exception has not approved the name, so
                    // this counts as a rejection. Catching it here lets the leaf's facts below
                    // still be recorded.
                    CRVN_LOG_AT(log_, 1,
                                "VERIFY FAIL -- early rejection of leaf cert Common Name due to handler exception: "
                                    << e.what());
                    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
                    ok = false;
                }
            }
            if (authcert) {
                // Moved only now, because the reject handler above needed the name; `cn` must not
                // be used after this.
                authcert->cn = std::move(cn);
                OpenSSLPKI::x509_get_serial_bytes(cert, authcert->serial);
                // Set for a failing leaf too, as none of the checks above returns early. It says
                // that the leaf's facts were filled in, not that the leaf passed.
                authcert->defined = true;
                track_x509_attributes(*authcert, config, cert, 0);
            }
        }

        // A leaf that passes does not erase a failure noted higher in the chain: with deferral,
        // that one was let through earlier and is still in the AuthCert.
        if (ok)
            return 1;
        // Deferred verification: the failure stays in the AuthCert for the server's authentication step.
        return (config.flags & SSLConst::DEFERRED_CERT_VERIFY) && authcert && authcert->is_fail() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace corvane
