// The DNS step, the DHCP-option step (proxies and WINS servers) and the DNS fallback of the
// tun-properties engine.
#include <exception>

#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "core/corvane/tun/dns_options.hpp"
#include "core/corvane/tun/tun_builder_base.hpp"
#include "core/corvane/tun/tun_prop.hpp"

namespace corvane {

namespace {

using tun_prop_dhcp_option_error = TunProp::tun_prop_dhcp_option_error;

[[noreturn]] void dhcp_error(const char* detail)
{
    throw tun_prop_dhcp_option_error(ERR_INVALID_OPTION_PUSHED, detail);
}

std::string render_for_log(const Option& o)
{
    return o.render(Option::RENDER_TRUNC_64 | Option::RENDER_BRACKET);
}

// A proxy remembered from the last accepted occurrence of its type.
struct Proxy {
    bool set = false;
    std::string host;
    std::int32_t port = 0;

    // "PROXY_HTTP host port": the whole occurrence is refused when its port is, so that no proxy with
    // port 0 or a host without its port reaches the builder.
    void read(const Option& o, const char* title)
    {
        o.exact_args(4);
        const std::string& h = o.get(2, 256);
        unsigned int p = 0;
        HostPort::validate_port(o.get(3, 256), title, &p);
        set = true;
        host = h;
        port = static_cast<std::int32_t>(p);
    }
};

struct DhcpSettings {
    Proxy http;
    Proxy https;
    bool pac_set = false;
    std::string pac_url;
};

void add_wins_server(TunBuilderBase& builder, const Option& o)
{
    o.exact_args(3);
    const IP::Addr addr = IP::Addr::from_string(o.get(2, 256), "wins-server-ip");
    if (addr.version() != IP::Addr::V4)
        dhcp_error("WINS addresses must be IPv4");
    if (!builder.tun_builder_add_wins_server(addr.to_string()))
        dhcp_error("tun_builder_add_wins_server failed");
}

void read_dhcp_option(TunBuilderBase& builder, const Option& o, DhcpSettings& settings)
{
    o.min_args(2);
    o.validate_arg(1, 64);
    const std::string& type = o.ref(1);
    if (type == "DNS" || type == "DNS6" || type == "DOMAIN" || type == "DOMAIN-SEARCH" ||
        type == "ADAPTER_DOMAIN_SUFFIX") {
        return;  // read by the DNS step
    }
    if (type == "PROXY_BYPASS") {
        o.min_args(3);
        for (std::size_t i = 2; i < o.size(); ++i) {
            o.validate_arg(i, 256);
            for (const std::string& host : Split::by_space(o.ref(i)))
                if (!builder.tun_builder_add_proxy_bypass(host))
                    dhcp_error("tun_builder_add_proxy_bypass");
        }
    } else if (type == "PROXY_AUTO_CONFIG_URL") {
        o.exact_args(3);
        settings.pac_url = o.get(2, 256);
        settings.pac_set = true;
    } else if (type == "PROXY_HTTP") {
        settings.http.read(o, "PROXY_HTTP");
    } else if (type == "PROXY_HTTPS") {
        settings.https.read(o, "PROXY_HTTPS");
    } else if (type == "WINS") {
        add_wins_server(builder, o);
    } else {
        CRVN_LOG("Unknown pushed DHCP option: " << render_for_log(o));
    }
}

}  // namespace

bool TunProp::add_dns_options(TunBuilderBase& builder, const OptionList& options, bool split_domains)
{
    try {
        const DnsOptions dns = DnsOptions::parse(options, split_domains);
        if (dns.servers.empty())
            return false;
        if (!builder.tun_builder_set_dns_options(dns))
            throw tun_prop_dns_option_error("tun_builder_set_dns_options failed");
        return true;
    } catch (const std::exception& e) {
        CRVN_LOG("exception parsing DNS settings:" << e.what());
        return false;
    }
}

void TunProp::add_dhcp_options(TunBuilderBase& builder, const OptionList& options)
{
    DhcpSettings settings;
    options.for_each_occurrence("dhcp-option", [&](const Option& o) {
        try {
            read_dhcp_option(builder, o, settings);
        } catch (const std::exception& e) {
            CRVN_LOG("exception parsing dhcp-option: " << render_for_log(o) << " : " << e.what());
        }
    });

    try {
        if (settings.http.set && !builder.tun_builder_set_proxy_http(settings.http.host, settings.http.port))
            dhcp_error("tun_builder_set_proxy_http");
        if (settings.https.set &&
            !builder.tun_builder_set_proxy_https(settings.https.host, settings.https.port))
            dhcp_error("tun_builder_set_proxy_https");
        if (settings.pac_set && !builder.tun_builder_set_proxy_auto_config_url(settings.pac_url))
            dhcp_error("tun_builder_set_proxy_auto_config_url");
    } catch (const std::exception& e) {
        CRVN_LOG("exception setting dhcp-option for proxy: " << e.what());
    }
}

void TunProp::add_google_dns(TunBuilderBase& builder)
{
    DnsOptions dns;
    DnsServer& server = dns.servers[0];
    for (const char* address : {"8.8.8.8", "8.8.4.4"}) {
        DnsAddress a;
        a.address = address;
        server.addresses.push_back(std::move(a));
    }
    if (!builder.tun_builder_set_dns_options(dns))
        throw tun_prop_dns_option_error(ERR_INVALID_OPTION_PUSHED,
                                        "tun_builder_set_dns_options failed for Google DNS");
}

}  // namespace corvane
