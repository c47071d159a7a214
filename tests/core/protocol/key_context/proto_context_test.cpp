// The protocol context around its key contexts: the classification of received packets by op byte,
// mode and the key ids present, the start of a session with and without a cookie, the keepalive
// deadlines a start sets, the selection of a key context for a control packet, and a primary made
// active from a given key block without a negotiation.

#include <gtest/gtest.h>

#include <string>

#include "tests/core/protocol/key_context/key_context_fixture.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::KeyContext;
using test::ProtoEnd;
using PacketType = ProtoContext::PacketType;

TEST(ProtoContext, PacketTypes)
{
    constexpr unsigned int D = PacketType::DEFINED;
    constexpr unsigned int C = PacketType::CONTROL;
    constexpr unsigned int S = PacketType::SECONDARY;
    constexpr unsigned int R = PacketType::SOFT_RESET;
    struct Case {
        bool server;
        std::string wire;
        unsigned int flags;
        int opcode;
        int peer_id;
    } cases[] = {
        {false, "", 0, -1, -1},
        {false, std::string(1, char(op_compose(CONTROL_V1, 0))), D | C, CONTROL_V1, -1},
        {false, std::string(1, char(op_compose(ACK_V1, 0))), D | C, ACK_V1, -1},
        {false, std::string(1, char(op_compose(ACK_V1, 3))), C, ACK_V1, -1},  // no key context with id 3
        {false, std::string(1, char(op_compose(P_DATA_V1, 0))), D, P_DATA_V1, -1},
        {false, std::string("\x48\x00\x00\x05", 4), D, P_DATA_V2, 5},
        {false, std::string("\x48\xff\xff\xff", 4), D, P_DATA_V2, -1},
        {false, std::string("\x48\x00\x00", 3), 0, -1, -1},  // P_DATA_V2 shorter than its header
        {false, std::string(1, char(op_compose(HARD_RESET_SERVER_V2, 0))), D | C, HARD_RESET_SERVER_V2, -1},
        {false, std::string(1, char(op_compose(CONTROL_WKC_V1, 0))), D | C, CONTROL_WKC_V1, -1},
        {false, std::string(1, char(op_compose(HARD_RESET_CLIENT_V2, 0))), 0, -1, -1},  // not to a client
        {true, std::string(1, char(op_compose(HARD_RESET_SERVER_V2, 0))), 0, -1, -1},   // not to a server
        {true, std::string(1, char(op_compose(HARD_RESET_CLIENT_V3, 0))), D | C, HARD_RESET_CLIENT_V3, -1},
        {true, std::string(1, char(op_compose(CONTROL_WKC_V1, 0))), D | C, CONTROL_WKC_V1, -1},
        {false, std::string(1, char(op_compose(SOFT_RESET_V1, 1))), D | C | S | R, SOFT_RESET_V1, -1},
        {false, std::string(1, char(op_compose(SOFT_RESET_V1, 2))), C, SOFT_RESET_V1, -1},  // not the next id
        {false, std::string(1, char(0 << 3)), 0, -1, -1},
        {false, std::string(1, char(2 << 3)), 0, -1, -1},
        {false, std::string(1, char(12 << 3)), 0, -1, -1},
        {false, std::string(1, char(31 << 3)), 0, -1, -1},
    };
    ProtoEnd client(false);
    ProtoEnd server(true);
    client.proto.reset();
    server.proto.reset();
    for (const Case& c : cases) {
        BufferAllocated b(reinterpret_cast<const unsigned char*>(c.wire.data()), c.wire.size());
        const PacketType t = (c.server ? server : client).proto.packet_type(b);
        const std::string what = test::hex_of(c.wire) + (c.server ? " to server" : " to client");
        EXPECT_EQ(t.flags, c.flags) << what;
        EXPECT_EQ(t.is_defined(), (c.flags & D) != 0) << what;
        if (c.flags) {
            EXPECT_EQ(t.opcode, c.opcode) << what;
        }
        EXPECT_EQ(t.peer_id, c.peer_id) << what;
    }
}

TEST(ProtoContext, StartNeedsAPrimary)
{
    ProtoEnd end(false);
    test::expect_what<proto_error>([&] { end.proto.start(); },
                                   "ERR_PROFILE_OPTION: option_error: start: no primary key");
}

