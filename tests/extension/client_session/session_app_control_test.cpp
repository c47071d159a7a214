// The application control channel end to end: a session connected to the loopback test server over UDP,
// whose push announces "custom-control". The server side of the channel lives here: it collects the
// client's "ACC," messages into whole messages and answers through the session's control channel; for
// the certificate check ("cck1") it runs a TLS server that requires a client certificate, either in
// process or as `openssl s_server` reached through a relay.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/corvane/openssl/ssl/auth_cert.hpp"
#include "core/corvane/protocol/app_control.hpp"
#include "tests/extension/client_session/loopback_fixture.hpp"
#include "tests/support/server_acc.hpp"
#include "tests/support/s_server.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane
{
namespace
{

using test::LoopbackSession;
using test::LoopbackSetup;
using test::ServerAcc;

const std::string check_failed = "App custom control cert check exception: ";

LoopbackSetup acc_setup(ServerAcc& acc)
{
    LoopbackSetup s;
    s.creds = test::alice();
    s.hold_push = false;
    s.peer_options = [](peer::PeerOptions& po) {
        po.push = po.push_reply() + ",custom-control 2048 6:A dpc1:cck1";
    };
    s.control_message = [&acc](const std::string& msg, const peer::SendText& send) {
        return acc.take(msg, send);
    };
    return s;
}

// The CUSTOM_CONTROL events posted so far, as (protocol, payload).
std::vector<std::pair<std::string, std::string>> custom_control(const LoopbackSession& ls)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : ls.events->of(ClientEvent::CUSTOM_CONTROL)) {
        const auto& m = static_cast<const ClientEvent::AppCustomControlMessage&>(*e);
        out.emplace_back(m.protocol, m.message);
    }
    return out;
}

bool logged_prefix(const test::LogCapture& log, const std::string& prefix)
{
    for (const auto& l : log.lines)
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::string binary_message(std::size_t size)
{
    std::string m(size, '\0');
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 31 + 7);
    return m;
}

TEST(SessionAppControl, ProtocolsAnnouncedAndLongMessagesBothWays)
{
    test::LogCapture log;
    ServerAcc acc;
    LoopbackSession ls(acc_setup(acc));
    ASSERT_TRUE(ls.connect()) << log.text();
    ASSERT_FALSE(custom_control(ls).empty());
    EXPECT_EQ(custom_control(ls).front(),
              std::make_pair(std::string("internal:supported_protocols"), std::string("dpc1:cck1")));

    // Client to server: Base64 pieces and text pieces, each reassembled byte for byte.
    const std::string binary = binary_message(5000);
    std::string text;
    for (int i = 0; i < 1500; ++i) text += "z\xC3\xA9";  // "zé": text pieces must end between characters
    ls.session->send_app_control("dpc1", binary);
    ls.session->send_app_control("dpc1", text);
    ASSERT_TRUE(ls.run_until([&] { return acc.messages().size() == 2; })) << log.text();
    EXPECT_TRUE(acc.messages()[0] == std::make_pair(std::string("dpc1"), binary));
    EXPECT_TRUE(acc.messages()[1] == std::make_pair(std::string("dpc1"), text));

    // Server to client.
    for (const std::string& t : ServerAcc::to_client("dpc1", binary)) ls.peer().send_control(t);
    ASSERT_TRUE(ls.run_until([&] { return custom_control(ls).size() == 2; })) << log.text();
    EXPECT_TRUE(custom_control(ls)[1] == std::make_pair(std::string("dpc1"), binary));

    // A protocol the server did not announce is dropped with a log line; "cck1" without a check is
    // logged and never reaches the application.
    ls.peer().send_control("ACC,xyz1,2,A,hi");
    ls.peer().send_control("ACC,cck1,2,A,hi");
    ASSERT_TRUE(ls.run_until([&] { return logged_prefix(log, check_failed); })) << log.text();
    EXPECT_TRUE(LoopbackSession::logged(
        log, "App custom control message with unsupported protocol [xyz1] received\n"));
    EXPECT_TRUE(LoopbackSession::logged(log, check_failed + "AccHandshaker::process_msg: not configured\n"));
    EXPECT_EQ(custom_control(ls).size(), 2u);

    // Sending with a protocol the server did not announce: UNSUPPORTED_FEATURE, nothing sent.
    const std::size_t sent = ls.peer().record().control_messages.size();
    ls.session->send_app_control("xyz1", "hello");
    const auto unsupported = ls.events->of(ClientEvent::UNSUPPORTED_FEATURE);
    ASSERT_EQ(unsupported.size(), 1u);
    EXPECT_EQ(
        unsupported[0]->render(),
        "name: missing acc protocol support, reason: server has not announced support of this custom app "
        "control protocol, critical: 0");
    ls.session->send_app_control("dpc1", "after");
    ASSERT_TRUE(ls.run_until([&] { return acc.messages().size() == 3; }));
    EXPECT_EQ(ls.peer().record().control_messages.size(), sent + 1);

    EXPECT_FALSE(ls.session->is_halted());
}

