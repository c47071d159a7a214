// Data through the tunnel arrives unchanged: 256 MiB each way at once over one TCP connection from the
// client namespace to a listener in the server's, behind the server's TUN device, with SHA-256 taken of
// what each end sent and of what the other received; over each transport (IPv4 inside the UDP one,
// IPv6 inside the TCP one). A damaged packet that slipped through anywhere on the way (a joined
// segment whose checksum nobody checked, a cut one with a wrong one) shows as a different digest.
// Once more with what both kernels hand their TUN devices as large segments that neither side may
// refuse: IPv6 with a destination-options header on both sockets, at an MSS of 200 bytes (a large
// segment then stands for some 300 packets).

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/stream_transfer.hpp"

namespace corvane::e2e {
namespace {

struct Transport {
    const char* name;
    std::vector<std::string> flags;
    const char* server;  // the server's tunnel address the data goes to
    std::size_t bytes;   // each way
    StreamOptions options;
};

void PrintTo(const Transport& t, std::ostream* os)
{
    *os << t.name;
}

class Integrity : public E2E, public ::testing::WithParamInterface<Transport> {};

TEST_P(Integrity, DataArrivesUnchangedBothWaysAtOnce)
{
    const Transport& t = GetParam();
    std::vector<std::string> flags = t.flags;
    flags.insert(flags.end(), {"--echo", "tun"});
    ASSERT_NO_FATAL_FAILURE(connect(flags));

    std::string error;
    unsigned short port = 0;
    const int listener = listenIn(lab->serverNamespace(), t.server, t.options, port, error);
    ASSERT_GE(listener, 0) << error;
    const int client = connectTo(t.server, port, t.options, error);
    ASSERT_GE(client, 0) << error << lab->logs();
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0) << std::strerror(errno);

    Outcome up, down, upReceived, downReceived;
    {
        std::jthread a([&] { up = sendAll(client, t.bytes); });
        std::jthread b([&] { upReceived = receiveAll(server); });
        std::jthread c([&] { down = sendAll(server, t.bytes); });
        std::jthread d([&] { downReceived = receiveAll(client); });
    }
    for (const auto& [name, sent, received] : {std::tuple{"client to server", &up, &upReceived},
                                               std::tuple{"server to client", &down, &downReceived}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sent->error, "");
        EXPECT_EQ(received->error, "");
        EXPECT_EQ(sent->bytes, t.bytes);
        EXPECT_EQ(received->bytes, t.bytes);
        EXPECT_TRUE(sent->digest == received->digest) << "SHA-256 of what was sent and of what arrived differ";
    }
    ::close(client);
    ::close(server);
    ::close(listener);
    stopAndExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Integrity,
    ::testing::Values(Transport{"udp_ipv4", {"--proto", "udp", "--protection", "tls-crypt"}, kTunnelServer4, 256u << 20, {}},
                      Transport{"tcp_ipv6", {"--proto", "tcp", "--protection", "tls-crypt"}, kTunnelServer6, 256u << 20, {}},
                      Transport{"udp_ipv6_destination_options_mss_200", {"--proto", "udp", "--protection", "tls-crypt"},
                                kTunnelServer6, 32u << 20, {200, true}}),
    [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::e2e
