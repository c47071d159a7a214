#pragma once
// DNS servers as framing peers for the transports: dnsmasq answers "peer.test" with 192.0.2.7 over UDP
// and over TCP (where every message carries a 2-byte length, RFC 1035 4.2.2), and stunnel4 puts TLS in
// front of a TCP service (DNS over TLS, RFC 7858). Both run through the one peer launcher on loopback
// ports chosen for them, since neither can announce a port it picked itself.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {

// The address dnsmasq gives "peer.test".
inline constexpr unsigned char peer_test_address[4] = {192, 0, 2, 7};

// A standard query (recursion desired) for the A record of `name`.
std::string dns_query(std::uint16_t id, const std::string& name);
// Whether `reply` answers query `id` with peer_test_address.
bool dns_answers_peer(const std::string& reply, std::uint16_t id);

class Dnsmasq {
public:
    // Listens on 127.0.0.1, UDP and TCP, on a port free for both; throws like PeerProcess.
    Dnsmasq();
    int port() const noexcept { return port_; }

private:
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
};

class Stunnel {
public:
    // TLS on 127.0.0.1:port() with the test PKI's server certificate, forwarding the cleartext to
    // 127.0.0.1:backend_port.
    explicit Stunnel(int backend_port);
    int port() const noexcept { return port_; }

private:
    TempDir dir_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
};

}  // namespace corvane::test
