// Our client connects to the loopback test server over UDP and TCP in each control-channel protection,
// with a password and with a certificate: both keys become active, the server checked the credentials,
// and the PUSH_REPLY arrives verbatim and applies. A wrong password brings AUTH_FAILED; the handshake
// survives 20% loss with reordering and duplication; the server's resend flag makes the client send
// CONTROL_WKC_V1, which the server reads; a refusing metadata checker drops the client's reset as
// TLS_CRYPT_META_FAIL.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "tests/core/protocol/loopback/loopback_fixture.hpp"

namespace corvane {
namespace {

using peer::PeerOptions;
using peer::PeerRecord;
using peer::Protection;
using peer::Transport;
using test::Loopback;
using test::LoopbackClient;

struct Case {
    const char* name;
    Transport transport;
    Protection protection;
    bool password;  // a password is asked; else a client certificate
};

class LoopbackHandshake : public testing::TestWithParam<Case> {};

TEST_P(LoopbackHandshake, ConnectsAndTakesThePushReply)
{
    const Case& c = GetParam();
    PeerOptions o;
    o.transport = c.transport;
    o.protection = c.protection;
    o.peer_id = 5;
    LoopbackClient::Setup setup;
    if (c.password) {
        o.auth_user = "alice";
        o.auth_password = "s3cret";
        setup.with_cert = false;
    } else {
        o.require_cert = true;
    }
    Loopback l(o, setup);
    ASSERT_TRUE(l.client->run_until([&] { return l.client->active(); }));
    ASSERT_TRUE(l.peer.wait_until([](const PeerRecord& r) { return !r.auths.empty(); }));
    const PeerRecord r = l.peer.record();
    ASSERT_EQ(r.auths.size(), 1u);
    EXPECT_TRUE(r.auths[0].accepted);
    EXPECT_EQ(r.auths[0].username, "alice");
    EXPECT_EQ(r.auths[0].had_cert, !c.password);

    l.client->send_text("PUSH_REQUEST");
    ASSERT_TRUE(l.client->run_until([&] { return l.client->has_message("PUSH_REPLY"); }));
    const std::string reply = l.client->messages().back();
    EXPECT_EQ(reply, o.push_reply());
    OptionList pushed = OptionList::parse_pushed_text(reply.substr(reply.find(',') + 1), nullptr);
    l.client->config().process_push(pushed, ProtoContextCompressionOptions());
    EXPECT_TRUE(l.client->config().peer_id_set);
    EXPECT_EQ(l.client->config().peer_id, 5);
    EXPECT_EQ(CryptoAlgs::name(l.client->config().dc_settings.cipher()), std::string("AES-256-GCM"));
    EXPECT_EQ(l.peer.record().control_messages.front(), "PUSH_REQUEST");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LoopbackHandshake,
    testing::Values(Case{"udp_none_password", Transport::UDP, Protection::NONE, true},
                    Case{"udp_tlsauth_cert", Transport::UDP, Protection::TLS_AUTH, false},
                    Case{"udp_tlscrypt_password", Transport::UDP, Protection::TLS_CRYPT, true},
                    Case{"udp_v2_cert", Transport::UDP, Protection::TLS_CRYPT_V2, false},
                    Case{"tcp_none_cert", Transport::TCP, Protection::NONE, false},
                    Case{"tcp_tlsauth_password", Transport::TCP, Protection::TLS_AUTH, true},
                    Case{"tcp_tlscrypt_cert", Transport::TCP, Protection::TLS_CRYPT, false},
                    Case{"tcp_v2_password", Transport::TCP, Protection::TLS_CRYPT_V2, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LoopbackAuth, WrongPasswordBringsAuthFailedAndEndsTheSession)
{
    for (const Transport t : {Transport::UDP, Transport::TCP}) {
        SCOPED_TRACE(peer::transport_name(t));
        PeerOptions o;
        o.transport = t;
        o.auth_user = "alice";
        o.auth_password = "s3cret";
        if (t == Transport::TCP)
            o.auth_failed_reason = "bad credentials";
        LoopbackClient::Setup setup;
        setup.with_cert = false;
        setup.password = "s3cre";  // a prefix of the right one
        Loopback l(o, setup);
        ASSERT_TRUE(l.client->run_until([&] { return l.client->has_message("AUTH_FAILED"); }));
        EXPECT_EQ(l.client->messages().front(), t == Transport::TCP ? "AUTH_FAILED,bad credentials" : "AUTH_FAILED");
        // Once the client acknowledged it, the server lets the session go (and closes a stream).
        ASSERT_TRUE(l.client->run_until(
            [&] { return l.peer.record().session_end == "AUTH_FAILED acknowledged"; }, std::chrono::seconds(10)));
        const PeerRecord r = l.peer.record();
        ASSERT_EQ(r.auths.size(), 1u);
        EXPECT_FALSE(r.auths[0].accepted);
        if (t == Transport::TCP) {
            EXPECT_TRUE(l.client->run_until([&] { return l.client->closed(); }, std::chrono::seconds(10)) ||
                        l.client->closed());
        }
    }
}

TEST(LoopbackAuth, MissingCertificateIsRefusedWhenOneIsRequired)
{
    PeerOptions o;
    o.require_cert = true;
    o.auth_user = "alice";
    o.auth_password = "s3cret";
    LoopbackClient::Setup setup;
    setup.with_cert = false;
    Loopback l(o, setup);
    // The TLS server itself asks for the certificate: its key fails, which ends the session, and no
    // key becomes active on either side.
    const auto ended = [](const PeerRecord& r) { return !r.session_end.empty(); };
    EXPECT_TRUE(l.client->run_until([&] { return ended(l.peer.record()); }) || l.peer.wait_until(ended));
    EXPECT_NE(l.peer.record().session_end.find("peer did not return a certificate"), std::string::npos)
        << l.peer.record().session_end;
    EXPECT_FALSE(l.client->active());
    EXPECT_EQ(l.peer.record().activations, 0u);
}

TEST(LoopbackLossyLink, HandshakeCompletesUnderLossReorderingAndDuplication)
{
    PeerOptions o;
    o.protection = Protection::TLS_CRYPT;
    o.from_client = {20, 10, 20};
    o.to_client = {20, 10, 20};
    o.seed = 11;
    o.auth_user = "alice";
    o.auth_password = "s3cret";
    LoopbackClient::Setup setup;
    setup.with_cert = false;
    Loopback l(o, setup);
    ASSERT_TRUE(l.client->run_until([&] { return l.client->active(); }, std::chrono::seconds(60)));
    l.client->send_text("PUSH_REQUEST");
    ASSERT_TRUE(l.client->run_until([&] { return l.client->has_message("PUSH_REPLY"); }, std::chrono::seconds(60)));
}

TEST(LoopbackTlsCryptV2, ResendFlagMakesTheClientSendItsWrappedKeyAgain)
{
    PeerOptions o;
    o.protection = Protection::TLS_CRYPT_V2;
    o.early_neg_flags = 1;
    std::mutex mutex;  // the hook runs on the peer's thread
    std::string wkc_packet;
    peer::PeerHooks hooks;
    hooks.from_client = [&](std::string& p) {
        if (!p.empty() && (static_cast<unsigned char>(p[0]) >> 3) == CONTROL_WKC_V1) {
            std::lock_guard<std::mutex> lock(mutex);
            wkc_packet = p;
        }
    };
    Loopback l(o, LoopbackClient::Setup{}, hooks);
    ASSERT_TRUE(l.client->run_until([&] { return l.client->proto().primary()->resend_wrapped_key(); },
                                    std::chrono::seconds(10)));
    ASSERT_TRUE(
        l.client->run_until([&] { return l.peer.record().wrapped_key_resends >= 1; }, std::chrono::seconds(10)));
    // The packet ends with the client's wrapped key, byte for byte.
    const std::string wkc = l.client->config().wrapped_client_key.to_string();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_GT(wkc_packet.size(), wkc.size());
        EXPECT_EQ(wkc_packet.substr(wkc_packet.size() - wkc.size()), wkc);
    }
    // The server reads the message behind the resent key: the handshake completes on both sides.
    ASSERT_TRUE(l.client->run_until([&] { return l.client->active(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(l.peer.wait_until([](const PeerRecord& r) { return r.activations >= 1; }));
}

TEST(LoopbackTlsCryptV2, RefusingMetadataCheckerDropsTheReset)
{
    PeerOptions o;
    o.protection = Protection::TLS_CRYPT_V2;
    o.refuse_metadata = true;
    Loopback l(o, LoopbackClient::Setup{});
    ASSERT_TRUE(l.client->run_until([&] { return l.peer.record().meta_refusals >= 1; }, std::chrono::seconds(10)));
    const PeerRecord r = l.peer.record();
    EXPECT_EQ(r.sessions, 0u);
    EXPECT_EQ(l.client->proto().primary()->state(), ProtoContext::KeyContext::C_WAIT_RESET);
}

}  // namespace
}  // namespace corvane
