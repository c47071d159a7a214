#pragma once
// The TLS configuration interface: everything a TLS context needs (client or server mode, certificates
// and keys, CA certificates and CRLs, peer-verification rules, protocol versions, certificate profile,
// cipher and group lists, hooks for external keys and server features) is collected here and then
// turned into a session factory by new_factory. The client configuration fills one per protocol
// configuration from the profile (load) and the application's overrides; the TLS-over-TCP transport
// builds small ones of its own.
//
// A configuration is filled completely before new_factory and not changed afterwards. Built and used on
// one thread at a time; its reference count is not atomic.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/secret_string.hpp"
#include "core/corvane/openssl/ssl/ssl_api.hpp"
#include "core/corvane/openssl/ssl/x509_track.hpp"
#include "core/corvane/foundation/frame.hpp"

namespace corvane {

class ExternalPKIBase;
class OptionList;
class RandomAPI;
class TLSSessionTicketBase;
class CommonNameReject;
namespace SNI {
class HandlerBase;
}

// Bits of the configuration's flags word.
namespace SSLConst {
enum Flags : std::uint32_t {
    LOG_VERIFY_STATUS = 0x1,       // log the verification result of each certificate of the chain
    NO_VERIFY_PEER = 0x2,          // no peer verification at all: no verify mode, no CA required
    ENABLE_CLIENT_SNI = 0x4,       // client: send the session's host name as SNI
    NO_VERIFY_HOSTNAME = 0x8,      // client: do not check the peer certificate against the host name
    DEFERRED_CERT_VERIFY = 0x10,   // server: record certificate and SNI failures and go on
    SERVER_TO_SERVER = 0x20,       // server: the peer certificate must pass the TLS-server purpose check
    PEER_CERT_OPTIONAL = 0x40,     // the peer may omit its certificate
    SEND_CLIENT_CA_LIST = 0x80,    // server: announce the CA subjects as acceptable client CAs
    VERIFY_PEER_FINGERPRINT = 0x100,  // verify by peer fingerprint; no CA required
};

// Flags of SSLConfigAPI::load.
enum LoadFlags : unsigned {
    LF_PARSE_MODE = 1,                     // read the mode from the "client" directive
    LF_ALLOW_CLIENT_CERT_NOT_REQUIRED = 2,  // accept "client-cert-not-required"
    LF_RELAY_MODE = 4,                     // verification directives carry the prefix "relay-"
};
}  // namespace SSLConst

namespace TLSVersion {
enum Type : std::uint32_t { UNDEF = 0, V1_0 = 1, V1_1 = 2, V1_2 = 3, V1_3 = 4 };
}

namespace TLSCertProfile {
enum Type : std::uint32_t { UNDEF = 0, INSECURE = 1, LEGACY = 2, PREFERRED = 3, SUITEB = 4 };
}

namespace NSCert {
enum Type : std::uint32_t { NONE = 0, CLIENT = 1, SERVER = 2 };
}

// Kinds of "remote-cert-tls".
namespace RemoteCertTLS {
enum Type : std::uint32_t { NONE = 0, SERVER = 1, CLIENT = 2 };
}

// Forms of "verify-x509-name".
namespace VerifyX509Name {
enum Type : std::uint32_t { NONE = 0, SUBJECT = 1, NAME = 2, NAME_PREFIX = 3 };
}

class SSLConfigAPI : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<SSLConfigAPI>;

    enum Mode : std::uint32_t { CLIENT = 0, SERVER = 1 };

    // Kinds of private key as private_key_type reports them.
    enum PKType : int { PK_UNKNOWN = 0, PK_NONE = 1, PK_DSA = 2, PK_RSA = 3, PK_EC = 4 };

    virtual void set_mode(std::uint32_t mode) = 0;
    virtual const std::uint32_t& get_mode() const = 0;
    // The external-key interface is not owned.
    virtual void set_external_pki_callback(ExternalPKIBase* external_pki, const std::string& alias) = 0;
    virtual void set_session_ticket_handler(TLSSessionTicketBase* provider) = 0;
    virtual void set_client_session_tickets(bool enabled) = 0;
    virtual void enable_legacy_algorithms(bool enabled) = 0;
    virtual void set_sni_handler(SNI::HandlerBase* handler) = 0;
    virtual void set_sni_name(const std::string& sni_name) = 0;
    virtual void set_private_key_password(const std::string& password) = 0;
    virtual void set_cn_reject_handler(CommonNameReject* handler) = 0;

