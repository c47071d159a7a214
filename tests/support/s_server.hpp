#pragma once
// `openssl s_server` as a TLS peer: a certificate and key of the test PKI (the server's by default),
// listening on a loopback port it picks itself and announces in its "ACCEPT 127.0.0.1:<port>" line.

#include <string>
#include <vector>

#include "tests/support/peer_process.hpp"

namespace corvane::test {

class SServer : public PeerProcess {
public:
    // `extra` is appended to the arguments; `cert` names the pki/<cert>.crt and .key pair. Throws like
    // PeerProcess when the server does not start.
    explicit SServer(const std::vector<std::string>& extra, const std::string& cert = "server");

    int port() const noexcept { return port_; }

private:
    int port_ = 0;
};

}  // namespace corvane::test
