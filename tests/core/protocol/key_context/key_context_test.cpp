// Key contexts over scripted TLS sessions whose records are their cleartext: the key-method-2 message
// byte for byte, the early-negotiation fields of the server's reset, auth strings, the size limits of
// control messages, the delivery of text messages by state (including what follows the peer's auth
// message), TLS records that arrive before the reset is acknowledged, each outcome of a TLS read, the
// log lines of states and events, key ids, and a server that starts a renegotiation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/protocol/key_context/key_context_fixture.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using test::ControlEnd;
using test::KeyContext;
using test::Mode;
using test::ProtoEnd;

std::string str(const char* s, std::size_t n)
{
    return std::string(s, n);
}

std::string auth_string(const std::string& text)
{
    if (text.empty())
        return str("\0\0", 2);
    const std::size_t n = text.size() + 1;
    return std::string(1, static_cast<char>(n >> 8)) + static_cast<char>(n & 0xff) + text + '\0';
}

// A peer's key-method-2 message: a server's, or a client's with credentials and peer information.
std::string auth_message(bool from_client, const std::string& options = "ab")
{
    std::string m = str("\0\0\0\0\2", 5) + std::string(from_client ? 112 : 64, '\x5a') + auth_string(options);
    if (from_client)
        m += auth_string("user") + auth_string("pass") + auth_string("IV_VER=1\n");
    return m;
}

BufferPtr buf_of(const std::string& s)
{
    return test::text_buffer(s);
}

// A client end whose server is a bare control channel (ControlEnd): the test writes the server's
// resets and acknowledgements itself.
struct ClientAgainstBareServer {
    ClientAgainstBareServer() : server(test::control_config(Mode::NONE, true), true)
    {
        client.proto.reset();
        client.proto.start();
        client.proto.flush(true);
        for (const std::string& p : client.cb.take_sent())
            server.receive(p);
    }
    // The server's reset with `payload` (and, with `record`, a TLS record after it), in the order given.
    std::vector<std::string> server_reset(const std::string& payload, const std::string& record = "")
    {
        server.key.queue_raw(HARD_RESET_SERVER_V2, payload);
        if (!record.empty()) {
            server.ssl->queue_ciphertext(record);
            server.key.start_tls();
        }
        server.key.flush();
        return server.cb.take_sent();
    }
    // Client up to C_WAIT_AUTH with its auth message acknowledged.
    void to_wait_auth()
    {
        for (const std::string& p : server_reset(""))
            client.receive(p);
        for (const std::string& p : client.cb.take_sent())
            server.receive(p);
        server.key.send_pending_acks();
        for (const std::string& p : server.cb.take_sent())
            client.receive(p);
        ASSERT_EQ(client.key().state(), KeyContext::C_WAIT_AUTH);
        ASSERT_EQ(client.key().send_window().n_unacked(), 0u);
    }

    ProtoEnd client{false};
    ControlEnd server;
};

// A server end whose client is a bare control channel, brought to S_WAIT_AUTH.
struct ServerAgainstBareClient {
    ServerAgainstBareClient() : client(test::control_config(Mode::NONE, false), false)
    {
        server.proto.reset();
        server.proto.start();
        client.key.queue_raw(HARD_RESET_CLIENT_V2);
        client.key.flush();
        for (const std::string& p : client.cb.take_sent())
            server.receive(p);
        for (const std::string& p : server.cb.take_sent())
            client.receive(p);
        client.key.send_pending_acks();
        for (const std::string& p : client.cb.take_sent())
            server.receive(p);
    }
    ProtoEnd server{true};
    ControlEnd client;
};

// Both ends scripted and ACTIVE.
struct ActivePair {
    ActivePair()
    {
        client.config->options_string_cache = "ab";
        server.config->options_string_cache = "ab";
        test::start_session(client, server);
        test::converse(client, server);
    }
    ProtoEnd client{false};
    ProtoEnd server{true};
};

