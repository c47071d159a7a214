// Feeds arbitrary text to the extension's tun builder the way a server's push reaches it: parsed as
// pushed options under the session's budget, configured by the tun-properties engine into a
// TunConfigBuilder, then rendered as the platform's tunnel network settings. The first byte picks the
// settings. Whatever the push did, and wherever the engine stopped, the rendering of what the builder
// kept never throws, and every core-log text ends with a line feed.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/tun/tun_prop.hpp"
#include "extension/tun/network_settings_builder.hpp"
#include "extension/tun/tun_config_builder.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "fuzz/require.hpp"

using fuzz::require;

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const bool sinks = [] {
        setCoreLogSink([](std::string_view text) { require(!text.empty() && text.back() == '\n'); });
        setTunnelLogSink([](TunnelLogLevel, std::string_view text) { require(!text.empty()); }, true);
        return true;
    }();
    (void)sinks;

    const std::uint8_t settings = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    TunProp::Config config;
    config.layer = Layer::from_value((settings & 1) ? 2 : 3);
    config.google_dns_fallback = (settings & 2) != 0;
    config.dhcp_search_domains_as_split_domains = (settings & 4) != 0;
    config.mtu = (settings & 8) ? 1500 : 0;
    const IP::Addr server =
        (settings & 16) ? IP::Addr::from_string("2001:db8::1") : IP::Addr::from_string("192.0.2.1");

    TunConfigBuilder builder;
    SessionStats stats;
    try {
        OptionList::Limits limits("server-pushed options data too large", 786432, 64, 16, 0, 64);
        OptionList options = OptionList::parse_pushed_text(text, &limits);
        TunProp::configure_builder(builder, &stats, server, config, options);
    } catch (const std::exception&) {
        // A refused push: what the builder kept so far is still rendered below.
    }
    const auto rendered = NetworkSettingsBuilder::buildFromPendingConfig(builder.pending(), server.to_string());
    require(rendered.ipv4Settings.has_value() == !builder.pending().ipv4_addresses.empty());
    require(rendered.ipv6Settings.has_value() == !builder.pending().ipv6_addresses.empty());
    (void)builder.capture().to_string();
    return 0;
}
