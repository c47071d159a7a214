// The protection modes of the control channel: round trips between a client and a server end, what a
// damaged packet counts, the wrapped client key of tls-crypt-v2, and the check of a peer-started reset.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/protocol/control_channel_fixture.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using test::ControlEnd;
using test::ControlPair;
using test::Mode;

class ControlModes : public ::testing::TestWithParam<Mode> {};

// A client's reset and two TLS messages reach the server in order; the server's acknowledgements
// empty the client's send window; the server's answer comes back the same way.
TEST_P(ControlModes, RoundTrip)
{
    const Mode mode = GetParam();
    ControlPair pair(mode);
    ControlEnd& c = pair.client;
    ControlEnd& s = pair.server;
    const std::uint32_t reset = mode == Mode::TLS_CRYPT_V2 ? HARD_RESET_CLIENT_V3 : HARD_RESET_CLIENT_V2;
    c.key.queue_raw(reset);
    c.key.start_tls();
    c.ssl->queue_ciphertext("client hello");
    c.ssl->queue_ciphertext(std::string(1500, 'h'));
    c.key.flush();
    ASSERT_EQ(c.cb.sent.size(), 4u);  // the reset, then 1500 bytes in two messages behind the hello

    EXPECT_EQ(ControlPair::pass(c, s), 4);
    const auto delivered = s.key.deliver();
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[0].first, reset);
    EXPECT_EQ(delivered[0].second, "");
    EXPECT_EQ(delivered[1], std::make_pair(std::uint32_t{CONTROL_V1}, std::string("client hello")));
    EXPECT_EQ(delivered[2].second.size() + delivered[3].second.size(), 1500u);
    EXPECT_TRUE(s.prot.peer_session_id.match(c.prot.local_session_id));

    // The server answers with a message of its own, which carries the first 4 acknowledgements.
    s.key.start_tls();
    s.ssl->queue_ciphertext("server hello");
    s.key.flush();
    s.key.send_pending_acks();
    ASSERT_EQ(s.cb.sent.size(), 1u);
    EXPECT_EQ(ControlPair::pass(s, c), 1);
    EXPECT_EQ(c.key.deliver().at(0).second, "server hello");
    EXPECT_EQ(c.key.send_window().n_unacked(), 0u);
    c.key.send_pending_acks();
    EXPECT_EQ(ControlPair::pass(c, s), 0);
    EXPECT_EQ(s.key.send_window().n_unacked(), 0u);

    for (const ControlEnd* end : {&c, &s})
        for (Error::Type e : {Error::HMAC_ERROR, Error::DECRYPT_ERROR, Error::CC_ERROR, Error::REPLAY_ERROR,
                              Error::BUFFER_ERROR, Error::ENCAPSULATION_ERROR})
            EXPECT_EQ(end->errors(e), 0u) << Error::name(e);
}