TEST(ProtoContext, StartSendsTheFirstResetAndSetsTheEarlyDeadline)
{
    ProtoEnd client(false);
    client.proto.reset();
    EXPECT_EQ(client.key().state(), KeyContext::C_INITIAL);
    EXPECT_EQ(client.proto.keepalive_deadline(), Time::infinite());
    EXPECT_EQ(client.proto.keepalive_send_at(), client.now + Time::seconds(10));
    EXPECT_TRUE(client.proto.prot.local_session_id.defined());
    EXPECT_FALSE(client.proto.prot.peer_session_id.defined());

    client.proto.start();
    EXPECT_EQ(client.key().state(), KeyContext::C_WAIT_RESET);
    EXPECT_EQ(client.proto.keepalive_deadline(), client.now + Time::seconds(15));
    client.proto.flush(true);
    ASSERT_EQ(client.cb.sent.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(client.cb.sent[0][0]), op_compose(HARD_RESET_CLIENT_V2, 0));

    // A new reset draws a new session id.
    const ProtoSessionID first = client.proto.prot.local_session_id;
    client.proto.reset();
    EXPECT_FALSE(client.proto.prot.local_session_id.match(first));
}

// A server that answered the client's first reset statelessly starts with the cookie as its session id
// and waits for the acknowledgement of that answer, without sending a reset of its own.
TEST(ProtoContext, ServerStartWithACookie)
{
    ProtoEnd server(true);
    ProtoSessionID cookie;
    BufferAllocated bytes(reinterpret_cast<const unsigned char*>("cookie!!"), 8);
    cookie.read(bytes);
    server.proto.reset(cookie);
    EXPECT_TRUE(server.proto.prot.local_session_id.match(cookie));
    EXPECT_EQ(server.key().state(), KeyContext::S_WAIT_RESET);
    server.proto.start(cookie);
    EXPECT_EQ(server.key().state(), KeyContext::S_WAIT_RESET_ACK);
    EXPECT_TRUE(server.key().dirty());
    EXPECT_TRUE(server.cb.sent.empty());
    EXPECT_EQ(server.key().send_window().head_id(), 1u);  // message 0 was the stateless answer
}

TEST(ProtoContext, ControlPacketsReachTheirKeyContext)
{
    ProtoEnd client(false);
    client.proto.reset();
    BufferAllocated b(reinterpret_cast<const unsigned char*>("\x20"), 1);

    // Flags that name a secondary that does not exist.
    PacketType t;
    t.flags = PacketType::DEFINED | PacketType::CONTROL | PacketType::SECONDARY;
    t.opcode = CONTROL_V1;
    test::expect_what<ProtoContext::select_key_context_error>(
        [&] { client.proto.control_net_recv(t, BufferAllocated(b)); }, "select_key_context_error");

    // An invalidated primary takes nothing but is marked dirty.
    client.key().invalidate(Error::SSL_ERROR);
    client.proto.flush(true);
    ASSERT_FALSE(client.key().dirty());
    t.flags = PacketType::DEFINED | PacketType::CONTROL;
    EXPECT_FALSE(client.proto.control_net_recv(t, BufferAllocated(b)));
    EXPECT_TRUE(client.key().dirty());
}

CorvaneStaticKey key_block(unsigned char seed)
{
    BufferAllocated bytes(CorvaneStaticKey::KEY_SIZE, BufAllocFlags::START_FULL);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes.data()[i] = static_cast<unsigned char>(i * 31 + seed);
    CorvaneStaticKey key;
    key.set(std::move(bytes));
    return key;
}

// Encrypts `text` as a tun packet at `from` and decrypts it at `to`: what came out.
std::string data_round_trip(ProtoEnd& from, ProtoEnd& to, const std::string& text)
{
    BufferAllocated buf;
    from.config->frame->context(Frame::READ_TUN).prepare_buffer(buf);
    buf.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    from.proto.data_encrypt(buf);
    const PacketType type = to.proto.packet_type(buf);
    EXPECT_TRUE(to.proto.data_decrypt(type, buf));
    return buf.to_string();
}

