// Reading the HTTP proxy settings from a profile. The record lives in the transport layer; reading it
// needs the credentials-directive reader of this layer (user_pass.hpp).

#include <string>
#include <vector>

#include "core/corvane/config/user_pass.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/transport/http_proxy_options.hpp"

namespace corvane::HTTPProxyTransport {

namespace {

// Character limits of the directives' arguments.
constexpr std::size_t HOST_MAX = 256;
constexpr std::size_t PORT_MAX = 16;
constexpr std::size_t AUTH_WORD_MAX = 16;
constexpr std::size_t SUB_OPTION_MAX = 64;
constexpr std::size_t VERSION_MAX = 16;
constexpr std::size_t AGENT_MAX = 256;
constexpr std::size_t HEADER_MAX = 512;

// Words must match exactly: "Basic" throws. "auto" and "auto-nct" choose the same method and
// differ in cleartext_allowed alone, while "none" returns before the table and leaves that flag as
// it was.
void apply_auth_word(Options& options, const std::string& word)
{
    struct Row {
        const char* word;
        AuthMethod method;
        bool cleartext_allowed;
    };
    static constexpr Row rows[] = {
        {"auto", ANY, true},       {"auto-nct", ANY, false}, {"basic", BASIC, true},
        {"digest", DIGEST, false}, {"ntlm", NTLM, false},
    };
    if (word == "none") {
        options.auth_method = NONE;
        return;
    }
    for (const Row& row : rows) {
        if (word == row.word) {
            options.auth_method = row.method;
            options.cleartext_allowed = row.cleartext_allowed;
            return;
        }
    }
    throw Exception("Unsupported HTTP proxy auth method: " + word);
}

// One "http-proxy-option" occurrence; an unknown sub-option stays unmarked for the unused-option report.
void apply_sub_option(Options& options, Option& o)
{
    o.min_args(2);
    const std::string& name = o.get(1, SUB_OPTION_MAX);
    if (name == "VERSION") {
        options.http_version = o.get(2, VERSION_MAX);
    } else if (name == "AGENT") {
        options.user_agent = o.get(2, AGENT_MAX);
    } else if (name == "CUSTOM-HEADER" || name == "EXT1" || name == "EXT2") {
        // The three names take the same path: `http-proxy-option EXT1 X-Id 7` adds a header X-Id
        // with the value 7. Headers accumulate over repeated directives, whereas a repeated
        // VERSION or AGENT replaces the earlier value.
        Options::CustomHeader::Ptr header(new Options::CustomHeader());
        header->name = o.get(2, HEADER_MAX);
        header->value = o.get_optional(3, HEADER_MAX);
        options.custom_headers.push_back(std::move(header));
    } else {
        return;
    }
    o.touch();
}

}  // namespace

// A null result means the profile names no proxy. The index is asked first so that no Options
// object is built in that case.
Options::Ptr Options::new_from_options(OptionList& opt)
{
    const OptionList::IndexList* idx = opt.get_index_ptr("http-proxy");
    if (!idx || idx->empty())
        return {};
    Ptr options(new Options());
    if (!options->parse(opt))
        return {};
    return options;
}

bool Options::parse(OptionList& opt)
{
    const Option* o = opt.get_ptr("http-proxy");
    if (!o)
        return false;
    const std::string& host = o->get(1, HOST_MAX);
    const std::string& port = o->get(2, PORT_MAX);
    set_proxy_server(host, port);

    parse_creds(opt, "http-proxy-user-pass", username, password);

    const std::string auth_word = o->get_optional(3, AUTH_WORD_MAX);
    // Size 4 counts the directive name, as in `http-proxy h 8080 basic`. Without the word the
    // method keeps its earlier value. A credentials file name in this place would throw;
    // ProfileMerge::merge turns such a line into "auto" followed by an inline http-proxy-user-pass
    // block.
    if (o->size() >= 4 && !auth_word.empty())
        apply_auth_word(*this, auth_word);

    if (const OptionList::IndexList* idx = opt.get_index_ptr("http-proxy-option")) {
        for (const std::uint32_t pos : *idx)
            if (pos < opt.size())
                apply_sub_option(*this, opt[pos]);
    }
    return true;
}

// Both outputs are emptied first, so an absent directive cannot leave old credentials behind. One
// line gives a user name with an empty password, and lines after the second are ignored.
void Options::parse_creds(OptionList& opt, const std::string& opt_name, std::string& user, SecretString& pass)
{
    user.clear();
    pass.clear();
    std::vector<SecretString> lines;
    UserPass::parse(opt, opt_name, &lines);
    if (!lines.empty())
        user.assign(lines[0].view());
    if (lines.size() >= 2)
        pass = std::move(lines[1]);
}

}  // namespace corvane::HTTPProxyTransport
