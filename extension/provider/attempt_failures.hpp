#pragma once
// Why an attempt to reach the server failed, in words an operator can act on, read from the core's log
// lines of one connect. The core ends an attempt that fails on the way to its server (a name that does
// not resolve, a refused connection, a server that never answers) without an event of its own: it logs
// the failure ("Transport Error: ...", "Server poll timeout, ...") and the next attempt begins with
// "RECONNECTING". These lines are the core's own texts, which it and this reader take from one
// definition (core/corvane/transport/attempt_texts.hpp); each failed attempt becomes one reason that
// names the server's address (or name), port and protocol, and what happened:
//
//   192.0.2.1 port 1194 over UDP: no answer after 10 s
//   192.0.2.1 port 1194 over TCP: connection refused
//   vpn.example.invalid port 1194 over UDP: name not found
//   the HTTP proxy 192.0.2.1 port 3128: connection refused
//
// The host names come from the user's profile; the failures' words from this machine's resolver and
// sockets, never from the server. One per core client, fed on the core's thread only.

#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/clock.hpp"

class AttemptFailures {
public:
    // The server the profile names first: its port completes the reason of a name that does not
    // resolve, whose line names the host alone.
    void setFirstRemote(std::string host, std::string port);

    // The reason when the core log line `line`, logged at `now`, ends an attempt; nullopt for any other
    // line. A line that starts an attempt's contact ("Contacting ADDRESS:PORT via PROTOCOL") is kept as
    // the attempt's place and time.
    std::optional<std::string> onLogLine(std::string_view line, platform::dispatch::Time now);

    // Where the attempt under way went ("192.0.2.1 port 1194 over UDP"), once its contact has begun and
    // until it ends; else empty.
    const std::string& underWay() const { return contacted_; }

private:
    std::string firstHost_;
    std::string firstPort_;
    // Where the attempt under way went ("192.0.2.1 port 1194 over UDP") and when; empty between attempts.
    std::string contacted_;
    platform::dispatch::Time contactedAt_{};
};
