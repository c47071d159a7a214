// Feeds arbitrary text to the tun-properties engine the way a server's push reaches it: the text is
// parsed as pushed options under the session's budget, then configure_builder runs on it into a capture,
// and the capture is rendered. The first byte picks the settings (layer, DNS fallback, split domains,
// MTU). Every run either completes or ends with an exception of the standard family; what reaches the
// capture is sound: every route is canonical, prefix lengths fit their family, DNS addresses print.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/log_receiver.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/tun/tun_builder_capture.hpp"
#include "core/corvane/tun/tun_prop.hpp"
#include "fuzz/require.hpp"

using fuzz::require;

using namespace corvane;

namespace {

// Formats every log line, as a real receiver would, and drops it.
class DropLog : public ClientAPI::LogReceiver {
public:
    void on_log(const ClientAPI::LogLine& line) override
    {
        require(!line.text.empty() && line.text.back() == '\n');
    }
};

void check_routes(const std::vector<TunBuilderCapture::RouteEntry>& routes)
{
    for (const TunBuilderCapture::RouteEntry& r : routes) {
        const IP::Addr a = IP::Addr::from_string(r.address);
        const unsigned max = a.version() == IP::Addr::V6 ? 128 : 32;
        require(r.prefix_length >= 0 && static_cast<unsigned>(r.prefix_length) <= max);
        require(r.ipv6 == (a.version() == IP::Addr::V6));
        require((a & IP::Addr::netmask_from_prefix_len(a.version(),
                                                       static_cast<unsigned>(r.prefix_length))) == a);
    }
}

void check(const TunBuilderCapture& capture)
{
    check_routes(capture.add_routes);
    check_routes(capture.exclude_routes);
    for (const auto& [priority, server] : capture.dns_options.servers) {
        require(priority >= -128 && priority <= 127);
        require(!server.addresses.empty());
        for (const DnsAddress& a : server.addresses)
            require(a.port <= 65535);
    }
    require(capture.http_proxy.host.empty() ||
            (capture.http_proxy.port >= 1 && capture.http_proxy.port <= 65535));
    require(capture.https_proxy.host.empty() ||
            (capture.https_proxy.port >= 1 && capture.https_proxy.port <= 65535));
    (void)capture.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t settings = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    DropLog log;
    ClientAPI::LogReceiver* const previous = Log::global_log;
    Log::global_log = &log;

    TunProp::Config config;
    config.layer = Layer::from_value((settings & 1) ? 2 : 3);
    config.google_dns_fallback = (settings & 2) != 0;
    config.dhcp_search_domains_as_split_domains = (settings & 4) != 0;
    config.mtu = (settings & 8) ? 1500 : 0;
    config.mtu_max = (settings & 16) ? 1400 : 1600;
    const IP::Addr server =
        (settings & 32) ? IP::Addr::from_string("2001:db8::1") : IP::Addr::from_string("192.0.2.1");

    TunBuilderCapture capture;
    SessionStats stats;
    try {
        OptionList::Limits limits("server-pushed options data too large", 786432, 64, 16, 0, 64);
        OptionList options = OptionList::parse_pushed_text(text, &limits);
        require(limits.bytes < limits.max_bytes);
        TunProp::configure_builder(capture, (settings & 64) ? &stats : nullptr, server, config, options);
    } catch (const std::exception&) {
        // A refused push; what reached the capture so far must still be sound.
    }
    check(capture);
    Log::global_log = previous;
    return 0;
}