TEST(KeyContext, ClientAuthMessageBytes)
{
    ProtoEnd client(false);
    ProtoEnd server(true);
    client.config->options_string_cache = "ab";
    server.config->options_string_cache = "ab";
    client.config->send_credentials = false;
    test::start_session(client, server);
    test::converse(client, server);
    ASSERT_EQ(client.key().state(), KeyContext::ACTIVE);
    ASSERT_EQ(server.key().state(), KeyContext::ACTIVE);
    EXPECT_EQ(client.cb.client_auth_calls, 0);

    const std::string peer_info = client.config->peer_info_string(true);
    const std::string& m = client.ssl().cleartext_in;
    ASSERT_EQ(m.size(), 5 + 112 + 5 + 4 + 2 + peer_info.size() + 1);
    EXPECT_EQ(m.substr(0, 5), str("\0\0\0\0\2", 5));
    EXPECT_EQ(m.substr(117, 5), str("\0\3ab\0", 5));
    EXPECT_EQ(m.substr(122, 4), str("\0\0\0\0", 4));
    EXPECT_EQ(m.substr(126), auth_string(peer_info));

    // The server's: prefix, its 64 key-source bytes, the options string; and it saw the client's.
    EXPECT_EQ(server.ssl().cleartext_in.size(), 5 + 64 + 5u);
    ASSERT_EQ(server.cb.server_auths.size(), 1u);
    EXPECT_EQ(server.cb.server_auths[0].username, "");
    EXPECT_EQ(server.cb.server_auths[0].password, "");
    EXPECT_EQ(server.cb.server_auths[0].peer_info, peer_info);
}

TEST(KeyContext, CredentialsComeFromTheOwner)
{
    ProtoEnd client(false);
    ProtoEnd server(true);
    client.cb.client_auth_writer = [](Buffer& b) {
        KeyContext::write_auth_string("bob", b);
        KeyContext::write_auth_string("pw", b);
    };
    test::start_session(client, server);
    test::converse(client, server);
    ASSERT_EQ(server.cb.server_auths.size(), 1u);
    EXPECT_EQ(server.cb.server_auths[0].username, "bob");
    EXPECT_EQ(server.cb.server_auths[0].password, "pw");
    EXPECT_EQ(client.cb.client_auth_calls, 1);
}

TEST(KeyContext, EarlyNegotiationFields)
{
    struct Case {
        std::string payload;
        bool resend;
        bool invalid;
    } cases[] = {
        {str("\0\1\0\2\0\1", 6), true, false},          // flags with bit 0
        {str("\0\1\0\2\0\0", 6), false, false},         // flags without
        {str("\0\1\0\2\xff\xfe", 6), false, false},     // other bits are ignored
        {str("\0\7\0\1\xff", 5), false, false},         // unknown type skipped
        {"", false, false},                             // nothing
        {str("\0\1\0\3\0\0\1", 7), false, true},        // flags of the wrong length
        {str("\1", 1), false, true},                    // a stray byte
        {str("\0\7\0\5\1", 5), false, true},            // a length past the end
        {str("\0\1\0\2\0\1\0", 7), true, true},         // flags read before the fault stay
    };
    for (const Case& c : cases) {
        ClientAgainstBareServer s;
        for (const std::string& p : s.server_reset(c.payload))
            EXPECT_TRUE(s.client.receive(p, false));
        KeyContext& k = s.client.key();
        EXPECT_EQ(k.state(), KeyContext::C_WAIT_RESET_ACK) << test::hex_of(c.payload);
        EXPECT_EQ(k.resend_wrapped_key(), c.resend) << test::hex_of(c.payload);
        EXPECT_EQ(k.invalidated(), c.invalid) << test::hex_of(c.payload);
        if (c.invalid) {
            EXPECT_EQ(k.invalidation_reason(), Error::EARLY_NEG_INVALID);
        }
        EXPECT_EQ(s.client.errors(Error::EARLY_NEG_INVALID), 0u);  // not counted
    }
}

TEST(KeyContext, TlsRecordsBeforeTheResetAckWaitInTheWindow)
{
    ClientAgainstBareServer s;
    const std::vector<std::string> sent = s.server_reset("", "early record");
    ASSERT_EQ(sent.size(), 2u);
    // The record overtakes the reset; both wait for the TLS session, which has not started yet.
    EXPECT_TRUE(s.client.receive(sent[1], false));
    EXPECT_TRUE(s.client.receive(sent[0], false));
    EXPECT_EQ(s.client.key().state(), KeyContext::C_WAIT_RESET_ACK);
    EXPECT_EQ(s.client.ssl().handshake_starts, 0);
    EXPECT_TRUE(s.client.ssl().ciphertext_in.empty());

    s.client.proto.flush(true);  // the client's reset is acknowledged: TLS starts and takes the record
    EXPECT_EQ(s.client.key().state(), KeyContext::C_WAIT_AUTH);
    EXPECT_EQ(s.client.ssl().handshake_starts, 1);
    EXPECT_EQ(s.client.ssl().ciphertext_in, std::vector<std::string>{"early record"});
}

