#pragma once
// A core TLS session talking to a peer over a real TCP connection: a socket pump moves the session's
// ciphertext between its memory queues and a connection to 127.0.0.1:<port>, writes pending cleartext
// and collects what the session reads.

#include <functional>
#include <string>

#include "core/corvane/openssl/ssl/ssl_api.hpp"
#include "tests/support/peer_process.hpp"

namespace corvane::test {

class TlsLink {
public:
    // Connects and starts the handshake; throws std::runtime_error when it cannot connect.
    TlsLink(int port, SSLAPI::Ptr ssl);
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // Pumps (reading the peer's output as it goes) until `done` answers true: true then, false when the
    // connection fails or 20 seconds pass.
    bool run(PeerProcess& peer, const std::function<bool()>& done);

    SSLAPI::Ptr ssl;
    std::string pending;   // cleartext still to write
    std::string received;  // cleartext read so far

private:
    int fd_ = -1;
};

}  // namespace corvane::test
