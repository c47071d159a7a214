// The stream transport inside its own TLS session: against stunnel4 (in front of dnsmasq, and in front of
// a service that hangs up), against openssl s_server, and against a core server session through a socket
// pump that cuts the records at random points.

#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <random>
#include <string>
#include <vector>

#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/transport/tls_link.hpp"
#include "tests/core/transport/tcp_transport_fixture.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/dns_peers.hpp"
#include "tests/support/s_server.hpp"
#include "tests/support/scripted_ssl.hpp"
#include "tests/support/tls_test_util.hpp"
#include "tests/support/transport_fakes.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::framed;
using test::run_until;
using test::TcpFixture;

// A TLS-mode factory for one server on 127.0.0.1:port, trusting `ca` ("" trusts anything).
void tls_to(TcpFixture& f, int port, const std::string& ca)
{
    // Call this before f.start(), since the client is built from the configuration filled in here.
    f.config->server_list = test::one_server("127.0.0.1", port, Protocol(Protocol::TLSv4), "127.0.0.1");
    f.config->tls_mode = true;
    f.config->tls_ca_pem = ca;
}

// Every test runs TLS sessions, which need the process set-up.
class TlsLink : public testing::Test {
    // As a member it is built before the test body and destroyed after the body's locals, so the
    // links and sessions in a test end while the set-up still stands.
    InitProcess::Init init_;
};

// Counts the entries that begin with "transport_error(". The tests use it in two ways: as a
// condition that ends a wait early when the transport fails, and as an exact count to show that a
// failure was reported once.
std::size_t count_errors(const std::vector<std::string>& calls)
{
    std::size_t n = 0;
    for (const std::string& c : calls)
        n += c.rfind("transport_error(", 0) == 0 ? 1 : 0;
    return n;
}

TEST_F(TlsLink, QueriesSentBeforeTheHandshakeReturnInOrder)
{
    test::Dnsmasq dns;
    test::Stunnel tls(dns.port());
    TcpFixture f;
    tls_to(f, tls.port(), test::read_data("pki/ca.crt"));
    f.start();
    ASSERT_TRUE(f.connected()) << testing::PrintToString(f.parent.calls);
    for (std::uint16_t id : {0x201, 0x202, 0x203})
        ASSERT_TRUE(f.send(test::dns_query(id, "peer.test")));  // the handshake has not even begun
    // The wait also ends on an error, so a failed handshake shows up at once with its text instead
    // of as a timeout. The size check that follows tells the two endings apart.
    ASSERT_TRUE(run_until(f.io, [&] { return f.parent.packets.size() == 3 || count_errors(f.parent.calls); }))
        << testing::PrintToString(f.parent.calls);
    ASSERT_EQ(f.parent.packets.size(), 3u) << testing::PrintToString(f.parent.calls);
    for (std::uint16_t i = 0; i < 3; ++i)
        EXPECT_TRUE(test::dns_answers_peer(f.parent.packets[i], static_cast<std::uint16_t>(0x201 + i))) << i;
    EXPECT_GT(f.stats->get_stat(SessionStats::BYTES_OUT), 0u);
}

TEST_F(TlsLink, ServerCertificateIsCheckedOnlyAgainstTlsCa)
{
    // Signed by no CA of the test PKI.
    {
        test::SServer server({}, "selfsigned");
        TcpFixture f;
        tls_to(f, server.port(), test::read_data("pki/ca.crt"));
        f.start();
        ASSERT_TRUE(f.connected());
        // connected() speaks for the TCP connection only. The handshake starts with this send, so
        // the rejected certificate can be reported only after it.
        ASSERT_TRUE(f.send("hello"));
        ASSERT_TRUE(run_until(f.io, [&] { return count_errors(f.parent.calls) == 1; }));
        test::drain(f.io);
        EXPECT_EQ(count_errors(f.parent.calls), 1u);
        // The message is checked in two parts, its fixed head here and the reason below, which
        // leaves the rest of the library's error text free to differ.
        EXPECT_NE(f.parent.calls.back().find("transport_error(TRANSPORT_ERROR, Transport error on '127.0.0.1: "), std::string::npos);
        EXPECT_NE(f.parent.calls.back().find("certificate verify failed"), std::string::npos) << f.parent.calls.back();
        EXPECT_EQ(f.stats->get_error_count(Error::CERT_VERIFY_FAIL), 1u);
    }
    // Without "tls-ca" the same server is accepted.
    {
        test::SServer server({}, "selfsigned");
        TcpFixture f;
        f.parent.carries_tunnel = false;  // raw bytes, so that s_server's console shows them
        tls_to(f, server.port(), "");
        f.start();
        ASSERT_TRUE(f.connected());
        ASSERT_TRUE(f.send("hello through tls\n"));
        ASSERT_TRUE(run_until(f.io, [&] {
            // The server is a separate process whose console the I/O context does not read, so
            // each pass has to collect its output before searching it.
            server.poll_output(0);
            return server.output().find("hello through tls") != std::string::npos || count_errors(f.parent.calls);
        })) << testing::PrintToString(f.parent.calls);
        // s_server passes on what is typed at its console as application data, which makes this
        // the server's answer through the session.
        server.type("answer\n");
        ASSERT_TRUE(run_until(f.io, [&] { return !f.parent.packets.empty() || count_errors(f.parent.calls); }));
        EXPECT_EQ(f.parent.packets.at(0), "answer\n");
    }
}