TEST(SessionAppControl, MalformedMessageEndsTheSession)
{
    test::LogCapture log;
    ServerAcc acc;
    LoopbackSession ls(acc_setup(acc));
    ASSERT_TRUE(ls.connect()) << log.text();
    ls.peer().send_control("ACC,dpc1,5,A,abc");
    ASSERT_TRUE(ls.run_until([&] { return ls.session->is_halted(); })) << log.text();
    EXPECT_TRUE(logged_prefix(log, "Client exception in "));
    EXPECT_NE(log.text().find("parse_acc_message: Discarding malformed custom app control message\n"),
              std::string::npos)
        << log.text();
    ASSERT_EQ(ls.driver.calls.size(), 2u);
    EXPECT_EQ(ls.driver.calls[0], "connected");
    EXPECT_EQ(ls.driver.calls[1].rfind("terminated", 0), 0u);
}

// A message from the server may grow to the limit and no further: one byte more ends the session as a
// malformed message does, before the application sees any of it.
TEST(SessionAppControl, MessageSizeLimit)
{
    for (const std::size_t size : {app_control_message_limit, app_control_message_limit + 1}) {
        SCOPED_TRACE(size);
        test::LogCapture log;
        ServerAcc acc;
        LoopbackSession ls(acc_setup(acc));
        ASSERT_TRUE(ls.connect()) << log.text();
        const std::string message(size, 'q');
        for (const std::string& t : ServerAcc::to_client("dpc1", message)) ls.peer().send_control(t);
        if (size == app_control_message_limit) {
            ASSERT_TRUE(ls.run_until([&] { return custom_control(ls).size() == 2; })) << log.text();
            EXPECT_TRUE(custom_control(ls)[1] == std::make_pair(std::string("dpc1"), message));
            EXPECT_FALSE(ls.session->is_halted());
        } else {
            ASSERT_TRUE(ls.run_until([&] { return ls.session->is_halted(); })) << log.text();
            EXPECT_NE(log.text().find("parse_acc_message: custom app control message too large\n"),
                      std::string::npos);
            EXPECT_EQ(custom_control(ls).size(), 1u);
            ASSERT_EQ(ls.driver.calls.size(), 2u);
            EXPECT_EQ(ls.driver.calls[1].rfind("terminated", 0), 0u);
        }
    }
}