TEST(KeyContext, AuthStrings)
{
    struct Read {
        std::string in;
        std::string text;  // or the failure
        std::size_t left;
    } reads[] = {
        {"", "", 0},
        {str("\0", 1), "buffer_underflow", 1},
        {str("\0\0", 2), "", 0},
        {str("\0\1\0", 3), "", 0},
        {str("\0\3ab\0", 5), "ab", 0},
        {str("\0\3abX", 5), "ab", 0},  // the NUL is not checked
        {str("\0\3ab\0rest", 9), "ab", 4},
        {str("\0\4ab\0", 5), "buffer_underflow", 5},
    };
    for (const Read& r : reads) {
        BufferAllocated b(reinterpret_cast<const unsigned char*>(r.in.data()), r.in.size());
        std::string got;
        try {
            got = KeyContext::read_auth_string(b);
        } catch (const BufferException& e) {
            got = e.what();
        }
        if (r.text == "buffer_underflow") {
            EXPECT_EQ(got.rfind("buffer_underflow", 0), 0u) << test::hex_of(r.in) << ": " << got;
        } else {
            EXPECT_EQ(got, r.text) << test::hex_of(r.in);
            EXPECT_EQ(b.size(), r.left) << test::hex_of(r.in);
        }
    }

    // The password form: wiped when freed, may grow, the text then a NUL beyond its size.
    BufferAllocated in(reinterpret_cast<const unsigned char*>("\0\3pw\0"), 5);
    const BufferAllocated pw = KeyContext::read_auth_string_buffer(in);
    EXPECT_EQ(pw.to_string(), "pw");
    EXPECT_EQ(pw.capacity(), 3u);
    EXPECT_EQ(pw.c_data()[2], 0);
    EXPECT_EQ(pw.flags() & (BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::MAY_GROW),
              BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::MAY_GROW);

    // Writing: the empty text is the length alone; 65534 bytes fit, 65535 do not.
    BufferAllocated out(0, BufAllocFlags::MAY_GROW);
    KeyContext::write_auth_string("", out);
    KeyContext::write_auth_string("ab", out);
    EXPECT_EQ(out.to_string(), str("\0\0\0\3ab\0", 7));
    BufferAllocated big(0, BufAllocFlags::MAY_GROW);
    KeyContext::write_auth_string(std::string(65534, 'x'), big);
    EXPECT_EQ(big.size(), 65537u);
    EXPECT_EQ(big.c_data()[0], 0xff);
    EXPECT_EQ(big.c_data()[1], 0xff);
    test::expect_what<proto_error>([&] { KeyContext::write_auth_string(std::string(65535, 'x'), big); },
                                   "ERR_PROFILE_OPTION: option_error: auth_string_overflow");
}

TEST(KeyContext, ControlMessageSizeLimits)
{
    ProtoEnd end(false);
    end.proto.reset();
    KeyContext& k = end.key();
    EXPECT_NO_THROW(k.app_send(buf_of(std::string(65536, 'x'))));
    test::expect_what<proto_error>([&] { k.app_send(buf_of(std::string(65537, 'x'))); },
                                   "ERR_PROFILE_OPTION: option_error: app_send: sent control message is too large");

    EXPECT_NO_THROW(k.app_recv(buf_of(std::string(65536, 'x'))));
    test::expect_what<proto_error>([&] { k.app_recv(buf_of("y")); },
                                   "ERR_PROFILE_OPTION: option_error: app_recv: received control message is too large");

    // An invalidated key context drops what it is given to send.
    k.invalidate(Error::SSL_ERROR);
    EXPECT_NO_THROW(k.app_send(buf_of("late")));
}

// An invalidated key context keeps no timed event, whatever arms one after: an expiry armed in the past
// would be due again after every turn of the context's flush.
TEST(KeyContext, AnInvalidatedKeyArmsNoTimedEvent)
{
    ProtoEnd end(false);
    end.proto.reset();
    KeyContext& k = end.key();
    k.invalidate(Error::PRIMARY_EXPIRE);
    k.prepare_expire();
    EXPECT_EQ(k.next_event(), KeyContext::KEV_NONE);
    EXPECT_EQ(k.next_event_time(), Time::infinite());
}

TEST(KeyContext, TextMessagesInActive)
{
    ActivePair p;
    ASSERT_EQ(p.client.key().state(), KeyContext::ACTIVE);
    auto& received = p.client.cb.received;

    // Two messages in one record arrive together; a message split over two arrives when its NUL does.
    p.client.key().app_recv(buf_of(str("A\0B\0", 4)));
    EXPECT_EQ(received, std::vector<std::string>{str("A\0B\0", 4)});
    p.client.key().app_recv(buf_of("hel"));
    EXPECT_EQ(received.size(), 1u);
    p.client.key().app_recv(buf_of(str("lo\0", 3)));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], str("hello\0", 6));

    // Through both TLS sessions: a message the server queues reaches the client.
    p.server.key().control_send(buf_of(str("PUSH_REPLY,x", 13)));
    p.server.proto.flush(true);
    test::converse(p.server, p.client);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2], str("PUSH_REPLY,x", 13));
}