    // The load operations parse PEM text and fail with the PKI errors (OpenSSLException,
    // parse_cert_crl_error); a failure leaves what earlier calls loaded.
    virtual void load_ca(const std::string& ca_txt, bool strict) = 0;
    virtual void load_crl(const std::string& crl_txt) = 0;
    virtual void load_cert(const std::string& cert_txt) = 0;
    virtual void load_cert_and_extra_certs(const std::string& cert_txt, const std::string& extra_certs_txt) = 0;
    virtual void load_private_key(const std::string& key_txt) = 0;
    virtual void load_dh(const std::string& dh_txt) = 0;

    virtual std::string extract_ca() const = 0;
    virtual std::string extract_crl() const = 0;
    virtual std::string extract_cert() const = 0;
    virtual std::vector<std::string> extract_extra_certs() const = 0;
    // Unencrypted PEM; its storage is wiped when released.
    virtual SecretString extract_private_key() const = 0;
    virtual std::string extract_dh() const = 0;

    virtual PKType private_key_type() const = 0;
    // The length of the key's DER encoding in bits. This is not the key's size and must not be shown as
    // one.
    virtual std::size_t private_key_length() const = 0;

    virtual void set_frame(const Frame::Ptr& frame) = 0;
    // Sets the level of the TLS layer's logger for the whole process.
    virtual void set_debug_level(int debug_level) = 0;
    virtual void set_flags(std::uint32_t flags) = 0;
    virtual void set_ns_cert_type(NSCert::Type ns_cert_type) = 0;
    virtual void set_remote_cert_tls(RemoteCertTLS::Type kind) = 0;
    virtual void set_tls_remote(const std::string& tls_remote) = 0;
    virtual void set_tls_version_min(TLSVersion::Type version) = 0;
    virtual void set_tls_version_max(TLSVersion::Type version) = 0;
    // Raises the minimum version ("tls_1_0" .. "tls_1_3"), disables it ("disabled") or leaves it ("" and
    // "default"); anything else throws option_error ERR_INVALID_OPTION_CRYPTO.
    virtual void set_tls_version_min_override(const std::string& text) = 0;
    virtual void set_tls_cert_profile(TLSCertProfile::Type profile) = 0;
    // Sets the profile ("insecure" .. "suiteb"), sets it only when undefined ("...-default"), or leaves
    // it ("" and "default"); anything else throws option_error ERR_INVALID_OPTION_CRYPTO.
    virtual void set_tls_cert_profile_override(const std::string& text) = 0;
    virtual void set_local_cert_enabled(bool enabled) = 0;
    virtual void set_x509_track(X509Track::ConfigSet&& x509_track_config) = 0;
    virtual void set_rng(const RCPtr<RandomAPI>& rng) = 0;

    // Reads the profile's TLS directives; load_flags are SSLConst::LoadFlags. The lookups mark the
    // directives they read as used. Throws option_error or a PKI parse error at the first failure,
    // keeping what earlier directives set.
    virtual void load(OptionList& opt, unsigned int load_flags) = 0;

    // The validate operations parse into temporaries and return the parsed object rendered; they change
    // no setting.
    virtual std::string validate_cert(const std::string& cert_txt) const = 0;
    virtual std::string validate_cert_list(const std::string& certs_txt) const = 0;
    virtual std::string validate_crl(const std::string& crl_txt) const = 0;
    // Parses with an empty password, so an encrypted key always fails. The result is wiped when released.
    virtual SecretString validate_private_key(const std::string& key_txt) = 0;
    virtual std::string validate_dh(const std::string& dh_txt) const = 0;

    // Builds the TLS context; its construction errors pass through unchanged.
    virtual SSLFactoryAPI::Ptr new_factory() = 0;

    // Each stores its text only when it is not empty.
    virtual void set_tls_cipher_list(const std::string& text) = 0;
    virtual void set_tls_ciphersuite_list(const std::string& text) = 0;
    virtual void set_tls_groups(const std::string& groups) = 0;
};

}  // namespace corvane
