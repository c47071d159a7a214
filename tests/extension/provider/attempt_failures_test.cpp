// The reasons of failed attempts, from the core's own log lines of one connect (with or without their
// line end): where each attempt went and what happened, one reason per failed attempt and none for any
// other line. The lines are made as the core makes them, from its own texts, so that a change of those
// texts cannot leave the reader behind unseen.
#include "extension/provider/attempt_failures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/corvane/transport/attempt_texts.hpp"

namespace {

using namespace std::chrono_literals;
namespace core_text = corvane::attempt_text;

struct Line {
    std::chrono::milliseconds at;  // since the connect began
    std::string text;
};

struct Case {
    const char* name;
    std::vector<Line> lines;
    std::vector<std::string> reasons;  // in order
};

std::string transportError(const std::string& what)
{
    return std::string(core_text::kTransportError) + what;
}

TEST(AttemptFailures, EachFailedAttemptSaysWhereAndWhy)
{
    const std::string pollTimeout(core_text::kServerPollTimeout);
    const Case cases[] = {
        {"a UDP server that never answers",
         {{0ms, core_text::contacting("192.0.2.1:1194", "UDP") + "\n"},
          {10'200ms, pollTimeout + "\n"},
          {10'300ms, core_text::contacting("192.0.2.1:1194", "UDP")},
          {20'000ms, pollTimeout}},
         {"192.0.2.1 port 1194 over UDP: no answer after 10 s", "192.0.2.1 port 1194 over UDP: no answer after 10 s"}},
        {"a refused TCP connection, IPv6",
         {{0ms, core_text::contacting("[2001:db8::1]:443", "TCPv6")},
          {3ms, transportError(core_text::connect_error("TCPv6", "2001:db8::1", "443", "[2001:db8::1]:443", "",
                                                   "Connection refused")) +
                    "\n"},
          {4ms, "Client terminated, restarting in 2000 ms..."}},
         {"2001:db8::1 port 443 over TCP: connection refused"}},
        {"a name the name server does not know",
         {{0ms, transportError(core_text::resolve_error("vpn.example.invalid", "UDP session", "Host not found (authoritative)"))}},
         {"vpn.example.invalid port 1194 over UDP: name not found"}},
        {"a name while no name server answers, over TCP",
         {{0ms, transportError(core_text::resolve_error("other.invalid", "TCPv4 session",
                                                   "Host not found (non-authoritative), try again later"))}},
         {"other.invalid over TCP: name not found: no name server answered (try again later)"}},
        {"the HTTP proxy refuses",
         {{0ms, core_text::contacting("192.0.2.1:3128", core_text::kViaHttpProxy)},
          {1ms, transportError(core_text::connect_error("TCP", "proxy.example", "3128", "192.0.2.1:3128",
                                                   core_text::kHttpProxySession, "Connection refused"))}},
         {"the HTTP proxy 192.0.2.1 port 3128: connection refused"}},
        {"the HTTP proxy's name does not resolve",
         {{0ms, transportError(core_text::resolve_error("proxy.invalid", core_text::kHttpProxyLookup, "Host not found (authoritative)"))}},
         {"the HTTP proxy proxy.invalid: name not found"}},
        // A session that ends after it got going reports its own event; its lines are not an attempt's.
        {"other lines",
         {{0ms, core_text::contacting("192.0.2.1:1194", "UDP")},
          {1ms, "Connecting to [192.0.2.1]:1194 (192.0.2.1) via UDPv4"},
          {2ms, transportError("TLS handshake failed")},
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
