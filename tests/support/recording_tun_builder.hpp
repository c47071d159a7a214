#pragma once
// A tun builder for tests: records every one of the 23 builder calls, with its arguments, as one line
// of text in call order, then lets the embedded capture take the call (so the capture's fields and text
// show the result). A test can make chosen operations answer false, or throw, to drive the caller's
// error paths.
//
// Call lines read like "tun_builder_add_route(192.168.10.0, 24, -1, false)": texts as they are, numbers
// in decimal, flags words in hexadecimal ("0x113"), DNS options as their text with each line trimmed
// and the lines joined by "; ".

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/corvane/tun/tun_builder_capture.hpp"

namespace corvane::test {

class RecordingTunBuilder : public TunBuilderCapture {
public:
    // Operations (by name, e.g. "tun_builder_set_mtu") that answer false (or -1, or an empty list)
    // without reaching the capture. The call is still recorded.
    std::set<std::string> refuse;
    // Operations that run the given function (which throws) after being recorded.
    std::map<std::string, std::function<void()>> throw_on;
    // One line per call.
    std::vector<std::string> calls;
    // The DnsOptions of every tun_builder_set_dns_options call, in order.
    std::vector<DnsOptions> dns_calls;
    // "setting: reason" of every tun_builder_left_out call, in order (not among `calls`).
    std::vector<std::string> left_out;

    // The recorded calls of one operation.
    std::vector<std::string> calls_of(const std::string& op) const;

    bool tun_builder_new() override;
    bool tun_builder_set_layer(std::int32_t layer) override;
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
    bool tun_builder_add_address(const std::string& address, std::int32_t prefix_length,
                                 const std::string& gateway, bool ipv6, bool net30) override;
    bool tun_builder_set_route_metric_default(std::int32_t metric) override;
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, std::uint32_t flags) override;
    bool tun_builder_add_route(const std::string& address, std::int32_t prefix_length, std::int32_t metric,
                               bool ipv6) override;
    bool tun_builder_exclude_route(const std::string& address, std::int32_t prefix_length,
                                   std::int32_t metric, bool ipv6) override;
    bool tun_builder_set_dns_options(const DnsOptions& dns) override;
    bool tun_builder_set_mtu(std::int32_t mtu) override;
    bool tun_builder_set_session_name(const std::string& name) override;
    bool tun_builder_add_proxy_bypass(const std::string& host) override;
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override;
    bool tun_builder_set_proxy_http(const std::string& host, std::int32_t port) override;
    bool tun_builder_set_proxy_https(const std::string& host, std::int32_t port) override;
    bool tun_builder_add_wins_server(const std::string& address) override;
    bool tun_builder_set_allow_family(std::int32_t family, bool allow) override;
    bool tun_builder_set_allow_local_dns(bool allow) override;
    std::int32_t tun_builder_establish() override;
    bool tun_builder_persist() override;
    std::vector<std::string> tun_builder_get_local_networks(bool ipv6) override;
    void tun_builder_establish_lite() override;
    void tun_builder_teardown(bool disconnect) override;
    void tun_builder_left_out(const std::string& setting, const std::string& reason) override
    {
        left_out.push_back(setting + ": " + reason);
    }

    // The one-line form of DNS options used in the call lines.
    static std::string one_line(const DnsOptions& dns);

private:
    // Records the call `op(args)`, runs its thrower, and answers whether the capture should take it.
    bool admit(const char* op, std::string args);
};

}  // namespace corvane::test