// The check against an in-process TLS server that requires a client certificate, TLS 1.2 and 1.3:
// with the certificate the server verifies it; without one the handshake fails, the failure is logged
// and the session lives on.
TEST(SessionAppControl, CertCheckAgainstAServerThatRequiresACertificate)
{
    for (const TLSVersion::Type version : {TLSVersion::V1_2, TLSVersion::V1_3}) {
        for (const bool with_cert : {true, false}) {
            SCOPED_TRACE(std::string(version == TLSVersion::V1_2 ? "TLS 1.2" : "TLS 1.3") +
                         (with_cert ? " with certificate" : " without certificate"));
            test::LogCapture log;
            ServerAcc acc;
            // After the session fixture, whose process set-up the server's TLS session needs.
            LoopbackSession ls(acc_setup(acc));
            OpenSSLContext::Config::Ptr server_config = test::tls_server_config();
            server_config->set_tls_version_min(version);
            server_config->set_tls_version_max(version);
            const OpenSSLContext::Ptr server_context = test::tls_context(server_config);
            test::TlsSide server(server_context->ssl());
            server.ssl->start_handshake();
            acc.set_on_message(
                [&](const std::string& protocol, const std::string& payload, const peer::SendText& send) {
                    if (protocol != "cck1")
                        return;
                    for (const std::string& t : ServerAcc::check_answer(server, payload))
                        send(t);
                });
            ASSERT_TRUE(ls.connect()) << log.text();

            ls.session->install_cert_check(test::cert_check_config(with_cert));
            if (with_cert) {
                ASSERT_TRUE(ls.run_until([&] {
                    return acc.locked(
                        [&] { return server.ssl->auth_cert() && server.ssl->auth_cert()->defined; });
                })) << log.text();
                acc.locked([&] {
                    EXPECT_EQ(server.ssl->auth_cert()->cn, "client1");
                    EXPECT_FALSE(server.ssl->auth_cert()->is_fail());
                    EXPECT_EQ(server.error, "");
                });
                EXPECT_FALSE(logged_prefix(log, check_failed)) << log.text();
            } else {
                ASSERT_TRUE(ls.run_until([&] { return logged_prefix(log, check_failed); })) << log.text();
                acc.locked([&] { EXPECT_NE(server.error, ""); });
            }
            // No record of the check ever reaches the application.
            for (const auto& m : custom_control(ls)) EXPECT_NE(m.first, "cck1");
            EXPECT_FALSE(ls.session->is_halted());
            ls.session->stop(false);
            acc.set_on_message({});  // the server's TLS session goes first
        }
    }
}

// Relays the check's records between the test server's "cck1" messages and a TCP connection to a TLS
// server: what the client sends is written to the socket, what the socket gives is sent to the client.
class CheckRelay
{
public:
    CheckRelay(int port, peer::TestPeer& peer) : fd_(test::connect_loopback(port))
    {
        reader_ = std::thread([this, &peer] {
            char buf[16384];
            for (;;) {
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n <= 0)
                    return;
                for (const std::string& t :
                     ServerAcc::to_client("cck1", std::string(buf, static_cast<std::size_t>(n))))
                    peer.send_control(t);
            }
        });
    }
    ~CheckRelay()
    {
        stop_reading();
        ::close(fd_);
    }
    CheckRelay(const CheckRelay&) = delete;
    CheckRelay& operator=(const CheckRelay&) = delete;

    // Ends the thread that sends to the client through the test server, which may then stop; what the
    // client sends still reaches the TLS server.
    void stop_reading()
    {
        if (!reader_.joinable())
            return;
        ::shutdown(fd_, SHUT_RD);
        reader_.join();
    }

    void to_server(const std::string& records)
    {
        for (std::size_t done = 0; done < records.size();) {
            const ssize_t n = ::write(fd_, records.data() + done, records.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::thread reader_;
};

TEST(SessionAppControl, CertCheckVerifiedByOpensslSServer)
{
    test::LogCapture log;
    test::SServer server({"-CAfile", test::data_path("pki/ca.crt"), "-Verify", "1"});
    ServerAcc acc;
    LoopbackSession ls(acc_setup(acc));
    CheckRelay relay(server.port(), ls.peer());
    acc.set_on_message([&](const std::string& protocol, const std::string& payload, const peer::SendText&) {
        if (protocol == "cck1")
            relay.to_server(payload);
    });
    ASSERT_TRUE(ls.connect()) << log.text();

    ls.session->install_cert_check(test::cert_check_config(true));
    ASSERT_TRUE(ls.run_until([&] {
        server.poll_output(1);
        return server.output().find("CIPHER is") != std::string::npos;
    })) << log.text()
        << server.output();
    const std::string& out = server.output();
    EXPECT_NE(out.find("CN = client1, emailAddress = client1@example.com\nverify return:1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Client certificate"), std::string::npos) << out;
    EXPECT_FALSE(logged_prefix(log, check_failed)) << log.text();
    EXPECT_FALSE(ls.session->is_halted());
    // The relay's thread sends through the test server, and the server's thread writes to the relay:
    // the first ends before the server stops, the server stops before the relay goes.
    relay.stop_reading();
    ls.peer().stop();
}

}  // namespace
}  // namespace corvane
