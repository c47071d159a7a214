#pragma once
// What a parsed profile says before connecting: whether it is usable at all, which user name it fixes,
// whether it logs in without asking, whether the client key lives outside the profile, which challenge
// it poses, whether its inline private key is encrypted, its names and its server list. On the way it
// builds the server list, the protocol configuration and the TLS configuration from the same options.
//
// Building a summary never throws: a failure sets `error` and a message beginning with an upper-case
// code (or an option error's own text), and the fields filled before it keep their values. The
// embedded password is wiped when the summary goes away.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/corvane/config/client_api_config.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/secret_string.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/protocol/peer_info.hpp"
#include "core/corvane/protocol/proto_config.hpp"
#include "core/corvane/transport/remote_list.hpp"

namespace corvane {

class ProfileSummary {
public:
    // Server-list entries kept at most.
    static constexpr std::size_t MAX_SERVER_LIST_SIZE = 4096;

    // Evaluates `options`, marking what it reads used. Never throws.
    explicit ProfileSummary(OptionList& options) noexcept;

    // Argument `index` of `option` as "0" (false) or "1" (true); anything else throws option_error
    // ERR_INVALID_OPTION_VAL "<title>: parameter must be 0 or 1".
    static bool parse_bool_setting(const Option& option, std::string_view title, std::size_t index);
    // The "EXTERNAL_PKI" meta option when present ("1" or "true" in any case), else whether "cert" or
    // "key" is missing.
    static bool is_external_pki(OptionList& options);
    // Whether the profile connects without asking for credentials; `auth_user_pass` tells whether the
    // profile has "auth-user-pass" and `user_pass` holds its lines.
    static bool is_autologin(OptionList& options, bool auth_user_pass, const std::vector<SecretString>& user_pass);
    // ASCII letters, digits and '_' only (the empty text passes).
    static bool is_word_text(std::string_view text) noexcept;
    // Printable ASCII only, blank included (the empty text passes).
    static bool is_printable_text(std::string_view text) noexcept;
    // Whether a PEM text holds an encrypted private key: a traditional RSA or EC key with an
    // "ENCRYPTED" Proc-Type header, or an encrypted PKCS #8 key.
    static bool has_encrypted_key(std::string_view key_text) noexcept;

    bool error = false;
    std::string message;
    std::string user_locked_username;
    std::string profile_name;
    std::string friendly_name;
    bool autologin = false;
    bool client_cert_enabled = true;
    bool external_pki = false;
    std::string ca_text;
    bool push_peer_info = false;
    std::string static_challenge;
    bool static_challenge_echo = false;
    bool private_key_password_required = false;
    bool allow_password_save = true;
    std::vector<ClientAPI::ServerEntry> server_list;
    bool has_embedded_password = false;
    SecretString embedded_password;
    RemoteList::Ptr remote_list;
    std::string first_remote_host;
    std::string first_remote_port;
    std::string first_remote_protocol;  // "udp", "tcp-client" or empty
    PeerInfo::Set::Ptr peer_info_uv;     // set only when peer info is pushed
    ProtoConfig::Ptr proto_config;
    OpenSSLContext::Config::Ptr tls_config;  // empty when the TLS options did not load
    std::string dev_name;
    std::string windows_driver;
    // The exception that ended the evaluation (none for a server-locked profile), for callers that
    // refuse the profile with it rather than with the message.
    std::exception_ptr failure;

private:
    void evaluate(OptionList& options);
    // Returns false when "setenv GENERIC_CONFIG" ended the evaluation.
    bool read_setenv(OptionList& options, PeerInfo::Set& uv);
    void add_server(std::string server, std::string friendly);
    void read_first_remote(OptionList& options);
    void read_host_list(OptionList& options);
    void load_configs(OptionList& options);
};

}  // namespace corvane