// A service behind stunnel4 that hangs up at once: stunnel4 then ends the session with close_notify.
TEST_F(TlsLink, CloseNotifyIsReportedOnceWithTheSessionsText)
{
    TcpFixture f;
    // The backend has to be listening before stunnel4 starts, because stunnel4 is given its port.
    asio::ip::tcp::acceptor backend(f.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket accepted(f.io);
    // Runs on the same I/O context as the client, so the backend hangs up while the test waits for
    // the error below.
    backend.async_accept(accepted, [&](const std::error_code& error) {
        if (!error)
            accepted.close();
    });
    test::Stunnel tls(backend.local_endpoint().port());
    tls_to(f, tls.port(), test::read_data("pki/ca.crt"));
    f.start();
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(f.send("ping"));
    ASSERT_TRUE(run_until(f.io, [&] { return count_errors(f.parent.calls) == 1; }))
        << testing::PrintToString(f.parent.calls);
    // A second report would have to arrive within this time; the count is then checked again.
    f.io.run_for(100ms);
    EXPECT_EQ(count_errors(f.parent.calls), 1u);
    const std::string& last = f.parent.calls.back();
    // Only the beginning of the text is compared, so whatever follows "BIO_read failed" may vary.
    EXPECT_EQ(last.rfind("transport_error(TRANSPORT_ERROR, Transport error on '127.0.0.1: "
                         "OpenSSLContext::SSL::read_cleartext: BIO_read failed", 0), 0u)
        << last;
    EXPECT_EQ(f.stats->get_error_count(Error::TRANSPORT_ERROR), 1u);
    EXPECT_EQ(f.client->native_handle(), -1);
}

TEST_F(TlsLink, ParentDroppingTheClientOnTheFirstOfThreePacketsGetsOne)
{
    test::SServer server({});
    TcpFixture f;
    tls_to(f, server.port(), test::read_data("pki/ca.crt"));
    f.start();
    ASSERT_TRUE(f.connected());
    ASSERT_TRUE(f.send("hi"));  // starts the handshake
    // s_server prints this line once the session is established. Waiting for it makes sure that
    // the packets typed below travel as application data in a finished session.
    ASSERT_TRUE(run_until(f.io, [&] {
        server.poll_output(0);
        return server.output().find("CIPHER is") != std::string::npos;
    }));
    // As on the plain link, the client is destroyed inside its own callback, but here the
    // cleartext still to be unpacked comes out of a TLS session that the link itself holds.
    f.parent.on_recv = [&](BufferAllocated&) { f.client.reset(); };
    server.type(framed("1") + framed("2") + framed("3"));  // one console read, one record
    ASSERT_TRUE(run_until(f.io, [&] { return !f.client; }));
    test::drain(f.io);
    EXPECT_EQ(f.parent.packets, std::vector<std::string>{"1"});
}

// The lines tshark printed after it reported the capture running (one per captured ClientHello).
std::vector<std::string> field_lines(const std::string& output)
{
    // An empty line is a result here, not noise: it stands for a ClientHello without a server
    // name. An unfinished last line is left out until its newline arrives, so "File: x\n\npeer"
    // gives one entry, the empty one, and "peer" is added only once its line is complete.
    std::vector<std::string> lines;
    const std::size_t file = output.find("File: ");
    // Without the marker the capture has not been reported as running, so nothing printed so far
    // is counted.
    if (file == std::string::npos)
        return lines;
    std::size_t at = output.find('\n', file);
    while (at != std::string::npos && at + 1 < output.size()) {
        const std::size_t end = output.find('\n', at + 1);
        if (end == std::string::npos)
            break;
        lines.push_back(output.substr(at + 1, end - at - 1));
        at = end;
    }
    return lines;
}

TEST_F(TlsLink, ClientHelloCarriesNoServerName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "capturing on the loopback interface needs root";
    test::SServer server({});
    const std::string port = std::to_string(server.port());
    // The server's port is not a usual TLS port, so "-d" tells tshark to decode it as TLS.
    // Handshake type 1 is the ClientHello, and "-l" flushes after each packet's output, without
    // which the polling below could wait on buffered lines.
    test::PeerProcess tshark({"tshark", "-i", "lo", "-l", "-f", "tcp port " + port, "-d", "tcp.port==" + port + ",tls",
                              "-Y", "tls.handshake.type==1", "-T", "fields", "-e",
                              "tls.handshake.extensions_server_name"},
                             "Capture started", std::chrono::seconds(90));
    // field_lines() counts only what follows this marker, so the client must not connect before it
    // has been printed.
    ASSERT_TRUE(tshark.wait_for("File: "));
    {
        TcpFixture f;
        tls_to(f, server.port(), "");
        f.start();
        ASSERT_TRUE(f.connected());
        ASSERT_TRUE(f.send("hello"));
        ASSERT_TRUE(run_until(f.io, [&] {
            tshark.poll_output(0);
            return field_lines(tshark.output()).size() == 1;
        }, std::chrono::seconds(30)));
    }
    // A control: openssl's own client does send a name to the same server through the same
    // capture. Its line proves that a name would have been seen, so the empty line before it
    // really means that the link sent none.
    test::PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "peer.test"},
                             "CONNECTED");
    ASSERT_TRUE(tshark.wait_for("peer.test"));
    tshark.poll_output(100);
    EXPECT_EQ(field_lines(tshark.output()), (std::vector<std::string>{"", "peer.test"}));
}

