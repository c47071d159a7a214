// Feeds arbitrary profiles, settings and challenge cookies through the client API's two evaluations and
// its credential calls. None of them may throw, and every message they return must be printable UTF-8
// of at most 256 characters (plus the "..." of a cut text).
//
// Input: profile text, NUL, settings lines ("<name> <value>"), NUL, cookie.
#include "core/corvane/client/corvane_client.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "fuzz/require.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using fuzz::require;

using namespace corvane;

namespace {

// Printable and within the limit: no control character, at most 256 characters and "...".
void check_message(const std::string& message)
{
    require(Unicode::is_valid_utf8(message, Unicode::UTF8_NO_CTRL));
    require(Unicode::utf8_length(message) <= 256 + 3);
}

// Every callback is a stub, so the evaluations run without a user interface or tunnel. Requests to
// an external certificate store are answered with an error, and the tun factory is null.
class FuzzClient : public ClientAPI::CorvaneClient {
public:
    bool pause_instead_of_timeout() override { return false; }
    void on_event(const ClientAPI::Event&) override {}
    void on_app_control_message(const ClientAPI::AppControlMessage&) override {}
    void on_log(const ClientAPI::LogLine&) override {}
    void external_pki_cert_request(ClientAPI::CertificateRequest& r) override { r.error = true; }
    void external_pki_sign_request(ClientAPI::SignatureRequest& r) override { r.error = true; }
    TunClientFactory::Ptr new_tun_factory(const ExternalTunSettings&, const OptionList&) override { return {}; }
};

// Cuts the text before the first NUL off the front of rest. "a", NUL, "b" returns "a" and leaves
// "b"; without a NUL the whole text is returned and rest becomes empty, so fields missing from a
// short input read as empty.
std::string_view take_field(std::string_view& rest)
{
    const std::size_t nul = rest.find('\0');
    const std::string_view field = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return field;
}

// Splits at the first blank only, so a value may hold more blanks, and a line without one has an
// empty value. A repeated scalar setting keeps its last value, while peer_info and content_list
// grow.
void apply_setting(ClientAPI::Config& config, std::string_view line)
{
    const std::size_t blank = line.find(' ');
    const std::string_view name = line.substr(0, blank);
    const std::string value(blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
    // For "family", the digits 0 to 7 stand for themselves: '6' is 54, and 54 % 8 is 6. The
    // unsigned cast keeps bytes above 0x7f from giving a negative remainder. A name matched by no
    // branch becomes a content_list entry, which lets the input choose arbitrary directive names.
    if (name == "ipv6")
        config.ipv6 = value;
    else if (name == "proto")
        config.proto_override = value;
    else if (name == "compression")
        config.compression_mode = value;
    else if (name == "proxy_host")
        config.proxy_host = value;
    else if (name == "proxy_port")
        config.proxy_port = value;
    else if (name == "server")
        config.server_override = value;
    else if (name == "gremlin")
        config.gremlin = value;
    else if (name == "family")
        config.proto_version_override = value.empty() ? 0 : static_cast<unsigned char>(value[0]) % 8;
    else if (name == "legacy")
        config.enable_legacy_algorithms = true;
    else if (name == "peer_info")
        config.peer_info.emplace_back(value, value);
    else
        config.content_list.emplace_back(std::string(name), value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const ClientAPI::StaticServices services;

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    ClientAPI::Config config;
    config.content = std::string(take_field(rest));
    std::string_view settings = take_field(rest);
    // Must follow both take_field calls; the cookie is all that remains and may itself hold NUL
    // bytes.
    const std::string cookie(rest);
    // An empty line between two line feeds still reaches apply_setting and adds a nameless
    // content_list entry; a final line feed adds nothing.
    while (!settings.empty()) {
        const std::size_t lf = settings.find('\n');
        apply_setting(config, settings.substr(0, lf));
        settings = lf == std::string_view::npos ? std::string_view() : settings.substr(lf + 1);
    }

    try {
        const ClientAPI::EvalResult s = ClientAPI::StaticServices::evaluate_config(services, config);
        check_message(s.message);

        FuzzClient client;
        const ClientAPI::EvalResult c = client.evaluate_config(config);
        check_message(c.message);
        // The implication runs one way: the client form may report an error where the static one
        // reports none.
        require(!s.error || c.error);  // the client form checks everything the static one does

        ClientAPI::Credentials creds;
        creds.username = "user";
        creds.password = SecretString(cookie);
        creds.response = SecretString("1234");
        creds.dynamic_challenge_cookie = SecretString(cookie);
        const ClientAPI::Status st = client.submit_credentials(creds);
        check_message(st.message);
        // The same bytes serve as password and cookie, and even a malformed cookie must leave the
        // status name empty.
        require(st.status.empty());

        ClientAPI::ChallengeInfo info;
        ClientAPI::CorvaneClient::parse_challenge_cookie(cookie, info);
        ClientAPI::SessionToken token;
        // This client never connects, so it must have no session token to give.
        require(!client.session_token(token));
    } catch (...) {
        std::abort();
    }
    return 0;
}
