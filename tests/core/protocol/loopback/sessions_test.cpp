// The loopback test server keeps a session per client address: stray connections and stray resets from
// other sources never end a user's session, however many arrive; the bound on clients evicts the oldest
// one that has not authenticated, and only when every client has, the oldest of all.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/corvane/protocol/proto_packet.hpp"
#include "tests/core/protocol/loopback/loopback_fixture.hpp"

namespace corvane {
namespace {

using peer::PeerOptions;
using peer::PeerRecord;
using peer::Protection;
using peer::Transport;
using test::Loopback;
using test::LoopbackClient;

// A socket of the given kind connected to the peer on 127.0.0.1.
int dial(Transport t, unsigned short port)
{
    const int fd = socket(AF_INET, t == Transport::UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("cannot reach the test peer");
    return fd;
}

// A client's first hard reset without control-channel protection: opcode, session id, no
// acknowledgements, message id 0. Framed with its length on a stream.
std::string hard_reset(unsigned char id, Transport t)
{
    std::string r(1, static_cast<char>(HARD_RESET_CLIENT_V2 << 3));
    r += std::string(8, static_cast<char>(id));
    r += std::string(5, '\0');
    if (t == Transport::TCP)
        r = std::string{'\0', static_cast<char>(r.size())} + r;
    return r;
}

TEST(PeerSessions, StrayClientsNeverEndAUsersSession)
{
    for (const Transport t : {Transport::UDP, Transport::TCP}) {
        SCOPED_TRACE(peer::transport_name(t));
        PeerOptions o;
        o.transport = t;
        o.max_clients = 4;
        Loopback l(o, LoopbackClient::Setup{});
        ASSERT_TRUE(l.client->connect_and_push());
        ASSERT_TRUE(l.peer.wait_until([](const PeerRecord& r) { return !r.auths.empty() && r.auths[0].accepted; }));

        // Twenty strays: on a stream every other one only connects; the rest open a session of their own
        // that never authenticates.
        std::vector<int> strays;
        for (unsigned char i = 0; i < 20; ++i) {
            strays.push_back(dial(t, l.peer.port()));
            if (t == Transport::UDP || i % 2 == 0) {
                const std::string reset = hard_reset(static_cast<unsigned char>(i + 1), t);
                ASSERT_EQ(send(strays.back(), reset.data(), reset.size(), 0), static_cast<ssize_t>(reset.size()));
            }
        }
        // The user and the three newest strays stay; each older stray made room for a newer one.
        EXPECT_TRUE(l.peer.wait_until([](const PeerRecord& r) { return r.evicted == 17; }))
            << l.peer.record().evicted;
        EXPECT_TRUE(l.client->echoes("still here"));
        EXPECT_FALSE(l.client->closed());
        for (int fd : strays)
            close(fd);
    }
}

TEST(PeerSessions, WhenEveryClientHasAuthenticatedTheOldestGoes)
{
    PeerOptions o;
    o.transport = Transport::TCP;
    o.max_clients = 1;
    Loopback l(o, LoopbackClient::Setup{});
    ASSERT_TRUE(l.client->connect_and_push());
    LoopbackClient::Setup setup;
    setup.transport = Transport::TCP;
    setup.profile = test::client_profile(Protection::NONE);
    LoopbackClient second(setup, l.peer.port());
    ASSERT_TRUE(second.connect_and_push());
    EXPECT_TRUE(second.echoes("the newer one"));
    EXPECT_TRUE(l.client->run_until([&] { return l.client->closed(); }, std::chrono::seconds(20)) || l.client->closed());
    EXPECT_EQ(l.peer.record().evicted, 1u);
    EXPECT_EQ(l.peer.record().sessions, 2u);
}

}  // namespace
}  // namespace corvane
