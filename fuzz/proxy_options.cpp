// Reads HTTP proxy settings from arbitrary profile text. Nothing may escape but the reader's own
// failures (option errors, bad ports, malformed credentials, an unsupported auth word), and settings
// that were read must be whole: one proxy server, and header lines without line breaks.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "core/corvane/config/user_pass.hpp"
#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/split_lines.hpp"
#include "core/corvane/transport/http_proxy_options.hpp"
#include "fuzz/require.hpp"

using fuzz::require;

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    OptionList opt;
    try {
        OptionList::Limits limits("profile is too large", 262144, 64, 16, 512, 64);
        OptionList::parse_from_config(opt, text, &limits);
    } catch (const option_error&) {
        return 0;
    }
    opt.update_map();
    try {
        const HTTPProxyTransport::Options::Ptr o = HTTPProxyTransport::Options::new_from_options(opt);
        if (!o) {
            require(!opt.get_index_ptr("http-proxy"));
            return 0;
        }
        require(o->proxy_list && o->proxy_list->size() == 1);
        require(o->auth_method >= HTTPProxyTransport::NONE && o->auth_method <= HTTPProxyTransport::ANY);
        for (const auto& h : o->custom_headers)
            require(h && h->name.find_first_of("\r\n") == std::string::npos &&
                    h->value.find_first_of("\r\n") == std::string::npos);
    } catch (const option_error&) {
    } catch (const HostPort::host_port_error&) {
    } catch (const UserPass::creds_error&) {
    } catch (const SplitLinesType::overflow_error&) {
    } catch (const Exception&) {
    }
    return 0;
}