// Hands out one scripted session.
class ScriptedFactory : public SSLFactoryAPI {
public:
    // Both ssl() overloads return this same session, so a test that keeps its own pointer to it
    // can script results and inspect what the link wrote while the link is using it.
    explicit ScriptedFactory(test::ScriptedSSL::Ptr s) : session(std::move(s)) {}
    SSLAPI::Ptr ssl() override { return session; }
    OSSL_LIB_CTX* lib_ctx() override { return nullptr; }
    SSLAPI::Ptr ssl(const std::string*, const std::string*) override { return session; }
    const std::uint32_t& mode() const override { return client_mode; }

    test::ScriptedSSL::Ptr session;
    // mode() returns a reference, so the value needs storage that lives as long as the factory.
    std::uint32_t client_mode = 0;
};

TEST_F(TlsLink, PendingCleartextKeepsOrderThroughPartialTakesAndRetries)
{
    using Link = TCPTransport::TLSLink<test::FakeStreamSocket, test::RecordingLinkHandler, false>;
    using Read = test::ScriptedSSL::Read;
    test::FakeStreamSocket socket;
    test::RecordingLinkHandler handler;
    test::Stats::Ptr stats(new test::Stats());
    test::ScriptedSSL::Ptr ssl(new test::ScriptedSSL());
    Link::Ptr link(new Link(&handler, socket, 8, Frame::Ptr(new Frame()), stats,
                            SSLFactoryAPI::Ptr(new ScriptedFactory(ssl))));
    link->start();
    // Wraps the text in a buffer with 16 free bytes in front, which leaves room for the 2-byte
    // length prefix ahead of the payload.
    auto send = [&](const std::string& p) {
        BufferAllocated b(p.size() + 32);
        b.init_headroom(16);
        b.write(reinterpret_cast<const unsigned char*>(p.data()), p.size());
        return link->send(b);
    };

    // The session is not ready: the first packet waits, its hello record goes out, the next queues behind.
    ssl->write_results = {SSLAPI::SHOULD_RETRY, 3, SSLAPI::SHOULD_RETRY};
    // The three scripted results are used up in order: the first offer of "ABCDE" is told to
    // retry, the next takes 3 bytes, the one after that is told to retry again. "XY" uses none of
    // them, because it may not overtake the packet already waiting.
    ssl->queue_ciphertext("hello-record");
    ASSERT_TRUE(send("ABCDE"));
    ASSERT_TRUE(send("XY"));
    EXPECT_EQ(link->pending_cleartext_count(), 2u);
    EXPECT_EQ(socket.writes, std::vector<std::string>{"hello-record"});

    // A read ending on "retry" offers them again: 3 bytes taken, then "retry"; the rest stays in front.
    ssl->reads.push_back(Read{"", SSLAPI::SHOULD_RETRY, nullptr});
    socket.receive("server-hello");
    // The 3 bytes taken are the prefix 00 05 and "A". The packet still counts as pending, since 4
    // of its 7 framed bytes remain.
    EXPECT_EQ(ssl->cleartext_in, std::string("\x00\x05" "A", 3));
    EXPECT_EQ(link->pending_cleartext_count(), 2u);
    ssl->reads.push_back(Read{"", SSLAPI::SHOULD_RETRY, nullptr});
    socket.receive("finished");
    // The remaining "BCDE" comes first and then "XY" with its own prefix: 7 + 4 = 11 bytes, with
    // nothing repeated or lost at the place where the first write broke off.
    EXPECT_EQ(ssl->cleartext_in, std::string("\x00\x05" "ABCDE" "\x00\x02" "XY", 11));
    EXPECT_EQ(link->pending_cleartext_count(), 0u);
    // Emptying the queue in this read is not reported yet; the report comes with the next read
    // that finds nothing pending.
    EXPECT_TRUE(handler.calls.empty());

    // Nothing pending: a read ending on "retry" tells the handler the queue is drained.
    ssl->reads.push_back(Read{"", SSLAPI::SHOULD_RETRY, nullptr});
    socket.receive("ticket");
    EXPECT_EQ(handler.calls, std::vector<std::string>{"link_send_queue_drained"});

    // Cleartext is unframed as on a plain link.
    ssl->reads.push_back(Read{framed("pkt") + framed("two"), 0, nullptr});
    ssl->reads.push_back(Read{"", SSLAPI::SHOULD_RETRY, nullptr});
    // One record from the socket leads to two scripted reads: the first returns both framed
    // packets together, the second ends the loop with "retry".
    socket.receive("data-record");
    EXPECT_EQ(handler.packets, (std::vector<std::string>{"pkt", "two"}));

    // A write that takes nothing without asking to retry fails the send, not the link.
    ssl->write_results = {0};
    // The exception goes to the caller of send(), who has to handle it; the link stays usable, as
    // the reads that follow show.
    EXPECT_THROW(send("Q"), TCPTransport::unknown_status_from_tls_link);
    EXPECT_FALSE(link->halted());

    // A session reporting the peer's close ends the link with that text.
    ssl->reads.push_back(Read{"", SSLAPI::PEER_CLOSED, nullptr});
    socket.receive("alert");
    EXPECT_EQ(handler.calls.back(), "link_error(SSL Close Notify received)");
    EXPECT_EQ(stats->get_error_count(Error::CLIENT_HALT), 1u);
    EXPECT_TRUE(link->halted());
    socket.abandon();
}