INSTANTIATE_TEST_SUITE_P(Modes, ControlModes,
                         ::testing::Values(Mode::NONE, Mode::TLS_AUTH, Mode::TLS_CRYPT, Mode::TLS_CRYPT_V2),
                         [](const auto& info) {
                             std::string n = test::mode_name(info.param);
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

// One bit changed anywhere after the op byte: session id, MAC, replay id, time or the rest.
TEST(ControlTlsAuth, AnyFlippedBitIsAnHmacError)
{
    for (const char* digest : {"SHA1", "SHA256", "SHA512"}) {
        SCOPED_TRACE(digest);
        ControlEnd c(test::control_config(Mode::TLS_AUTH, false, Protocol::UDPv4, digest), false);
        ControlEnd s(test::control_config(Mode::TLS_AUTH, true, Protocol::UDPv4, digest), true);
        c.key.queue_raw(HARD_RESET_CLIENT_V2, "payload");
        c.key.flush();
        const std::string packet = c.cb.sent.at(0);
        std::uint64_t flips = 0;
        for (std::size_t i = 1; i < packet.size(); ++i)
            for (int bit = 0; bit < 8; bit += 3) {
                std::string bad = packet;
                bad[i] ^= static_cast<char>(1 << bit);
                EXPECT_FALSE(s.receive(bad)) << "byte " << i;
                ++flips;
            }
        EXPECT_EQ(s.errors(Error::HMAC_ERROR), flips);
        EXPECT_FALSE(s.key.invalidated());
        EXPECT_TRUE(s.receive(packet));
    }
}

TEST(ControlTlsAuth, DamageOverTcpInvalidates)
{
    ControlPair pair(Mode::TLS_AUTH, Protocol::TCPv4);
    pair.client.key.queue_raw(HARD_RESET_CLIENT_V2);
    pair.client.key.flush();
    std::string bad = pair.client.cb.sent.at(0);
    bad.back() ^= 1;
    EXPECT_FALSE(pair.server.receive(bad));
    EXPECT_EQ(pair.server.errors(Error::HMAC_ERROR), 1u);
    EXPECT_EQ(pair.server.key.invalidation_reason(), Error::HMAC_ERROR);
}

TEST(ControlTlsCrypt, ShortPacketsAndDamage)
{
    ControlPair pair(Mode::TLS_CRYPT);
    pair.client.key.queue_raw(HARD_RESET_CLIENT_V2, "abc");
    pair.client.key.flush();
    const std::string packet = pair.client.cb.sent.at(0);
    struct Case {
        const char* name;
        std::string wire;
        Error::Type counted;
    };
    std::string tag_flip = packet, text_flip = packet, header_flip = packet;
    tag_flip[20] ^= 1;
    text_flip.back() ^= 1;
    header_flip[12] ^= 1;  // the replay id
    const Case cases[] = {
        {"17 + 32 bytes: nothing to decrypt", packet.substr(0, 49), Error::DECRYPT_ERROR},
        {"one byte shorter: the tag is cut", packet.substr(0, 48), Error::BUFFER_ERROR},
        {"op byte alone", packet.substr(0, 1), Error::BUFFER_ERROR},
        {"tag changed", tag_flip, Error::HMAC_ERROR},
        {"ciphertext changed", text_flip, Error::HMAC_ERROR},
        {"header changed", header_flip, Error::HMAC_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlEnd s(test::control_config(Mode::TLS_CRYPT, true), true);
        EXPECT_FALSE(s.receive(c.wire));
        EXPECT_EQ(s.errors(c.counted), 1u);
        EXPECT_FALSE(s.key.invalidated());
        EXPECT_TRUE(s.receive(packet));  // the window and the replay state were not touched
    }
}

// An encryption that cannot run (here: a work buffer too small for the message) sends nothing, counts
// ENCAPSULATION_ERROR and leaves the message in the send window for its next retransmission.
TEST(ControlTlsCrypt, FailedEncryptionSendsNothing)
{
    ProtoConfig::Ptr config = test::control_config(Mode::TLS_CRYPT, false);
    config->frame->set_context(Frame::ENCRYPT_WORK, FrameContext(64, 100, 0, 0, 0, 0));
    ControlEnd c(config, false);
    c.key.queue_raw(HARD_RESET_CLIENT_V2, std::string(500, 'x'));
    c.key.flush();
    EXPECT_TRUE(c.cb.sent.empty());
    EXPECT_EQ(c.errors(Error::ENCAPSULATION_ERROR), 1u);
    EXPECT_FALSE(c.key.invalidated());
    EXPECT_EQ(c.key.send_window().n_unacked(), 1u);
    EXPECT_EQ(c.key.next_retransmit(), c.now + Time::seconds(2));
}

TEST(ControlTlsCryptV2, OnlyTheFirstResetAndAskedForMessagesCarryTheWrappedKey)
{
    ControlPair pair(Mode::TLS_CRYPT_V2);
    pair.introduce();
    ControlEnd& c = pair.client;
    const std::string wkc = test::string_of(c.config->wrapped_client_key);
    c.key.resend_wrapped_key = true;  // the server's reset asked for it again
    c.key.queue_raw(HARD_RESET_CLIENT_V3);
    c.key.start_tls();
    c.ssl->queue_ciphertext("first");
    c.ssl->queue_ciphertext("second");
    c.key.flush();
    c.key.acks().push_back(1);
    c.key.send_pending_acks();
    ASSERT_EQ(c.cb.sent.size(), 4u);
    const unsigned char ops[] = {op_compose(HARD_RESET_CLIENT_V3, 0), op_compose(CONTROL_WKC_V1, 0),
                                 op_compose(CONTROL_V1, 0), op_compose(ACK_V1, 0)};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::string& p = c.cb.sent[i];
        EXPECT_EQ(static_cast<unsigned char>(p[0]), ops[i]);
        const bool carries = i < 2;
        EXPECT_EQ(p.size() > wkc.size() && p.compare(p.size() - wkc.size(), wkc.size(), wkc) == 0, carries);
    }

    // The server accepts the reset with the key, then the resent key's message with that key cut off
    // (a length that does not fit the packet drops it, counting nothing), and opens what follows.
    EXPECT_TRUE(pair.server.receive(c.cb.sent[0]));
    std::string bad_length = c.cb.sent[1];
    bad_length[bad_length.size() - 2] = '\xff';
    EXPECT_FALSE(pair.server.receive(bad_length));
    EXPECT_TRUE(pair.server.receive(c.cb.sent[1]));
    EXPECT_TRUE(pair.server.receive(c.cb.sent[2]));
    EXPECT_EQ(pair.server.errors(Error::HMAC_ERROR) + pair.server.errors(Error::DECRYPT_ERROR), 0u);
}

TEST(ControlTlsCryptV2, NoWrappedKeyFailsTheFirstReset)
{
    ProtoConfig::Ptr config = test::control_config(Mode::TLS_CRYPT_V2, false);
    config->wrapped_client_key = BufferAllocated();
    ControlEnd c(config, false);
    c.key.queue_raw(HARD_RESET_CLIENT_V3);
    EXPECT_EQ(test::what_of([&] { c.key.flush(); }), "ERR_PROFILE_OPTION: option_error: Client Key Wrapper undefined");
    EXPECT_EQ(c.errors(Error::ENCAPSULATION_ERROR), 1u);
    EXPECT_EQ(c.key.invalidation_reason(), Error::ENCAPSULATION_ERROR);
    EXPECT_TRUE(c.cb.sent.empty());
}

// A refusing metadata checker, as a server that restricts its clients plugs in.
class RefusingMetadata : public TLSCryptMetadataFactory {
public:
    class Checker : public TLSCryptMetadata {
    public:
        explicit Checker(RefusingMetadata& f) : f_(f) {}
        bool verify(int type, Buffer& metadata) const override
        {
            f_.seen.emplace_back(type, metadata.to_string());
            return false;
        }

    private:
        RefusingMetadata& f_;
    };
    TLSCryptMetadata::Ptr new_obj() override { return TLSCryptMetadata::Ptr(new Checker(*this)); }
    std::vector<std::pair<int, std::string>> seen;
};

TEST(ControlTlsCryptV2, ServerChecksTheWrappedKey)
{
    struct Case {
        const char* name;
        std::string metadata;
        int length_delta;
        bool refuse_metadata;
        Error::Type counted;  // SUCCESS: accepted, or refused without a count
        bool accepted;
    };
    const Case cases[] = {
        {"no metadata", "", 0, false, Error::SUCCESS, true},
        {"metadata", std::string("\x01user=alice", 11), 0, false, Error::SUCCESS, true},
        {"length one less than the key", "", -1, false, Error::SUCCESS, false},
        {"metadata refused", std::string("\x00\x07", 2), 0, true, Error::TLS_CRYPT_META_FAIL, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        for (const Protocol::Type proto : {Protocol::UDPv4, Protocol::TCPv4}) {
            ProtoConfig::Ptr cc = test::control_config(Mode::TLS_CRYPT_V2, false, proto);
            cc->wrapped_client_key = test::wrap_client_key(t.metadata, nullptr, t.length_delta);
            ProtoConfig::Ptr sc = test::control_config(Mode::TLS_CRYPT_V2, true, proto);
            RCPtr<RefusingMetadata> refusing(new RefusingMetadata());
            if (t.refuse_metadata)
                sc->metadata_factory = refusing;
            ControlEnd c(cc, false), s(sc, true);
            c.key.queue_raw(HARD_RESET_CLIENT_V3);
            c.key.flush();
            EXPECT_EQ(s.receive(c.cb.sent.at(0)), t.accepted);
            if (t.counted != Error::SUCCESS) {
                EXPECT_EQ(s.errors(t.counted), 1u);
            }
            EXPECT_FALSE(s.key.invalidated());  // none of these falls under the stream rule
            // The session's keys switch to the client's only with an accepted key.
            EXPECT_EQ(static_cast<bool>(s.prot.tls_crypt_recv), t.accepted);
            if (t.refuse_metadata) {
                EXPECT_EQ(refusing->seen, (std::vector<std::pair<int, std::string>>{{0, "\x07"}}));
            }
        }
    }
}

TEST(ControlTlsCryptV2, DamagedWrappedKeyCounts)
{
    struct Case {
        const char* name;
        std::size_t from_end;  // the byte of the packet, counted from its end, that is changed
        Error::Type counted;
    };
    const Case cases[] = {
        {"encrypted client key", 100, Error::HMAC_ERROR},
        {"tag", 290 - 3, Error::HMAC_ERROR},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        ControlPair pair(Mode::TLS_CRYPT_V2, Protocol::TCPv4);
        pair.client.key.queue_raw(HARD_RESET_CLIENT_V3);
        pair.client.key.flush();
        std::string bad = pair.client.cb.sent.at(0);
        bad[bad.size() - t.from_end] ^= 1;
        EXPECT_FALSE(pair.server.receive(bad));
        EXPECT_EQ(pair.server.errors(t.counted), 1u);
        EXPECT_EQ(pair.server.key.invalidation_reason(), t.counted);
    }
}

// A packet that would start a new key context (a soft reset for key id 1) passes the check of each
// mode and is left as it was, so that it can then be unwrapped.
TEST_P(ControlModes, ValidateLeavesThePacketUntouched)
{
    const Mode mode = GetParam();
    ControlPair pair(mode);
    pair.introduce();
    if (mode == Mode::TLS_CRYPT_V2) {
        // The server's keys come from the client's first reset.
        pair.client.key.queue_raw(HARD_RESET_CLIENT_V3);
        pair.client.key.flush();
        ASSERT_EQ(ControlPair::pass(pair.client, pair.server), 1);
    }
    ControlEnd soft(pair.client.config, false);
    soft.prot.local_session_id = pair.client.prot.local_session_id;
    soft.prot.peer_session_id = pair.client.prot.peer_session_id;
    soft.prot.wrap_pid_send = pair.client.prot.wrap_pid_send;
    soft.key.key_id = 1;
    soft.key.acks().push_back(0);
    soft.key.queue_raw(SOFT_RESET_V1);
    soft.key.flush();
    const std::string packet = soft.cb.sent.at(0);

    BufferAllocated buf(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
    EXPECT_TRUE(pair.server.prot.validate_hard_reset_v3(buf));
    EXPECT_EQ(test::string_of(buf), packet);
    EXPECT_TRUE(pair.server.receive(packet));

    // A replay, a foreign session or a damaged packet does not pass.
    std::string foreign = packet;
    foreign[1] ^= 1;
    const std::string cut = packet.substr(0, 12);
    EXPECT_FALSE(pair.server.prot.validate_hard_reset_v3(const_buffer_from(foreign)));
    EXPECT_FALSE(pair.server.prot.validate_hard_reset_v3(const_buffer_from(cut)));
    if (mode != Mode::NONE) {
        EXPECT_FALSE(pair.server.prot.validate_hard_reset_v3(const_buffer_from(packet)));
    }
}

TEST(ControlTlsCryptV2, ValidateSkipsTheClientsFirstReset)
{
    ControlPair pair(Mode::TLS_CRYPT_V2);
    test::LogCapture log;
    ProtoConfig::Logging::log_.set_level(2);
    EXPECT_TRUE(pair.server.prot.validate_hard_reset_v3(const_buffer_from(std::string(1, '\x50'))));
    EXPECT_FALSE(pair.server.prot.validate_hard_reset_v3(const_buffer_from(std::string(5, '\x20'))));
    ProtoConfig::Logging::log_.set_level(1);
    EXPECT_EQ(log.text(), "SKIPPING VALIDATION OF HARD_RESET_V3\nvalidate() exception: buffer_underflow\n");
}

}  // namespace
}  // namespace corvane
