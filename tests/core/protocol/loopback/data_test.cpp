// Data through the loopback test server once the push reply is applied: it comes back for each kind
// of data channel and header; a renegotiation started by either side keeps it flowing across the key
// swap; the client's exit is seen as EXIT on the control channel (cc-exit) or as the exit message on
// the data channel; in `icmp` mode a ping to the server's tunnel address is answered; a control
// message the server sends reaches the client.

#include <gtest/gtest.h>

#include <string>

#include "tests/core/protocol/ip_packet_fixture.hpp"
#include "tests/core/protocol/loopback/loopback_fixture.hpp"

namespace corvane {
namespace {

using peer::PeerOptions;
using peer::PeerRecord;
using peer::Protection;
using peer::Transport;
using test::Loopback;
using test::LoopbackClient;

struct DataCase {
    const char* name;
    Transport transport;
    const char* cipher;
    bool epoch;
    peer::KeyDerivation key_derivation;
    int peer_id;
};

class LoopbackData : public testing::TestWithParam<DataCase> {};

TEST_P(LoopbackData, ComesBack)
{
    const DataCase& c = GetParam();
    PeerOptions o;
    o.transport = c.transport;
    o.protection = Protection::TLS_CRYPT;
    o.cipher = c.cipher;
    o.epoch = c.epoch;
    o.key_derivation = c.key_derivation;
    o.peer_id = c.peer_id;
    Loopback l(o, LoopbackClient::Setup{});
    ASSERT_TRUE(l.client->connect_and_push());
    EXPECT_EQ(l.client->config().dc_settings.use_epoch_keys(), c.epoch);
    for (const std::string& payload : {std::string("first packet"), std::string(1200, 'x'), std::string(1, '\0')})
        EXPECT_TRUE(l.client->echoes(payload)) << payload.size();
    EXPECT_GE(l.peer.record().data_in, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, LoopbackData,
    testing::Values(DataCase{"aes_gcm_v2_header", Transport::UDP, "AES-256-GCM", false, peer::KeyDerivation::PRF, 5},
                    DataCase{"chacha_ekm_tcp", Transport::TCP, "CHACHA20-POLY1305", false,
                             peer::KeyDerivation::TLS_EKM, -1},
                    DataCase{"aes_gcm_epoch", Transport::UDP, "AES-256-GCM", true, peer::KeyDerivation::TLS_EKM, 3},
                    DataCase{"cbc_hmac_v1_header", Transport::UDP, "AES-256-CBC", false, peer::KeyDerivation::PRF,
                             -1}),
    [](const testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

// A renegotiation started by the server or by the client: the new key becomes active on both sides,
// the client takes it as its primary, and data flows before, during and after.
TEST(LoopbackRenegotiation, EitherSideKeepsDataFlowing)
{
    for (const bool by_server : {true, false}) {
        SCOPED_TRACE(by_server ? "server" : "client");
        PeerOptions o;
        o.protection = Protection::TLS_AUTH;
        o.dyn_tls_crypt = by_server;  // the first renegotiation then also switches the protection
        Loopback l(o, LoopbackClient::Setup{});
        ASSERT_TRUE(l.client->connect_and_push());
        l.client->config().become_primary = Time::seconds(1);
        ASSERT_TRUE(l.client->echoes("before"));

        if (by_server) {
            l.peer.renegotiate();
        } else {
            l.client->renegotiate();
            ASSERT_TRUE(l.client->echoes("while negotiating"));
        }
        ASSERT_TRUE(l.client->run_until([&] {
            return l.client->proto().primary()->key_id() == 1 && l.client->cb.activations.size() >= 2;
        }));
        EXPECT_EQ(l.client->cb.activations, (std::vector<bool>{true, false}));
        EXPECT_TRUE(l.peer.wait_until([](const PeerRecord& r) { return r.activations >= 2; }));
        EXPECT_TRUE(l.client->echoes("after the swap"));
        EXPECT_EQ(l.peer.record().sessions, 1u);
    }
}

TEST(LoopbackExit, ControlChannelExitOrDataChannelMessage)
{
    for (const bool cc_exit : {true, false}) {
        SCOPED_TRACE(cc_exit ? "cc-exit" : "data channel");
        PeerOptions o;
        o.cc_exit = cc_exit;
        Loopback l(o, LoopbackClient::Setup{});
        ASSERT_TRUE(l.client->connect_and_push());
        EXPECT_EQ(l.client->config().cc_exit, cc_exit);
        l.client->send_exit();
        ASSERT_TRUE(l.client->run_until([&] { return !l.peer.record().session_end.empty(); }, std::chrono::seconds(10)));
        const PeerRecord r = l.peer.record();
        EXPECT_TRUE(r.client_left);
        EXPECT_EQ(r.exit_on_control, cc_exit);
        EXPECT_EQ(r.session_end, cc_exit ? "the client sent EXIT" : "the client sent the exit message");
    }
}

TEST(LoopbackEcho, PingToTheServerTunnelAddressIsAnswered)
{
    PeerOptions o;
    o.echo = peer::Echo::ICMP;
    Loopback l(o, LoopbackClient::Setup{});
    ASSERT_TRUE(l.client->connect_and_push());
    test::V4 v;
    const unsigned char server[4] = {10, 8, 0, 1};
    std::copy(server, server + 4, v.dst);
    v.protocol = 1;
    test::Packet icmp = {8, 0, 0, 0, 0, 7, 0, 1, 'h', 'i'};
    test::put16(icmp, 2, IPChecksum::checksum(icmp.data(), icmp.size()));
    const test::Packet request = test::ipv4(v, icmp);
    l.client->send_data(std::string(request.begin(), request.end()));
    ASSERT_TRUE(l.client->run_until([&] { return !l.client->data.empty(); }));
    const std::string reply = l.client->data.front();
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_EQ(static_cast<unsigned char>(reply[20]), 0);  // echo reply
    EXPECT_EQ(reply.substr(12, 4), std::string(reinterpret_cast<const char*>(server), 4));
    // Other traffic is not reflected in this mode.
    l.client->data.clear();
    l.client->send_data("not an ip packet");
    EXPECT_TRUE(l.peer.wait_until([](const PeerRecord& r) { return r.data_in >= 2; }));
    EXPECT_EQ(l.peer.record().data_out, 1u);
}

TEST(LoopbackControl, ServerMessagesReachTheClient)
{
    PeerOptions o;
    o.transport = Transport::TCP;
    Loopback l(o, LoopbackClient::Setup{});
    ASSERT_TRUE(l.client->connect_and_push());
    l.peer.send_control("INFO,hello");
    l.peer.send_control("RESTART");
    ASSERT_TRUE(l.client->run_until([&] { return l.client->has_message("RESTART"); }));
    const std::vector<std::string> m = l.client->messages();
    EXPECT_EQ(std::vector<std::string>(m.end() - 2, m.end()), (std::vector<std::string>{"INFO,hello", "RESTART"}));
}

}  // namespace
}  // namespace corvane
