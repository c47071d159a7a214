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

// The keying material s_server printed (-keymatexport), one upper-case hex string per complete
// "Keying material: " line of `output`.
inline std::vector<std::string> keying_material_lines(const std::string& output)
{
    std::vector<std::string> found;
    const std::string tag = "Keying material: ";
    for (std::size_t at = output.find(tag); at != std::string::npos; at = output.find(tag, at + 1)) {
        const std::size_t start = at + tag.size();
        const std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            break;  // the line is not complete yet
        found.push_back(output.substr(start, end - start));
    }
    return found;
}

}  // namespace corvane::test
