/*
 * Builds and checks raw DNS messages, and starts dnsmasq and stunnel4 on loopback. Both
 * constructors go through one retry helper, which picks a port, stores it in the object and calls
 * back to launch the peer with it. After construction, port() gives the number from the attempt
 * that succeeded.
 */
#include "tests/support/dns_peers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/data_files.hpp"

namespace corvane::test {

namespace {

// Binding 0 and closing leaves a race with other tests that pick ports; a peer that loses it fails to
// start, and the next port is tried.
template <typename Start>
void start_on_free_port(int& port, Start&& start)
{
    std::string last;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // port refers to the owner's port_, so each attempt overwrites it and success leaves the
        // one in use.
        port = free_port(SOCK_STREAM);
        try {
            start(port);
            return;
        } catch (const std::runtime_error& e) {
            // Only a runtime_error leads to another try; its text is kept for the throw after five
            // failures.
            last = e.what();
        }
    }
    throw std::runtime_error("no peer started: " + last);
}

}  // namespace

std::string dns_query(std::uint16_t id, const std::string& name)
{
    std::string q;
    q += static_cast<char>(id >> 8);
    q += static_cast<char>(id & 0xff);
    q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD; one question
    std::size_t at = 0;
    // Each label becomes a length byte and its text. For "peer.test", dot is 4, then 9 (min turns
    // npos into the name's size), giving 4 "peer" 4 "test"; at is then 10 and the loop ends.
    while (at <= name.size()) {
        const std::size_t dot = std::min(name.find('.', at), name.size());
        q += static_cast<char>(dot - at);
        q += name.substr(at, dot - at);
        at = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);  // root; type A, class IN
    return q;
}

bool dns_answers_peer(const std::string& reply, std::uint16_t id)
{
    const std::string address(reinterpret_cast<const char*>(peer_test_address), sizeof peer_test_address);
    // The size test comes first so that bytes 0 and 1 exist when the ID is compared.
    return reply.size() > 12 && static_cast<unsigned char>(reply[0]) == (id >> 8) &&
           static_cast<unsigned char>(reply[1]) == (id & 0xff) && reply.find(address) != std::string::npos;
}

Dnsmasq::Dnsmasq()
{
    start_on_free_port(port_, [this](int port) {
        process_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"dnsmasq", "--no-daemon", "--port", std::to_string(port), "--listen-address",
                                     "127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                                     "--address=/peer.test/192.0.2.7", "--conf-file=/dev/null", "--pid-file=",
                                     "--log-facility=-"},
            "started, version");
    });
}

Stunnel::Stunnel(int backend_port)
{
    start_on_free_port(port_, [this, backend_port](int port) {
        const std::string conf = "foreground = yes\npid =\ndebug = 5\n[link]\naccept = 127.0.0.1:" +
                                 std::to_string(port) + "\nconnect = 127.0.0.1:" + std::to_string(backend_port) +
                                 "\ncert = " + data_path("pki/server.crt") + "\nkey = " + data_path("pki/server.key") +
                                 "\n";
        // The port is part of the configuration, so the file is written anew on each attempt.
        const std::string path = dir_.write("stunnel.conf", conf).string();
        process_ = std::make_unique<PeerProcess>(std::vector<std::string>{"stunnel4", path}, "Configuration successful");
    });
}

}  // namespace corvane::test
