#pragma once
// The settings of a connect through an HTTP proxy with the CONNECT method: where the proxy is, the
// credentials and authentication methods the client may answer with, and what the CONNECT request
// carries besides its request line (HTTP version, user agent, extra header lines).
//
// They come either from the application (set_proxy_server plus the credential fields) or from the
// profile's "http-proxy", "http-proxy-user-pass" and "http-proxy-option" directives (new_from_options).
// After construction they are only read, possibly from several threads, hence the thread-safe count.
//
// Reading the profile uses the credentials-directive reader of the configuration layer, so
// new_from_options, parse and parse_creds are defined there (config/http_proxy_options_parse.cpp); the
// record itself belongs to the transport that uses it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/secret_string.hpp"
#include "core/corvane/transport/remote_list.hpp"

namespace corvane::HTTPProxyTransport {

// Which authentication methods the client may answer a 407 reply with.
enum AuthMethod : std::int32_t {
    NONE = 0,    // authentication is switched off
    BASIC = 1,   // Basic only
    DIGEST = 2,  // Digest only
    NTLM = 3,    // NTLM only
    ANY = 4,     // whichever the proxy offers: NTLM, then Digest, then Basic
};

class Options : public RC<thread_safe_refcount> {
public:
    using Ptr = RCPtr<Options>;

    // One extra header line of the CONNECT request. With an empty value the name holds the whole line.
    class CustomHeader : public RC<thread_unsafe_refcount> {
    public:
        using Ptr = RCPtr<CustomHeader>;
        ~CustomHeader() override = default;

        std::string name;
        std::string value;
    };

    ~Options() override = default;

    // Options read from the profile, or none when it has no "http-proxy" (then nothing is marked used).
    // Throws option_error, HostPort::host_port_error, UserPass::creds_error or Exception
    // "Unsupported HTTP proxy auth method: <word>", checked in that order of the profile's fields.
    static Ptr new_from_options(OptionList& opt);

    // Fills these options from the profile; false, with nothing changed, without "http-proxy".
    bool parse(OptionList& opt);

    // Makes the proxy's one-item server list (protocol TCP) and replaces proxy_list with it. The port must
    // be 1 to 5 digits with a value 1-65535 (host_port_error "bad http proxy port port number: <port>").
    void set_proxy_server(const std::string& host, const std::string& port);

    // Reads a credentials directive (one argument, inline text of one or two lines) into the user name and
    // the password; both stay empty when the directive or its argument is absent.
    static void parse_creds(OptionList& opt, const std::string& opt_name, std::string& user,
                            SecretString& pass);

    RemoteList::Ptr proxy_list;
    std::string username;
    SecretString password;
    AuthMethod auth_method = ANY;
    bool cleartext_allowed = false;  // whether Basic (the password in clear) may be sent
    std::string http_version;        // after "HTTP/" in the request line; empty: "1.0"
    std::string user_agent;          // empty: no User-Agent line
    std::vector<CustomHeader::Ptr> custom_headers;
};

}  // namespace corvane::HTTPProxyTransport
