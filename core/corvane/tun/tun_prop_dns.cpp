// The DNS step, the DHCP-option step (proxies and WINS servers) and the DNS fallback of the
// tun-properties engine.
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "core/corvane/tun/dns_name.hpp"
#include "core/corvane/tun/dns_options.hpp"
#include "core/corvane/tun/tun_builder_base.hpp"
#include "core/corvane/tun/tun_prop.hpp"

namespace corvane {

namespace {

using tun_prop_dhcp_option_error = TunProp::tun_prop_dhcp_option_error;

[[noreturn]] void dhcp_error(const std::string& detail)
{
    throw tun_prop_dhcp_option_error(ERR_INVALID_OPTION_PUSHED, detail);
}

// A proxy's host must be a DNS name or an IP address; anything else is refused, saying why.
void check_proxy_host(const std::string& host)
{
    const std::string_view fault = DnsName::fault(host);
    if (fault.empty())
        return;
    try {
        (void)IP::Addr::from_string(host);
        return;
    } catch (const IP::ip_exception&) {
    }
    dhcp_error("host " + DnsName::quoted(host) + ": " + std::string(fault));
}

std::string render_for_log(const Option& o)
{
    return o.render(Option::RENDER_TRUNC_64 | Option::RENDER_BRACKET);
}

// The problems an exception's text holds, one line each, for people: each line's detail (without the
// option_error labels), joined by "; ".
std::string problems_of(std::string_view text)
{
    std::string out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view detail = option_error::detail_of(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (detail.empty())
            continue;
        if (!out.empty())
            out += "; ";
        out += detail;
    }
    return out;
}

// A proxy remembered from the last accepted occurrence of its type.
struct Proxy {
    bool set = false;
    std::string host;
    std::int32_t port = 0;

    // "PROXY_HTTP host port": the whole occurrence is refused when its host or port is, so that no
    // proxy with port 0, a host without its port or a host that is no name reaches the builder.
    void read(const Option& o, const char* title)
    {
        o.exact_args(4);
        const std::string& h = o.get(2, 256);
        check_proxy_host(h);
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
    std::vector<std::string> left_out;
    DnsOptions dns;
    try {
        dns = DnsOptions::parse(options, split_domains, &left_out);
    } catch (const std::exception& e) {
        CRVN_LOG("exception parsing DNS settings:" << e.what());
        builder.tun_builder_left_out("dns", "every pushed DNS setting: " + problems_of(e.what()));
        return false;
    }
    for (const std::string& reason : left_out) {
        CRVN_LOG("DNS setting left out: " << reason);
        builder.tun_builder_left_out("dns", reason);
    }
    try {
        if (dns.servers.empty())
            return false;
        // A builder that refuses has said why itself.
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
            // The proxy types are settings the tunnel would lack unsaid; WINS servers and unknown
            // types are no setting of the tunnel's.
            if (o.size() > 1 && o.ref(1).starts_with("PROXY_"))
                builder.tun_builder_left_out("proxy", o.ref(1).substr(0, 64) + ": " + problems_of(e.what()));
        }
    });

    // One at a time: a builder that refuses one proxy still gets the others.
    const auto set = [&](bool wanted, const char* type, const char* call_name, const auto& call) {
        bool refused = false;
        try {
            refused = wanted && !call();
            if (refused)
                dhcp_error(call_name);
        } catch (const std::exception& e) {
            CRVN_LOG("exception setting dhcp-option for proxy: " << e.what());
            builder.tun_builder_left_out(
                "proxy", std::string(type) + ": " + (refused ? std::string("refused by the tunnel") : problems_of(e.what())));
        }
    };
    set(settings.http.set, "PROXY_HTTP", "tun_builder_set_proxy_http",
        [&] { return builder.tun_builder_set_proxy_http(settings.http.host, settings.http.port); });
    set(settings.https.set, "PROXY_HTTPS", "tun_builder_set_proxy_https",
        [&] { return builder.tun_builder_set_proxy_https(settings.https.host, settings.https.port); });
    set(settings.pac_set, "PROXY_AUTO_CONFIG_URL", "tun_builder_set_proxy_auto_config_url",
        [&] { return builder.tun_builder_set_proxy_auto_config_url(settings.pac_url); });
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
