#pragma once
// The tun-properties engine: turns the option list of a connected session (the server's push merged with
// the profile) into an ordered series of calls on a tun builder. The tun client runs it once when the
// tunnel starts and again on a fresh builder for every pushed update, on the core's event-loop thread.
//
// The pushed options are outside input. Problems fall into two kinds, fixed per step: fatal ones leave
// configure_builder by exception (the builder keeps the calls made so far and the caller discards it),
// while a bad route, route metric, DNS configuration or "dhcp-option" is logged to the core log and
// skipped (a skipped route is also said to the builder: tun_builder_left_out "routes"). The skipping
// guards catch the standard exception family only (every core exception belongs to it); anything else a
// builder throws ends the run.

#include <cstdint>
#include <string>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/tun/layer.hpp"

namespace corvane {

class OptionList;
class SessionStats;
class TunBuilderBase;

namespace IP {
class Addr;
}

class TunProp {
public:
    // "tun_prop_error: <detail>".
    CRVN_EXCEPTION(tun_prop_error);
    // "tun_prop_route_error: <detail>".
    CRVN_EXCEPTION(tun_prop_route_error);
    // A refused DNS configuration.
    CRVN_OPTION_ERROR(tun_prop_dns_option_error);
    // A refused WINS server or proxy setting (ERR_INVALID_OPTION_PUSHED).
    CRVN_OPTION_ERROR(tun_prop_dhcp_option_error);

    // The settings of one tun client, filled by its creator.
    struct Config {
        std::string session_name;      // empty: no session name is set
        std::int32_t mtu = 0;          // used without "tun-mtu"; 0: no MTU is set
        std::int32_t mtu_max = 65535;  // upper bound of a "tun-mtu" value
        // Public DNS servers when IPv4 is redirected and nothing configured DNS.
        bool google_dns_fallback = false;
        // The domains of "dhcp-option" DOMAIN / DOMAIN-SEARCH become resolve-domains of the DHCP server
        // entry instead of search domains.
        bool dhcp_search_domains_as_split_domains = false;
        Layer layer;
    };

    // Runs the whole configuration on `builder`: tunnel addresses, gateway redirection flags, default
    // route metric, routes, gateway redirection, DNS, DHCP options, family blocking, DNS fallback, remote
    // address (when `server_addr` is specified), layer, MTU and session name, in that order. `stats` may
    // be null; it counts REROUTE_GW_NO_DNS when IPv4 is redirected without any DNS server. Lookups mark
    // the options they read.
    static void configure_builder(TunBuilderBase& builder, SessionStats* stats, const IP::Addr& server_addr,
                                  const Config& config, OptionList& options);

    // The DNS step: DnsOptions::parse and, when it yields servers, tun_builder_set_dns_options. Returns
    // whether a DNS configuration reached the builder; every failure is logged and answers false. What
    // the parse leaves out (every DNS setting when it fails, else each unreadable server address and
    // domain) is also said to the builder (tun_builder_left_out "dns").
    static bool add_dns_options(TunBuilderBase& builder, const OptionList& options, bool split_domains);
    // The DHCP-option step: proxy bypass hosts and WINS servers as they come, then the HTTP and HTTPS
    // proxies and the auto-configuration URL of the last occurrences, each on its own. Bad occurrences
    // (a proxy whose host is no DNS name or IP address among them) are logged and skipped; a proxy
    // setting skipped so, or refused by the builder, is also said to the builder (tun_builder_left_out
    // "proxy").
    static void add_dhcp_options(TunBuilderBase& builder, const OptionList& options);
    // The DNS fallback: 8.8.8.8 and 8.8.4.4 as the priority-0 server. A refusal throws
    // tun_prop_dns_option_error ERR_INVALID_OPTION_PUSHED "tun_builder_set_dns_options failed for Google
    // DNS".
    static void add_google_dns(TunBuilderBase& builder);
};

}  // namespace corvane
