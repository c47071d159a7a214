#include "core/corvane/config/profile_summary.hpp"

#include <exception>

#include "core/corvane/config/user_pass.hpp"
#include "core/corvane/foundation/split.hpp"
#include "core/corvane/foundation/split_lines.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"

namespace corvane {

namespace {

constexpr std::size_t SHORT_ARG = 16;
constexpr std::size_t NAME_ARG = 256;

// "1" or "true" in any case.
bool meta_flag(OptionList& options, std::string_view name, bool& value)
{
    const Option* o = options.get_ptr(name);
    if (!o)
        return false;
    const std::string v = o->get_optional(1, SHORT_ARG);
    value = v == "1" || (v.size() == 4 && (v[0] | 0x20) == 't' && (v[1] | 0x20) == 'r' && (v[2] | 0x20) == 'u' &&
                         (v[3] | 0x20) == 'e');
    return true;
}

const char* protocol_text(Protocol p) noexcept
{
    switch (p.type()) {
    case Protocol::UDPv4:
    case Protocol::UDPv6:
    case Protocol::UDP:
        return "udp";
    case Protocol::TCPv4:
    case Protocol::TCPv6:
    case Protocol::TCP:
        return "tcp-client";
    default:
        return "";
    }
}

}  // namespace

ProfileSummary::ProfileSummary(OptionList& options) noexcept
{
    try {
        evaluate(options);
    } catch (const option_error& e) {
        error = true;
        failure = std::current_exception();
        try {
            message = Unicode::utf8_printable(e.what(), 256);
        } catch (...) {
            message.clear();
        }
    } catch (const std::exception& e) {
        error = true;
        failure = std::current_exception();
        try {
            message = Unicode::utf8_printable(std::string("ERR_PROFILE_GENERIC: ") + e.what(), 256);
        } catch (...) {
            message.clear();
        }
    } catch (...) {
        error = true;
        failure = std::current_exception();
        message = "ERR_PROFILE_GENERIC: unknown exception";
    }
}

void ProfileSummary::evaluate(OptionList& options)
{
    PeerInfo::Set::Ptr uv(new PeerInfo::Set());
    if (!read_setenv(options, *uv))
        return;

    if (options.exists("client-cert-not-required"))
        client_cert_enabled = false;

    if (const Option* o = options.get_ptr("USERNAME"))
        user_locked_username = o->get(1, NAME_ARG);

    std::vector<SecretString> user_pass;
    const bool auth_user_pass = UserPass::parse(options, "auth-user-pass", &user_pass);
    if (auth_user_pass && !user_pass.empty()) {
        user_locked_username = std::string(user_pass[0].view());
        if (user_pass.size() >= 2) {
            has_embedded_password = true;
            embedded_password = user_pass[1];
        }
    }

    external_pki = client_cert_enabled ? is_external_pki(options) : false;

    if (const Option* o = options.get_ptr("allow-password-save"))
        allow_password_save = parse_bool_setting(*o, "allow-password-save", 1);

    autologin = is_autologin(options, auth_user_pass, user_pass);
    if (autologin)
        allow_password_save = false;

    if (const Option* o = options.get_ptr("static-challenge")) {
        static_challenge = o->get(1, NAME_ARG);
        static_challenge_echo = o->get_optional(2, SHORT_ARG) == "1";
    }

    read_first_remote(options);

    if (!external_pki) {
        if (const Option* o = options.get_ptr("key"))
            private_key_password_required = has_encrypted_key(o->get(1, Option::MULTILINE));
    }

    if (const Option* o = options.get_ptr("ca"))
        ca_text = o->get(1, Option::MULTILINE);

    if (const Option* o = options.get_ptr("PROFILE")) {
        const std::string& v = o->get(1, NAME_ARG);
        profile_name = v.substr(0, v.find('/'));
    } else {
        profile_name = first_remote_host;
    }

    if (const Option* o = options.get_ptr("windows-driver"))
        windows_driver = o->get(1, NAME_ARG);

    if (const Option* o = options.get_ptr("FRIENDLY_NAME"))
        friendly_name = o->get(1, NAME_ARG);

    read_host_list(options);

    if (options.exists("push-peer-info"))
        push_peer_info = true;
    if (push_peer_info)
        peer_info_uv = std::move(uv);

    if (const Option* o = options.get_ptr("dev"))
        dev_name = o->get(1, NAME_ARG);

    load_configs(options);
}

bool ProfileSummary::read_setenv(OptionList& options, PeerInfo::Set& uv)
{
    const OptionList::IndexList* idx = options.get_index_ptr("setenv");
    if (!idx)
        return true;
    for (const std::uint32_t pos : *idx) {
        if (pos >= options.size())
            continue;
        Option& o = options[pos];
        o.touch();
        o.validate_arg(1, NAME_ARG);
        if (o.size() < 2)
            continue;
        const std::string& name = o.ref(1);
        if (name == "GENERIC_CONFIG") {
            error = true;
            message = "ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED: server locked profiles are currently unsupported";
            return false;
        }
        if (name == "ALLOW_PASSWORD_SAVE") {
            allow_password_save = parse_bool_setting(o, "setenv ALLOW_PASSWORD_SAVE", 2);
        } else if (name == "CLIENT_CERT") {
            client_cert_enabled = parse_bool_setting(o, "setenv CLIENT_CERT", 2);
        } else if (name == "USERNAME") {
            user_locked_username = o.get(2, NAME_ARG);
        } else if (name == "FRIENDLY_NAME") {
            friendly_name = o.get(2, NAME_ARG);
        } else if (name == "SERVER") {
            std::vector<std::string> parts = Split::by_char(o.get(2, NAME_ARG), '/', 0, 1);
            std::string server = parts.empty() ? std::string() : parts[0];
            std::string friendly = parts.size() >= 2 ? parts[1] : server;
            add_server(std::move(server), std::move(friendly));
        } else if (name == "PUSH_PEER_INFO") {
            push_peer_info = true;
        } else if (name.size() >= 4 && name.starts_with("UV_") && is_word_text(name)) {
            std::string value = o.get_optional(2, NAME_ARG);
            if (is_printable_text(value))
                uv.append(name, std::move(value));
        }
    }
    return true;
}

void ProfileSummary::add_server(std::string server, std::string friendly)
{
    if (!server.empty() && !friendly.empty() && server_list.size() < MAX_SERVER_LIST_SIZE)
        server_list.push_back(ClientAPI::ServerEntry{std::move(server), std::move(friendly)});
}

void ProfileSummary::read_first_remote(OptionList& options)
{
    remote_list.reset(new RemoteList(options, "", false, RandomAPI::Ptr()));
    const RemoteList::Item& first = *remote_list->get_item(0);
    first_remote_host = first.server_host;
    first_remote_port = first.server_port;
    first_remote_protocol = protocol_text(first.transport_protocol);
}

void ProfileSummary::read_host_list(OptionList& options)
{
    const Option* o = options.get_ptr("HOST_LIST");
    if (!o)
        return;
    const std::string& text = o->get(1, Option::MULTILINE | 4096);
    SplitLinesType lines(text, 0);
    while (lines.next_line()) {
        const std::string_view line = lines.line_ref();
        Option::validate_string("HOST_LIST server", line, NAME_ARG);
        Option::validate_string("HOST_LIST friendly name", line, NAME_ARG);
        if (!line.empty())
            add_server(std::string(line), std::string(line));
    }
}

void ProfileSummary::load_configs(OptionList& options)
{
    proto_config.reset(new ProtoConfig());
    proto_config->hmac_factory.reset(new CryptoCrvnHMACFactory<OpenSSLCryptoAPI>());
    proto_config->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
    proto_config->load(options, ProtoContextCompressionOptions(), -1, false);

    // A TLS configuration that does not load still leaves a usable summary: the connect reports it.
    try {
        OpenSSLContext::Config::Ptr tls(new OpenSSLContext::Config());
        tls->load(options, 1);
        tls_config = std::move(tls);
    } catch (const std::exception&) {
        tls_config.reset();
    }
}

bool ProfileSummary::parse_bool_setting(const Option& option, std::string_view title, std::size_t index)
{
    const std::string& v = option.get(index, SHORT_ARG);
    if (v == "0")
        return false;
    if (v == "1")
        return true;
    throw option_error(ERR_INVALID_OPTION_VAL, std::string(title) + ": parameter must be 0 or 1");
}

bool ProfileSummary::is_external_pki(OptionList& options)
{
    bool value = false;
    if (meta_flag(options, "EXTERNAL_PKI", value))
        return value;
    // Both looked up, so that both are marked.
    const bool cert = options.exists("cert");
    const bool key = options.exists("key");
    return !cert || !key;
}

bool ProfileSummary::is_autologin(OptionList& options, bool auth_user_pass, const std::vector<SecretString>& user_pass)
{
    if (auth_user_pass && user_pass.size() >= 2)
        return true;
    bool value = false;
    if (meta_flag(options, "AUTOLOGIN", value))
        return value;
    if (auth_user_pass)
        return false;
    if (options.exists("EXTERNAL_PKI"))
        return false;
    return true;
}

bool ProfileSummary::is_word_text(std::string_view text) noexcept
{
    for (const char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word)
            return false;
    }
    return true;
}

bool ProfileSummary::is_printable_text(std::string_view text) noexcept
{
    for (const char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

bool ProfileSummary::has_encrypted_key(std::string_view key_text) noexcept
{
    return key_text.find("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n") != std::string_view::npos ||
           key_text.find("-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n") != std::string_view::npos ||
           key_text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

}  // namespace corvane
