// A client and a server protocol context run whole sessions against each other in process: data both
// ways for each data-channel kind and header, keepalive pings and timeouts, handshake timeout, key
// expiry, renegotiation from either side with the key swap, the dynamic tls-crypt switch, the data
// limit of 8-byte-block ciphers, the exit notification and the MSS clamp value.

#include <gtest/gtest.h>

#include <string>

#include "tests/core/protocol/key_context/proto_session_fixture.hpp"

namespace corvane {
namespace {

using test::KeyContext;
using test::ProtoSession;
using test::SessionSetup;

struct DataCase {
    const char* name;
    const char* cipher;
    const char* digest;
    bool op32;
    bool epoch;
};

class ProtoSessionData : public testing::TestWithParam<DataCase> {};

TEST_P(ProtoSessionData, ReachesActiveAndCarriesDataBothWays)
{
    const DataCase& c = GetParam();
    SessionSetup setup;
    setup.cipher = c.cipher;
    setup.digest = c.digest;
    setup.op32 = c.op32;
    setup.epoch = c.epoch;
    setup.odds = {15, 10, 15};
    ProtoSession s(setup);
    s.start();
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
    EXPECT_EQ(s.client.end.cb.activations, std::vector<bool>{true});
    EXPECT_EQ(s.server.end.cb.activations, std::vector<bool>{true});
    EXPECT_NE(s.log.text().find(" SESSION_ACTIVE"), std::string::npos);

    const std::string up = test::payload_of(1400, 'u');
    const std::string down = test::payload_of(100, 'd');
    const std::string wire = ProtoSession::send_data(s.client, up);
    ASSERT_FALSE(wire.empty());
    // The header: P_DATA_V2 with key id 0 and the peer id, or the single P_DATA_V1 byte.
    if (c.op32)
        EXPECT_EQ(test::hex_of(wire.substr(0, 4)), "48123456");
    else
        EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x30);
    ProtoSession::send_data(s.server, down);
    s.deliver();
    // Over a lossy link: send until one arrives each way.
    for (int i = 0; i < 20 && (s.server.delivered.empty() || s.client.delivered.empty()); ++i) {
        ProtoSession::send_data(s.client, up);
        ProtoSession::send_data(s.server, down);
        s.deliver();
    }
    ASSERT_FALSE(s.server.delivered.empty());
    ASSERT_FALSE(s.client.delivered.empty());
    EXPECT_EQ(s.server.delivered[0], up);
    EXPECT_EQ(s.client.delivered[0], down);
    EXPECT_EQ(s.client.dropped + s.server.dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProtoSessionData,
    testing::Values(DataCase{"gcm_v1", "AES-256-GCM", "SHA256", false, false},
                    DataCase{"gcm_v2", "AES-256-GCM", "SHA256", true, false},
                    DataCase{"chacha_v1", "CHACHA20-POLY1305", "SHA256", false, false},
                    DataCase{"chacha_v2", "CHACHA20-POLY1305", "SHA256", true, false},
                    DataCase{"cbc_v1", "AES-256-CBC", "SHA256", false, false},
                    DataCase{"cbc_v2", "AES-256-CBC", "SHA256", true, false},
                    DataCase{"gcm_epoch_v2", "AES-256-GCM", "SHA256", true, true}),
    [](const testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

// Without traffic a ping leaves after the ping interval and the peer swallows it (moving its receive
// deadline); when nothing arrives at all, the keepalive timeout ends the session.
TEST(ProtoSession, PingsAndKeepaliveTimeout)
{
    ProtoSession s;
    s.start();
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
    s.pass_time(25);
    EXPECT_GE(s.server.swallowed, 2);
    EXPECT_GE(s.client.swallowed, 2);
    EXPECT_TRUE(s.server.delivered.empty());
    EXPECT_FALSE(s.client.end.proto.invalidated());

    // The server stops sending: the client's deadline (60 s once active) runs out.
    s.server.silent = true;
    s.pass_time(61);
    EXPECT_TRUE(s.client.end.proto.invalidated());
    EXPECT_EQ(s.client.end.key().invalidation_reason(), Error::KEEPALIVE_TIMEOUT);
    EXPECT_EQ(s.errors(s.client, Error::KEEPALIVE_TIMEOUT), 1u);
    EXPECT_EQ(s.client.end.proto.next_housekeeping(), Time());
}

// A server that never answers: the handshake window (10 s here, within the early keepalive timeout)
// ends the attempt.
TEST(ProtoSession, HandshakeTimeoutAgainstASilentPeer)
{
    ProtoSession s;
    s.client.end.config->hand_window = Time::seconds(10);
    s.server.silent = true;
    s.start();
    s.pass_time(9);
    EXPECT_FALSE(s.client.end.proto.invalidated());
    s.pass_time(2);
    EXPECT_TRUE(s.client.end.proto.invalidated());
    EXPECT_EQ(s.client.end.key().invalidation_reason(), Error::KEV_NEGOTIATE_ERROR);
    EXPECT_EQ(s.errors(s.client, Error::HANDSHAKE_TIMEOUT), 1u);
    EXPECT_EQ(s.errors(s.client, Error::KEV_NEGOTIATE_ERROR), 1u);
}

// A primary whose replacement failed expires with PRIMARY_EXPIRE.
TEST(ProtoSession, PrimaryExpiresWithoutAUsableSecondary)
{
    ProtoSession s;
    s.client.end.config->reneg_interval = Time::seconds(20);
    s.client.end.config->expire_interval = Time::seconds(40);
    // The last packets before activation set the early receive deadline; keep it out of the way.
    s.client.end.config->keepalive_timeout_early = Time::seconds(120);
    s.start();
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
    s.server.silent = true;
    ASSERT_TRUE(s.run_until([&] { return static_cast<bool>(s.client.end.proto.secondary()); }, 60));
    s.client.end.proto.secondary()->invalidate(Error::SSL_ERROR);
    s.pass_time(25);
    EXPECT_TRUE(s.client.end.proto.invalidated());
    // The key's own expiry invalidated it first; the session end is counted as PRIMARY_EXPIRE.
    EXPECT_EQ(s.client.end.key().invalidation_reason(), Error::N_KEV_EXPIRE);
    EXPECT_EQ(s.errors(s.client, Error::PRIMARY_EXPIRE), 1u);
    EXPECT_EQ(s.client.end.proto.next_housekeeping(), Time());
}

// Renegotiation from the client (its interval) and then from the server (at once): each new key gets
// the next id, becomes ACTIVE (active(false)), takes over at its become-primary time, and the old key
// expires; data keeps flowing across the swaps.
TEST(ProtoSession, RenegotiationFromEitherSide)
{
    SessionSetup setup;
    setup.odds = {10, 5, 10};
    ProtoSession s(setup);
    s.client.end.config->reneg_interval = Time::seconds(30);
    s.client.end.config->expire_interval = Time::seconds(45);
    s.server.end.config->expire_interval = Time::seconds(45);
    s.start();
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));

    const auto primary_id = [](ProtoSession::Side& side) { return side.end.proto.primary()->key_id(); };
    const std::string payload = test::payload_of(200, 'p');
    const auto data_flows = [&] {
        s.client.delivered.clear();
        s.server.delivered.clear();
        for (int i = 0; i < 10; ++i) {
            ProtoSession::send_data(s.client, payload);
            ProtoSession::send_data(s.server, payload);
        }
        s.deliver();
        return !s.client.delivered.empty() && !s.server.delivered.empty();
    };

    ASSERT_TRUE(s.run_until([&] { return primary_id(s.client) == 1 && primary_id(s.server) == 1; }, 200));
    EXPECT_EQ(s.client.end.cb.activations, (std::vector<bool>{true, false}));
    EXPECT_EQ(s.server.end.cb.activations, (std::vector<bool>{true, false}));
    EXPECT_NE(s.log.text().find(" PRIMARY_SECONDARY_SWAP"), std::string::npos);
    EXPECT_NE(s.log.text().find("New KeyContext SECONDARY id=1 local-triggered"), std::string::npos);
    EXPECT_NE(s.log.text().find("New KeyContext SECONDARY id=1 remote-triggered"), std::string::npos);
    EXPECT_TRUE(data_flows());
    // The old key expires and goes.
    ASSERT_TRUE(s.run_until([&] { return !s.client.end.proto.secondary() && !s.server.end.proto.secondary(); }, 200));
    EXPECT_GE(s.errors(s.client, Error::N_KEV_EXPIRE), 1u);

    s.server.end.proto.renegotiate();
    s.server.end.proto.flush(true);
    ASSERT_TRUE(s.run_until([&] { return primary_id(s.client) == 2 && primary_id(s.server) == 2; }, 200));
    EXPECT_TRUE(data_flows());
    EXPECT_FALSE(s.client.end.proto.invalidated());
    EXPECT_FALSE(s.server.end.proto.invalidated());
}

struct DynamicCase {
    const char* name;
    test::Mode mode;
    bool server_starts;
};

class ProtoSessionDynamic : public testing::TestWithParam<DynamicCase> {};

// With dynamic tls-crypt agreed, the first renegotiation (from either side) moves both ends to
// tls-crypt with exported keys; the new key negotiates under them and carries data.
TEST_P(ProtoSessionDynamic, FirstRenegotiationSwitchesToExportedKeys)
{
    SessionSetup setup;
    setup.mode = GetParam().mode;
    setup.dynamic_tls_crypt = true;
    ProtoSession s(setup);
    s.start();
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
    ProtoSession::Side& starter = GetParam().server_starts ? s.server : s.client;
    starter.end.proto.renegotiate();
    starter.end.proto.flush(true);
    ASSERT_TRUE(s.run_until([&] {
        return s.client.end.proto.primary()->key_id() == 1 && s.server.end.proto.primary()->key_id() == 1 &&
               s.both_active();
    }, 200));
    for (ProtoSession::Side* side : {&s.client, &s.server})
        EXPECT_EQ(side->end.proto.prot.wrap_mode, ControlProtection::WRAP_TLS_CRYPT);
    ProtoSession::send_data(s.client, test::payload_of(64, 'x'));
    s.deliver();
    ASSERT_EQ(s.server.delivered.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProtoSessionDynamic,
    testing::Values(DynamicCase{"none_client", test::Mode::NONE, false},
                    DynamicCase{"none_server", test::Mode::NONE, true},
                    DynamicCase{"tlsauth_client", test::Mode::TLS_AUTH, false},
                    DynamicCase{"tlscrypt_server", test::Mode::TLS_CRYPT, true},
                    DynamicCase{"v2_client", test::Mode::TLS_CRYPT_V2, false},
                    DynamicCase{"v2_server", test::Mode::TLS_CRYPT_V2, true}),
    [](const testing::TestParamInfo<DynamicCase>& info) { return std::string(info.param.name); });

// A forged soft reset for the next key id: it cannot pass under the exported keys, so the server keeps
// its protection and makes no key context.
TEST(ProtoSession, ForgedSoftResetSwitchesNothing)
{
    SessionSetup setup;
    setup.dynamic_tls_crypt = true;
    ProtoSession s(setup);
    s.start();
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
    ProtoContext& server = s.server.end.proto;
    const std::uint32_t mode_before = server.prot.wrap_mode;
    std::string forged(60, '\x5a');
    forged[0] = static_cast<char>(op_compose(SOFT_RESET_V1, server.upcoming_key_id()));
    EXPECT_FALSE(s.server.end.receive(forged));
    EXPECT_EQ(server.prot.wrap_mode, mode_before);
    EXPECT_FALSE(server.secondary());
    // The session goes on under the old protection.
    ProtoSession::send_data(s.client, test::payload_of(64, 'y'));
    s.client.end.proto.control_send("PING_TEXT");
    s.client.end.proto.flush(true);
    ASSERT_TRUE(s.run_until([&] { return !s.server.end.cb.received.empty(); }, 20));
    EXPECT_EQ(s.server.end.cb.received[0], std::string("PING_TEXT", 10));
    EXPECT_EQ(s.server.delivered.size(), 1u);
}

// DES-EDE3-CBC keys carry 48,000,000 bytes per direction. With the client's encrypt count put just
// below the limit, its Red waits for the first decrypted packet, which reports it as (Decrypt, Red)
// and schedules one renegotiation; the new key takes over.
TEST(ProtoSession, DataLimitRenegotiates)
{
    SessionSetup setup;
    setup.cipher = "DES-EDE3-CBC";
    ProtoSession s(setup);
    s.start();
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
    EXPECT_NE(s.log.text().find("Per-Key Data Limit: 48000000/48000000"), std::string::npos);
    KeyDataLimit* limit = s.client.end.proto.primary()->data_limit();
    ASSERT_NE(limit, nullptr);
    limit->set_count(KeyDataLimit::Encrypt, 48000000 - 150);

    ProtoSession::send_data(s.client, test::payload_of(100, 'a'));  // Green
    ProtoSession::send_data(s.client, test::payload_of(100, 'b'));  // Red, held back
    const std::string log_after_red = s.log.text();
    EXPECT_NE(log_after_red.find(" DATA LIMIT Encrypt Green key_id=0"), std::string::npos);
    EXPECT_EQ(log_after_red.find(" DATA LIMIT Encrypt Red"), std::string::npos);
    EXPECT_EQ(s.errors(s.client, Error::N_KEY_LIMIT_RENEG), 0u);

    ProtoSession::send_data(s.server, test::payload_of(100, 'c'));
    s.deliver();
    ASSERT_EQ(s.client.delivered.size(), 1u);
    EXPECT_NE(s.log.text().find(" DATA LIMIT Decrypt Red key_id=0"), std::string::npos);
    EXPECT_NE(s.log.text().find(" SCHEDULE KEY LIMIT RENEGOTIATION"), std::string::npos);
    EXPECT_EQ(s.errors(s.client, Error::N_KEY_LIMIT_RENEG), 1u);
    ProtoSession::send_data(s.server, test::payload_of(100, 'd'));
    s.deliver();
    EXPECT_EQ(s.errors(s.client, Error::N_KEY_LIMIT_RENEG), 1u);

    // The new key needs traffic from the server before the client switches to it.
    ASSERT_TRUE(s.run_until([&] {
        ProtoSession::send_data(s.server, test::payload_of(50, 'e'));
        return s.client.end.proto.primary()->key_id() == 1 && s.server.end.proto.primary()->key_id() == 1;
    }, 200));
    EXPECT_FALSE(s.client.end.proto.invalidated());
}

// The client's exit notification: the exit message on the data channel, or "EXIT" on the control
// channel when the server takes it there; nothing over TCP.
TEST(ProtoSession, ExitNotification)
{
    {
        ProtoSession s;
        s.start();
        ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
        s.client.end.proto.send_explicit_exit_notify();
        s.deliver();
        ASSERT_EQ(s.server.delivered.size(), 1u);
        EXPECT_EQ(test::hex_of(s.server.delivered[0]), "287f346bd4ef7a812d56b8d3afc5459c06");
    }
    {
        ProtoSession s;
        s.client.end.config->cc_exit = true;
        s.start();
        ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
        s.client.end.proto.send_explicit_exit_notify();
        ASSERT_TRUE(s.run_until([&] { return !s.server.end.cb.received.empty(); }, 10));
        EXPECT_EQ(s.server.end.cb.received.back(), std::string("EXIT", 5));
    }
    {
        ProtoSession s;
        s.client.end.config->protocol = Protocol(Protocol::TCPv4);
        s.start();
        ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
        s.client.end.cb.take_sent();
        s.client.end.proto.send_explicit_exit_notify();
        EXPECT_TRUE(s.client.end.cb.sent.empty());
    }
}

// A message the owner sends from inside a delivery (its control_recv, flushing as an owner does) leaves
// with that packet's own flush: no later packet or timer is needed to carry it.
TEST(ProtoSession, AnswerSentFromInsideADeliveryLeavesAtOnce)
{
    ProtoSession s;
    s.start();
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
    ProtoContext& client = s.client.end.proto;
    s.client.end.cb.on_control_recv = [&client](const std::string& m) {
        if (m == std::string("ping", 5)) {
            client.control_send("pong");
            client.flush(true);
        }
    };
    s.server.end.proto.control_send("ping");
    s.server.end.proto.flush(true);
    // Deliveries only: no time passes, so neither housekeeping nor a retransmission runs.
    for (int i = 0; i < 4 && s.server.end.cb.received.empty(); ++i)
        s.deliver();
    ASSERT_EQ(s.server.end.cb.received.size(), 1u);
    EXPECT_EQ(s.server.end.cb.received[0], std::string("pong", 5));
}

// The data channel is built only on init_data_channel when deferred: until then data is dropped.
TEST(ProtoSession, DeferredDataChannel)
{
    ProtoSession s;
    s.client.end.config->data_channel_deferred = true;
    s.start();
    ASSERT_TRUE(s.run_until([&] {
        const auto& p = s.client.end.proto.primary();
        return p->state() == KeyContext::ACTIVE && ProtoSession::active(s.server);
    }));
    EXPECT_FALSE(s.client.end.proto.primary()->has_data_channel());
    EXPECT_TRUE(ProtoSession::send_data(s.client, test::payload_of(64, 'z')).empty());
    s.client.end.proto.init_data_channel();
    EXPECT_FALSE(ProtoSession::send_data(s.client, test::payload_of(64, 'z')).empty());
    s.deliver();
    EXPECT_EQ(s.server.delivered.size(), 1u);
}

}  // namespace
}  // namespace corvane