// A message queued before ACTIVE leaves at activation.
TEST(KeyContext, ControlMessageQueuedBeforeActiveLeavesAtActivation)
{
    ProtoEnd client(false);
    ProtoEnd server(true);
    client.proto.reset();
    server.proto.reset();
    client.key().control_send(buf_of(str("PUSH_REQUEST", 13)));
    client.proto.start();
    client.proto.flush(true);
    test::converse(client, server);
    ASSERT_EQ(client.key().state(), KeyContext::ACTIVE);
    EXPECT_EQ(server.cb.received, std::vector<std::string>{str("PUSH_REQUEST", 13)});
}

// What the server sends right behind its auth message, and what arrives while the client waits for
// its acknowledgements, reaches the client at activation, in one piece.
TEST(KeyContext, ClientKeepsWhatFollowsTheServersAuthMessage)
{
    ClientAgainstBareServer s;
    s.to_wait_auth();
    KeyContext& k = s.client.key();
    k.app_recv(buf_of(auth_message(false) + str("AUTH_FAILED", 12)));
    EXPECT_EQ(k.state(), KeyContext::C_WAIT_AUTH_ACK);
    k.app_recv(buf_of(str("INFO,x", 7)));
    EXPECT_TRUE(s.client.cb.received.empty());
    k.mark_dirty();
    s.client.proto.flush(true);
    EXPECT_EQ(k.state(), KeyContext::ACTIVE);
    EXPECT_EQ(s.client.cb.received, std::vector<std::string>{str("AUTH_FAILED\0INFO,x", 19)});
}

TEST(KeyContext, ServerDeliversWhatFollowsTheClientsAuthMessageAtOnce)
{
    ServerAgainstBareClient s;
    KeyContext& k = s.server.key();
    ASSERT_EQ(k.state(), KeyContext::S_WAIT_AUTH);
    const std::string m = auth_message(true);
    k.app_recv(buf_of(m.substr(0, 50)));  // an auth message in two records
    EXPECT_EQ(k.state(), KeyContext::S_WAIT_AUTH);
    k.app_recv(buf_of(m.substr(50) + str("HELLO", 6)));
    EXPECT_EQ(k.state(), KeyContext::S_WAIT_AUTH_ACK);
    ASSERT_EQ(s.server.cb.server_auths.size(), 1u);
    EXPECT_EQ(s.server.cb.server_auths[0].username, "user");
    EXPECT_EQ(s.server.cb.server_auths[0].password, "pass");
    EXPECT_EQ(s.server.cb.server_auths[0].peer_info, "IV_VER=1\n");
    EXPECT_EQ(s.server.cb.received, std::vector<std::string>{str("HELLO", 6)});
}

TEST(KeyContext, PeersAuthMessageFaults)
{
    struct Case {
        std::string message;
        std::string what;
    } cases[] = {
        {str("\0\0\0\0\1", 5) + auth_message(true).substr(5), "ERR_PROFILE_OPTION: option_error: bad_auth_prefix"},
        {str("\1\0\0\0\2", 5) + auth_message(true).substr(5), "ERR_PROFILE_OPTION: option_error: bad_auth_prefix"},
    };
    for (const Case& c : cases) {
        ServerAgainstBareClient s;
        test::expect_what<proto_error>([&] { s.server.key().app_recv(buf_of(c.message)); }, c.what);
        EXPECT_TRUE(s.server.cb.server_auths.empty());
    }
}

