#pragma once
// HTTP proxies as a test's peers: squid with the authentication helpers the test names, on a free
// loopback port, and the start-up they share with other proxies that cannot pick their own port.

#include <functional>
#include <memory>
#include <string>

#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test {

// Starts a proxy with make(port) on a free loopback port; a peer that cannot bind (the port was taken in
// between) is tried again on another port. A proxy may announce its port a moment before it accepts on
// it, so the port is returned once a connection gets through.
using MakeProxy = std::function<std::unique_ptr<PeerProcess>(int port)>;
std::unique_ptr<PeerProcess> start_proxy_on_free_port(int& port, const MakeProxy& make);

// squid's auth_param lines for each scheme; $DIR stands for the proxy's directory, which holds the
// password files of the one user.
extern const std::string squid_basic_auth;
extern const std::string squid_digest_auth;
extern const std::string squid_ntlm_auth;

// squid that lets through only users authenticated by the given auth_param lines, run from a directory
// the proxy user may write. Throws like PeerProcess when it does not start.
class Squid {
public:
    Squid(const std::string& auth, const std::string& user, const std::string& password);

    int port = 0;

private:
    TempDir dir_;
    std::unique_ptr<PeerProcess> peer_;
};

}  // namespace corvane::test