// Drives a TLS link on a hand-completed socket against a core server session, moving the server's
// records to the link cut at random points.
TEST_F(TlsLink, RecordsCutAtRandomPointsLeaveTheCleartextUnchanged)
{
    using Link = TCPTransport::TLSLink<test::FakeStreamSocket, test::RecordingLinkHandler, false>;
    test::FakeStreamSocket socket;
    test::RecordingLinkHandler handler;
    test::Stats::Ptr stats(new test::Stats());
    Frame::Ptr frame(new Frame());
    OpenSSLContext::Config::Ptr client_config(new OpenSSLContext::Config());
    client_config->set_frame(frame);
    client_config->set_local_cert_enabled(false);
    client_config->load_ca(test::read_data("pki/ca.crt"), true);
    client_config->set_flags(SSLConst::LOG_VERIFY_STATUS | SSLConst::ENABLE_CLIENT_SNI);
    const SSLFactoryAPI::Ptr client_factory = client_config->new_factory();
    Link::Ptr link(new Link(&handler, socket, 8, frame, stats, client_factory));
    link->start();
    // The client is set up without a certificate of its own, so the server must not demand one.
    const OpenSSLContext::Ptr server_context = test::tls_context(test::tls_server_config("server", SSLConst::NO_VERIFY_PEER));
    const SSLAPI::Ptr server = server_context->ssl();
    server->start_handshake();

    // The fixed seed gives the same packets and the same cuts on each run, so a failure can be
    // repeated.
    std::mt19937 rng(108);
    auto random_packet = [&] {
        // Lengths run from 1 to 1500. Zero is left out on purpose, because a zero length prefix is
        // an error that ends the transport.
        std::string p(1 + rng() % 1500, '\0');
        for (char& c : p)
            c = static_cast<char>(rng());
        return p;
    };
    std::vector<std::string> up, down;
    std::string up_stream, server_got, in_flight;
    for (int i = 0; i < 40; ++i) {
        up.push_back(random_packet());
        up_stream += framed(up.back());
        BufferAllocated b(up.back().size() + 16);
        b.init_headroom(8);
        b.write(reinterpret_cast<const unsigned char*>(up.back().data()), up.back().size());
        // All 40 packets are sent before any server record has reached the link, so they have to
        // wait for the handshake. The link adds the prefixes itself, whereas up_stream is framed
        // by hand to hold the bytes that the server should see.
        ASSERT_TRUE(link->send(b));
    }
    std::string pending_down;
    for (int i = 0; i < 40; ++i) {
        down.push_back(random_packet());
        pending_down += framed(down.back());
    }
    // The loop ends when both directions have delivered everything. The limit on rounds turns a
    // stalled exchange into a failed comparison below instead of an endless loop.
    for (int round = 0; round < 10000 && (server_got.size() < up_stream.size() || handler.packets.size() < down.size());
         ++round) {
        // Link -> server: each socket write, sometimes only in part.
        while (socket.send_pending()) {
            const std::string& w = socket.writes.back();
            // About one write in three is accepted only in part: of 100 bytes, between 1 and 99.
            // The server is given exactly those n bytes, so the link has to send the rest itself
            // or the server's record stream breaks.
            const std::size_t n = w.size() > 1 && rng() % 3 == 0 ? 1 + rng() % (w.size() - 1) : w.size();
            server->write_ciphertext_unbuffered(reinterpret_cast<const unsigned char*>(w.data()), n);
            // This comes last because completing a write may start the next one and add to
            // socket.writes, after which w could refer to freed memory.
            socket.complete_send(n);
        }
        unsigned char clear[4096];
        long n;
        while ((n = server->read_cleartext(clear, sizeof clear)) > 0)
            server_got.append(reinterpret_cast<const char*>(clear), static_cast<std::size_t>(n));
        if (!pending_down.empty()) {
            // Offers at most 3000 bytes regardless of packet borders, so one record can hold
            // several packets or end inside one. While the handshake is unfinished nothing is
            // taken, and the bytes stay for a later round.
            const long took = server->write_cleartext(reinterpret_cast<const unsigned char*>(pending_down.data()),
                                                      std::min<std::size_t>(pending_down.size(), 3000));
            if (took > 0)
                pending_down.erase(0, static_cast<std::size_t>(took));
        }
        while (server->read_ciphertext_ready()) {
            const BufferPtr r = server->read_ciphertext();
            in_flight.append(reinterpret_cast<const char*>(r->c_data()), r->size());
        }
        // Server -> link: cut anywhere.
        if (!in_flight.empty() && socket.receive_pending()) {
            // The cut is the smallest of what is in flight, a draw from 1 to 700 and the room in
            // the link's buffer: 5000 bytes waiting, a draw of 412 and a buffer of 2048 give 412.
            // It can therefore fall inside a record's header as well as its body.
            const std::size_t cut = std::min<std::size_t>({in_flight.size(), 1 + rng() % 700, socket.receive_buffer().size()});
            socket.receive(std::string_view(in_flight).substr(0, cut));
            in_flight.erase(0, cut);
        }
        // An error from the link ends the test in the round where it happens, with the calls
        // printed, instead of after all the remaining rounds.
        ASSERT_TRUE(handler.calls.empty() || handler.calls.back() == "link_send_queue_drained")
            << testing::PrintToString(handler.calls);
    }
    // Upwards the whole framed stream is compared, since the server session knows nothing of
    // packets; downwards the link has removed the prefixes, so the packets are compared one by
    // one.
    EXPECT_EQ(server_got, up_stream);
    EXPECT_EQ(handler.packets, down);
    link->stop();
    socket.abandon();
}

}  // namespace
}  // namespace corvane
