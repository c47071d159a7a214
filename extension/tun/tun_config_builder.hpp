#pragma once
// The extension's tun builder. The system tun client makes a fresh one for every tunnel configuration
// (at tunnel start and at each pushed update) and hands it to the tun-properties engine, which calls the
// operations below. The builder logs its calls (of each kind of list entry, such as routes, only the
// first kLoggedCallsPerKind: a server may push thousands, at every update; unloggedSummary counts the
// rest), keeps what the platform's tunnel settings can apply in a
// PendingConfig, and forwards every call it accepts to its embedded capture, whose text the tun client
// logs afterwards. NetworkSettingsBuilder then renders the PendingConfig as the platform's settings.
//
// The calls that would create, persist or tear down a tunnel device of the builder's own, and the WINS
// and local-network calls, are refused with std::runtime_error; the tun-properties engine skips a refused
// WINS server with a log line, and every other refusal ends the configuration. DNS servers that plain DNS
// settings cannot serve (DNSSEC required, encrypted transports, non-default ports), a proxy without a
// host and an auto-configuration URL that is no URL are left out. What is left out, by the builder or
// by the engine (tun_builder_left_out), is kept with the reason in the pending configuration, so that
// the tunnel can say what its settings lack.
//
// Used on the core's event-loop thread only, for one configuration run.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/corvane/tun/tun_builder_base.hpp"
#include "core/corvane/tun/tun_builder_capture.hpp"

class TunConfigBuilder : public corvane::TunBuilderBase {
public:
    // What the platform's tunnel settings are built from. Empty, false or 0 at construction; no
    // metric, gateway, layer, session name, remote address, WINS server or IPv4 block reaches it (those
    // stay in the capture).
    struct PendingConfig {
        struct IPv4Address {
            std::string address;
            std::string netmask;  // dotted quad
            bool operator==(const IPv4Address&) const = default;
        };
        struct IPv6Address {
            std::string address;
            std::int32_t prefix_length = 0;
            bool operator==(const IPv6Address&) const = default;
        };
        struct Route {
            std::string address;
            std::int32_t prefix_length = 0;
            bool ipv6 = false;
            bool included = false;  // tun_builder_add_route; false: tun_builder_exclude_route
            bool operator==(const Route&) const = default;
        };

        // A pushed setting left out of the configuration: its kind ("dns", "proxy") and why, shown
        // escaped and cut short.
        struct LeftOut {
            std::string setting;
            std::string reason;
            bool operator==(const LeftOut&) const = default;
        };

        std::vector<IPv4Address> ipv4_addresses;
        std::vector<IPv6Address> ipv6_addresses;
        std::vector<Route> routes;  // included and excluded, in call order
        std::vector<std::string> dns_servers;
        std::vector<std::string> match_domains;  // domains of the DNS servers that were kept
        std::vector<std::string> search_domains;
        std::string http_proxy_host;
        std::int32_t http_proxy_port = 0;
        std::string https_proxy_host;
        std::int32_t https_proxy_port = 0;
        std::string proxy_auto_config_url;
        std::vector<std::string> proxy_bypass_hosts;
        bool http_proxy_set = false;
        bool https_proxy_set = false;
        bool auto_config_set = false;
        std::int32_t mtu = 0;  // 0: not set
        bool reroute_ipv4 = false;
        bool reroute_ipv6 = false;
        bool block_ipv6 = false;  // once set, never cleared by a later call
        // In the order they were left out: the first kLoggedCallsPerKind of each kind, then one entry
        // that counts the rest ("N more").
        std::vector<LeftOut> left_out;
    };

    // How many calls of one kind (addresses, included routes, excluded routes, skipped DNS entries) one
    // configuration logs; a list of DNS servers or domains in a line shows as many.
    static constexpr std::size_t kLoggedCallsPerKind = 8;
    // How much of one reason for a left-out setting is kept: it may quote the server's text.
    static constexpr std::size_t kLeftOutReasonLimit = 256;

    const PendingConfig& pending() const noexcept { return pending_; }
    // One line (ending in a line feed) for the calls that were not logged, e.g. "tun_builder: 4992 more
    // tun_builder_add_route calls not logged (5000 in all)"; empty when every call was.
    std::string unloggedSummary() const;
    const corvane::TunBuilderCapture& capture() const noexcept { return capture_; }

    // Refused: std::runtime_error "not expecting tun_builder_new".
    bool tun_builder_new() override;
    bool tun_builder_set_layer(std::int32_t layer) override;
    // Only the capture records it.
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
    // IPv4 keeps the netmask of the prefix length; a prefix length outside 0-32 throws
    // IPv4::ipv4_exception "bad prefix len" before anything is recorded.
    bool tun_builder_add_address(const std::string& address, std::int32_t prefix_length,
                                 const std::string& gateway, bool ipv6, bool net30) override;
    bool tun_builder_set_route_metric_default(std::int32_t metric) override;
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, std::uint32_t flags) override;
    bool tun_builder_add_route(const std::string& address, std::int32_t prefix_length, std::int32_t metric,
                               bool ipv6) override;
    bool tun_builder_exclude_route(const std::string& address, std::int32_t prefix_length,
                                   std::int32_t metric, bool ipv6) override;
    // The capture records the whole options; the pending configuration keeps the search domains and,
    // walking the servers by ascending priority, the plain-DNS addresses (port 0 or 53) and the domains
    // of every server that needs neither DNSSEC nor an encrypted transport. False when no DNS server
    // has been kept so far (this call and earlier ones together).
    bool tun_builder_set_dns_options(const corvane::DnsOptions& dns) override;
    bool tun_builder_set_mtu(std::int32_t mtu) override;
    bool tun_builder_set_session_name(const std::string& name) override;
    bool tun_builder_add_proxy_bypass(const std::string& host) override;
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override;
    bool tun_builder_set_proxy_http(const std::string& host, std::int32_t port) override;
    bool tun_builder_set_proxy_https(const std::string& host, std::int32_t port) override;
    // Refused: std::runtime_error "not expecting".
    bool tun_builder_add_wins_server(const std::string& address) override;
    // Blocking IPv6 (family 30, allow false) sets block_ipv6 for good; the capture follows every call.
    bool tun_builder_set_allow_family(std::int32_t family, bool allow) override;
    // Accepted and ignored: the platform offers no such setting.
    bool tun_builder_set_allow_local_dns(bool allow) override;
    // Kept in the pending configuration's left_out, the reason escaped and cut to kLeftOutReasonLimit.
    void tun_builder_left_out(const std::string& setting, const std::string& reason) override;
    // The rest are refused: std::runtime_error "not expecting".
    std::int32_t tun_builder_establish() override;
    bool tun_builder_persist() override;
    std::vector<std::string> tun_builder_get_local_networks(bool ipv6) override;
    void tun_builder_establish_lite() override;
    void tun_builder_teardown(bool disconnect) override;

private:
    enum Kind { kAddress, kRoute, kExcludedRoute, kSkippedDns, kKinds };
    // Logs `text` unless kLoggedCallsPerKind calls of `kind` were logged already.
    void logCall(Kind kind, const std::string& text);

    // Records a setting left out by the builder itself (reason in the builder's own words).
    void leaveOut(const std::string& setting, const std::string& reason);

    PendingConfig pending_;
    std::size_t calls_[kKinds] = {};
    std::map<std::string, std::size_t> left_out_counts_;  // by kind
    corvane::TunBuilderCapture capture_;
};
