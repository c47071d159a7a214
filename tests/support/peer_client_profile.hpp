#pragma once
// The plain client profile for a loopback test server with its default options (UDP on 127.0.0.1, no
// control-channel protection): the test PKI's CA and client certificate, the server's certificate
// checked as a server's. Header-only, without a test framework, so benchmarks use it too.

#include <string>

#include "tests/support/data_files.hpp"

namespace corvane::test {

// For a server on `port`; `extra` lines go before the blocks, `key` is the client key fixture.
inline std::string peer_client_profile(unsigned short port, const std::string& extra = {},
                                       const std::string& key = "pki/client.key")
{
    return "client\ndev tun\nproto udp\nremote 127.0.0.1 " + std::to_string(port) +
           "\nremote-cert-tls server\ncipher AES-256-GCM\n" + extra + "<ca>\n" + read_data("pki/ca.crt") +
           "</ca>\n<cert>\n" + read_data("pki/client.crt") + "</cert>\n<key>\n" + read_data(key) + "</key>\n";
}

}  // namespace corvane::test