// Both ends activated from the same key block, without a packet, then carry data and text messages
// both ways and renegotiate as a negotiated pair would: their windows, replay ids and session ids
// agree.
TEST(ProtoContext, ActivatePrimaryWithoutANegotiation)
{
    for (test::Mode mode : {test::Mode::NONE, test::Mode::TLS_AUTH, test::Mode::TLS_CRYPT}) {
        SCOPED_TRACE(test::mode_name(mode));
        ProtoEnd client(false, {}, mode);
        ProtoEnd server(true, {}, mode);
        client.proto.reset();
        server.proto.reset();
        client.proto.activate_primary(server.proto.prot.local_session_id, key_block(1));
        server.proto.activate_primary(client.proto.prot.local_session_id, key_block(1));
        client.proto.flush(true);
        server.proto.flush(true);
        for (ProtoEnd* end : {&client, &server}) {
            EXPECT_EQ(end->key().state(), KeyContext::ACTIVE);
            EXPECT_EQ(end->key().key_id(), 0u);
            EXPECT_TRUE(end->key().has_data_channel());
            EXPECT_EQ(end->cb.activations, std::vector<bool>{true});
            EXPECT_TRUE(end->cb.sent.empty());
            EXPECT_EQ(end->proto.keepalive_deadline(), end->now + Time::seconds(60));
        }
        EXPECT_TRUE(client.proto.prot.peer_session_id.match(server.proto.prot.local_session_id));

        EXPECT_EQ(data_round_trip(client, server, "to the server"), "to the server");
        EXPECT_EQ(data_round_trip(server, client, "to the client"), "to the client");

        client.proto.control_send("PUSH_REQUEST");
        client.proto.flush(true);
        test::converse(client, server);
        EXPECT_EQ(server.cb.received, std::vector<std::string>{std::string("PUSH_REQUEST", 13)});

        client.proto.renegotiate();
        client.proto.flush(true);
        test::converse(client, server);
        for (ProtoEnd* end : {&client, &server}) {
            // The new key took over at once (this configuration lets an old key expire at once).
            EXPECT_EQ(end->key().key_id(), 1u);
            EXPECT_EQ(end->key().state(), KeyContext::ACTIVE);
            EXPECT_EQ(end->cb.activations, (std::vector<bool>{true, false}));
        }
        EXPECT_EQ(data_round_trip(client, server, "under key 1"), "under key 1");
        EXPECT_EQ(server.cb.server_auths.size(), 1u);  // only the renegotiation authenticated
    }
}

// Only a primary that has neither started nor met its peer's reset is activated, and only with a key
// block and a peer session id; a refusal changes nothing.
TEST(ProtoContext, ActivatePrimaryRefusesAKeyContextUnderWay)
{
    const std::string refused = "ERR_PROFILE_OPTION: option_error: activate_primary: primary not fresh";
    const ProtoSessionID peer = [] {
        ProtoEnd other(true);
        other.proto.reset();
        return other.proto.prot.local_session_id;
    }();

    ProtoEnd client(false);
    test::expect_what<proto_error>([&] { client.proto.activate_primary(peer, key_block(2)); }, refused);

    client.proto.reset();
    test::expect_what<proto_error>([&] { client.proto.activate_primary(peer, CorvaneStaticKey()); }, refused);
    test::expect_what<proto_error>([&] { client.proto.activate_primary(ProtoSessionID(), key_block(2)); },
                                   refused);
    EXPECT_EQ(client.key().state(), KeyContext::C_INITIAL);
    EXPECT_FALSE(client.proto.prot.peer_session_id.defined());

    client.proto.start();
    test::expect_what<proto_error>([&] { client.proto.activate_primary(peer, key_block(2)); }, refused);
    EXPECT_EQ(client.key().state(), KeyContext::C_WAIT_RESET);

    // A server that took the client's reset is under way too; so is a primary activated once.
    ProtoEnd server(true);
    server.proto.reset();
    server.proto.start();
    client.proto.flush(true);
    test::pass(client, server);
    ASSERT_EQ(server.key().state(), KeyContext::S_WAIT_RESET_ACK);
    test::expect_what<proto_error>([&] { server.proto.activate_primary(peer, key_block(2)); }, refused);

    ProtoEnd fresh(true);
    fresh.proto.reset();
    fresh.proto.activate_primary(peer, key_block(2));
    test::expect_what<proto_error>([&] { fresh.proto.activate_primary(peer, key_block(2)); }, refused);
}

}  // namespace
}  // namespace corvane
