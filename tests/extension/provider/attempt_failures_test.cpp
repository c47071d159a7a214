// The reasons of failed attempts, from the core's own log lines of one connect (with or without their
// line end): where each attempt went and what happened, one reason per failed attempt and none for any
// other line.
#include "extension/provider/attempt_failures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Line {
    std::chrono::milliseconds at;  // since the connect began
    const char* text;
};

struct Case {
    const char* name;
    std::vector<Line> lines;
    std::vector<std::string> reasons;  // in order
};

TEST(AttemptFailures, EachFailedAttemptSaysWhereAndWhy)
{
    const Case cases[] = {
        {"a UDP server that never answers",
         {{0ms, "Contacting 192.0.2.1:1194 via UDP\n"},
          {10'200ms, "Server poll timeout, trying next remote entry...\n"},
          {10'300ms, "Contacting 192.0.2.1:1194 via UDP"},
          {20'000ms, "Server poll timeout, trying next remote entry..."}},
         {"192.0.2.1 port 1194 over UDP: no answer after 10 s", "192.0.2.1 port 1194 over UDP: no answer after 10 s"}},
        {"a refused TCP connection, IPv6",
         {{0ms, "Contacting [2001:db8::1]:443 via TCPv6"},
          {3ms, "Transport Error: TCPv6 connect error on '2001:db8::1:443' ([2001:db8::1]:443): Connection refused\n"},
          {4ms, "Client terminated, restarting in 2000 ms..."}},
         {"2001:db8::1 port 443 over TCP: connection refused"}},
        {"a name the name server does not know",
         {{0ms, "Transport Error: DNS resolve error on 'vpn.example.invalid' for UDP session: Host not found (authoritative)"}},
         {"vpn.example.invalid port 1194 over UDP: name not found"}},
        {"a name while no name server answers, over TCP",
         {{0ms, "Transport Error: DNS resolve error on 'other.invalid' for TCPv4 session: Host not found "
                "(non-authoritative), try again later"}},
         {"other.invalid over TCP: name not found: no name server answered (try again later)"}},
        {"the HTTP proxy refuses",
         {{0ms, "Contacting 192.0.2.1:3128 via HTTP Proxy"},
          {1ms, "Transport Error: TCP connect error on 'proxy.example:3128' (192.0.2.1:3128) for TCP-via-HTTP-proxy "
                "session: Connection refused"}},
         {"the HTTP proxy 192.0.2.1 port 3128: connection refused"}},
        {"the HTTP proxy's name does not resolve",
         {{0ms, "Transport Error: DNS resolve error on 'proxy.invalid' for TCP (HTTP proxy): Host not found (authoritative)"}},
         {"the HTTP proxy proxy.invalid: name not found"}},
        // A session that ends after it got going reports its own event; its lines are not an attempt's.
        {"other lines",
         {{0ms, "Contacting 192.0.2.1:1194 via UDP"},
          {1ms, "Connecting to [192.0.2.1]:1194 (192.0.2.1) via UDPv4"},
          {2ms, "Transport Error: TLS handshake failed"},
          {3ms, "EVENT: RECONNECTING"},
          {4ms, "Contacting 192.0.2.1"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttemptFailures attempts;
        attempts.setFirstRemote("vpn.example.invalid", "1194");
        std::vector<std::string> reasons;
        for (const Line& line : c.lines)
            if (const auto reason = attempts.onLogLine(line.text, platform::dispatch::Time{} + line.at))
                reasons.push_back(*reason);
        EXPECT_EQ(reasons, c.reasons);
    }
}

}  // namespace
