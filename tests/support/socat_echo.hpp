#pragma once
// socat as an echo peer on loopback: it listens on a port it picks itself (announced in its "listening
// on" line) and sends back what it receives, stream bytes as they come or each datagram as one.

#include "tests/support/peer_process.hpp"

namespace corvane::test {

class SocatEcho : public PeerProcess {
public:
    enum class Kind { UDP, TCP };

    // Throws like PeerProcess when socat does not start.
    explicit SocatEcho(Kind kind);

    int port() const noexcept { return port_; }

private:
    int port_ = 0;
};

}  // namespace corvane::test