TEST(KeyContext, TlsReadOutcomes)
{
    struct Case {
        const char* name;
        test::ScriptedSSL::Read read;
        std::string what;
    } cases[] = {
        {"peer closed", {"", SSLAPI::PEER_CLOSED, nullptr}, "SSL Close Notify received"},
        {"undocumented", {"", -7, nullptr}, "unknown_status_from_ssl_layer"},
        {"throws", {"", 0, std::make_exception_ptr(std::runtime_error("read failed"))}, "read failed"},
    };
    for (const Case& c : cases) {
        ActivePair p;
        p.client.ssl().reads.push_back(c.read);
        p.server.key().control_send(buf_of(str("X", 2)));
        p.server.proto.flush(true);
        bool halted = false;
        const std::string got = test::what_of([&] {
            try {
                test::pass(p.server, p.client);
            } catch (const ExceptionCode& e) {
                halted = e.code() == Error::CLIENT_HALT && e.fatal();
                throw;
            }
        });
        EXPECT_EQ(got, c.what) << c.name;
        EXPECT_EQ(halted, c.read.result == SSLAPI::PEER_CLOSED) << c.name;
        EXPECT_TRUE(p.client.key().invalidated()) << c.name;
        EXPECT_EQ(p.client.key().invalidation_reason(), Error::SSL_ERROR) << c.name;
        EXPECT_EQ(p.client.errors(Error::SSL_ERROR), 1u) << c.name;
    }
}

TEST(KeyContext, LogLinesOfStatesAndEvents)
{
    ProtoConfig::Logging::log_.set_level(2);
    test::LogCapture log;
    ProtoEnd end(false);
    end.proto.reset();
    ProtoConfig::Logging::log_.set_level(1);
    // "now" is 1000 s: 1024000 ticks. While the primary is being made there is no key id to show.
    const std::vector<std::string> expected = {
        "1024000 CLIENT[] KeyContext[0] STATE_UNDEF -> C_INITIAL\n",
        "1024000 CLIENT[] KeyContext[0] KEV_NONE -> KEV_NEGOTIATE(60)\n",
        "1024000 CLIENT[0] New KeyContext PRIMARY id=0\n",
    };
    EXPECT_EQ(log.lines, expected);
}

TEST(KeyContext, KeyIdsSkipZeroAfterTheFirstKey)
{
    ProtoEnd end(false);
    end.proto.reset();
    std::vector<unsigned int> ids{end.key().key_id()};
    std::vector<KeyContext::Ptr> keep;
    for (int i = 0; i < 9; ++i) {
        keep.emplace_back(new KeyContext(end.proto, true, false));
        ids.push_back(keep.back()->key_id());
    }
    EXPECT_EQ(ids, (std::vector<unsigned int>{0, 1, 2, 3, 4, 5, 6, 7, 1, 2}));
    end.proto.reset();
    EXPECT_EQ(end.key().key_id(), 0u);
}

// A server key context that starts a renegotiation sends its soft reset and waits for its
// acknowledgement (a client answers without a reset of its own), then starts TLS. The client makes a
// remote-triggered secondary for it, shown in the log prefix.
TEST(KeyContext, ServerInitiatedRenegotiationWaitsForTheResetAck)
{
    ActivePair p;
    KeyContext::Ptr k(new KeyContext(p.server.proto, true, false));
    ASSERT_EQ(k->key_id(), 1u);
    EXPECT_EQ(k->state(), KeyContext::S_INITIAL);
    k->start();
    EXPECT_EQ(k->state(), KeyContext::S_WAIT_RESET_ACK);
    k->flush();
    EXPECT_EQ(k->state(), KeyContext::S_WAIT_RESET_ACK);
    const std::vector<std::string> sent = p.server.cb.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(sent[0][0]), op_compose(SOFT_RESET_V1, 1));

    ProtoConfig::Logging::log_.set_level(2);
    test::LogCapture log;
    EXPECT_TRUE(p.client.receive(sent[0]));
    ProtoConfig::Logging::log_.set_level(1);
    ASSERT_TRUE(p.client.proto.secondary());
    EXPECT_EQ(p.client.proto.secondary()->key_id(), 1u);
    EXPECT_NE(log.text().find("CLIENT[0/1] New KeyContext SECONDARY id=1 remote-triggered\n"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("CLIENT[0/1] KeyContext[1] C_WAIT_RESET -> C_WAIT_RESET_ACK\n"), std::string::npos)
        << log.text();

    // The client's answer acknowledges the reset: now the server's key context starts TLS.
    const std::vector<std::string> answer = p.client.cb.take_sent();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(p.server.ssl(1).handshake_starts, 0);
    for (const std::string& a : answer) {
        BufferPtr b = buf_of(a);
        ProtoPacket pkt(op_opcode(static_cast<unsigned char>(a[0])), b);
        k->net_recv(pkt);
    }
    k->flush();
    EXPECT_EQ(p.server.ssl(1).handshake_starts, 1);
    // The client's auth message came with the acknowledgement; the server has answered with its own.
    EXPECT_EQ(k->state(), KeyContext::S_WAIT_AUTH_ACK);
    EXPECT_EQ(p.server.cb.server_auths.size(), 2u);
}

}  // namespace
}  // namespace corvane
