// The HTTP proxy transport against a proxy written in the test: the CONNECT bytes, every way a reply can
// end the attempt, the hand-over to framed packets, and the authentication exchanges.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/corvane/config/client_options.hpp"
#include "core/corvane/foundation/base64.hpp"
#include "tests/core/transport/http_proxy_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using test::framed;
using test::HttpProxyFixture;
using test::run_until;
using test::ScriptedProxy;

class HTTPProxyTransportTest : public ::testing::Test {
protected:
    void SetUp() override { base64_init_static(); }

    // Starts the client and answers its first request with `reply` (the connection stays open unless
    // `close` is set); returns the request.
    std::string first_exchange(const std::string& reply, bool close = false)
    {
        f.start();
        std::string request;
        ScriptedProxy::Conn& c = proxy.request(0, request);
        c.write(reply);
        if (close)
            c.close();
        return request;
    }

    std::string prefix() const { return "on 127.0.0.1:" + std::to_string(proxy.port()) + ": "; }

    asio::io_context& io() { return f.io; }
    HttpProxyFixture f;
    ScriptedProxy proxy{f.io};

public:
    HTTPProxyTransportTest() { f.proxy_at(proxy.port()); }
};

TEST_F(HTTPProxyTransportTest, ConnectRequestBytes)
{
    using Header = HTTPProxyTransport::Options::CustomHeader;
    const auto header = [](const char* name, const char* value) {
        Header::Ptr h(new Header());
        h->name = name;
        h->value = value;
        return h;
    };
    struct Case {
        const char* name;
        std::string version, agent;
        std::vector<Header::Ptr> headers;
        std::string expected;
    };
    const std::string line = "CONNECT vpn.example.net:1194 HTTP/";
    const Case cases[] = {
        {"default", "", "", {}, line + "1.0\r\nHost: vpn.example.net\r\n\r\n"},
        {"version and agent", "1.1", "Agent/2", {},
         line + "1.1\r\nUser-Agent: Agent/2\r\nHost: vpn.example.net\r\n\r\n"},
        {"custom headers in order", "", "", {header("X-A", "1"), header("X-Whole: line", "")},
         line + "1.0\r\nX-A: 1\r\nX-Whole: line\r\nHost: vpn.example.net\r\n\r\n"},
        {"host header with value", "", "", {header("hOsT", "elsewhere")}, line + "1.0\r\nhOsT: elsewhere\r\n\r\n"},
        {"whole host line", "", "", {header("HOST: elsewhere", "")}, line + "1.0\r\nHOST: elsewhere\r\n\r\n"},
        {"host prefix is not a host header", "", "", {header("Hostname", "x")},
         line + "1.0\r\nHostname: x\r\nHost: vpn.example.net\r\n\r\n"},
        {"whole line without colon", "", "", {header("Host", "")}, line + "1.0\r\nHost\r\nHost: vpn.example.net\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpProxyFixture g;
        ScriptedProxy p(g.io);
        g.proxy_at(p.port());
        g.options->http_version = c.version;
        g.options->user_agent = c.agent;
        g.options->custom_headers = c.headers;
        g.start();
        std::string request;
        p.request(0, request);
        EXPECT_EQ(request, c.expected);
    }
}

TEST_F(HTTPProxyTransportTest, RepliesThatEndTheAttempt)
{
    struct Case {
        std::string reply;
        bool close;
        std::string error;
    };
    const Case cases[] = {
        {"HTTP/1.0 403 Forbidden\r\n\r\n", false, "proxy_error(PROXY_ERROR, HTTP proxy returned Forbidden status code)"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", false,
         "proxy_error(SUCCESS, HTTP proxy server could not connect to Corvane server)"},
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false,
         "proxy_error(SUCCESS, HTTP proxy server could not connect to Corvane server)"},
        {"HTTP/1.1 503 x\r\n\r\n", true, "proxy_error(SUCCESS, HTTP proxy server could not connect to Corvane server)"},
        {"HTTP/1.1 500 Internal\r\n\r\n", false, "proxy_error(PROXY_ERROR, HTTP proxy status code: 500)"},
        {"HTTP/1.1 200 Conn", true, "proxy_error(PROXY_ERROR, HTTP proxy unexpected EOF: reply incomplete)"},
        {"HTTP/1.1 200\r\n\r\n", false, "proxy_error(PROXY_ERROR, HTTP proxy header parse error)"},
        {"HTTP/1.1 407 x\r\nX: " + std::string(65536, 'v'), false,
         "proxy_error(PROXY_ERROR, HTTP proxy response too large (> 65536 bytes))"},
        {"HTTP/1.1 407 x\r\n" + [] {
             std::string s;
             for (int i = 0; i < 1024; ++i)
                 s += "A: b\r\n";
             return s;
         }(),
         false, "proxy_error(PROXY_ERROR, HTTP proxy response too large (> 1024 lines))"},
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n", false,
         "proxy_error(PROXY_NEED_CREDS, HTTP proxy requires credentials)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 40));
        HttpProxyFixture g;
        ScriptedProxy p(g.io);
        g.proxy_at(p.port());
        g.start();
        std::string request;
        ScriptedProxy::Conn& conn = p.request(0, request);
        conn.write(c.reply);
        if (c.close)
            conn.close();
        const std::string pre = "on 127.0.0.1:" + std::to_string(p.port()) + ": ";
        std::string expected = c.error;
        expected.insert(expected.find(", ") + 2, pre);
        EXPECT_EQ(g.final_error(), expected);
        EXPECT_EQ(std::count_if(g.parent.calls.begin(), g.parent.calls.end(),
                                [](const std::string& s) { return s.find("_error(") != std::string::npos; }),
                  1);
    }
}

TEST_F(HTTPProxyTransportTest, EstablishedTunnelCarriesFramedPackets)
{
    // The 200 reply arrives one byte per read; its last read carries two framed packets as well.
    f.start();
    std::string request;
    ScriptedProxy::Conn& c = proxy.request(0, request);
    const std::string reply = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
    for (std::size_t i = 0; i + 1 < reply.size(); ++i) {
        c.write(reply.substr(i, 1));
        test::drain(io());
    }
    c.write(reply.substr(reply.size() - 1) + framed("first") + framed("second"));
    ASSERT_TRUE(run_until(io(), [&] { return f.parent.packets.size() == 2; }));
    const std::vector<std::string> expected_calls = {"transport_waiting_for_proxy", "transport_waiting",
                                                     "transport_connecting", "transport_recv(5)",
                                                     "transport_recv(6)"};
    EXPECT_EQ(f.parent.calls, expected_calls);
    EXPECT_EQ(f.parent.packets, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(f.stats->get_stat(SessionStats::BYTES_IN), 15u);

    // Later packets and the client's own are framed both ways.
    c.write(framed("third"));
    ASSERT_TRUE(run_until(io(), [&] { return f.parent.packets.size() == 3; }));
    ASSERT_TRUE(f.send("up"));
    ASSERT_TRUE(run_until(io(), [&] { return c.received == framed("up"); }));

    std::string host, port, proto, addr;
    f.client->remote_endpoint_info(host, port, proto, addr);
    EXPECT_EQ(host + " " + port + " " + proto + " " + addr, "vpn.example.net 1194 TCPv4-via-HTTP 127.0.0.1");
    EXPECT_EQ(f.client->protocol().type(), std::uint32_t{Protocol::TCPv4});

    // The proxy closing the tunnel is a link failure.
    c.close();
    EXPECT_EQ(f.final_error(), "transport_error(TRANSPORT_ERROR, Transport error on 'vpn.example.net' via HTTP proxy "
                               "127.0.0.1:" + std::to_string(proxy.port()) + " : NETWORK_EOF_ERROR)");
}

TEST_F(HTTPProxyTransportTest, UnframedParentGetsTheRawBytes)
{
    f.parent.carries_tunnel = false;
    first_exchange("HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_TRUE(f.until_call("transport_recv(0)"));  // the empty rest of the reply's read is passed too
    ScriptedProxy::Conn& c = *proxy.conns[0];
    c.write("raw bytes");
    ASSERT_TRUE(run_until(io(), [&] { return f.parent.packets.size() == 2; }));
    EXPECT_EQ(f.parent.packets[1], "raw bytes");
    ASSERT_TRUE(f.send("raw up"));
    ASSERT_TRUE(run_until(io(), [&] { return c.received == "raw up"; }));
}

TEST_F(HTTPProxyTransportTest, MissingOptionsAndBadTarget)
{
    {
        HttpProxyFixture g;
        g.config->http_proxy_options.reset();
        g.start();
        EXPECT_EQ(g.parent.calls, (std::vector<std::string>{"proxy_error(PROXY_ERROR, http_proxy_options not defined)"}));
    }
    for (const char* host : {"vpn.example.net\r\nX: y", "vpn example", ""}) {
        SCOPED_TRACE(host);
        HttpProxyFixture g(host);
        g.proxy_at(proxy.port());
        g.start();
        EXPECT_EQ(g.parent.calls, (std::vector<std::string>{"proxy_error(PROXY_ERROR, " + prefix() +
                                                            "bad CONNECT target)"}));
    }
    test::drain(io());
    EXPECT_TRUE(proxy.conns.back()->received.empty());
    EXPECT_EQ(proxy.conns.size(), 1u);  // nobody connected
}

// A 407 offering `offers` (Proxy-Authenticate values), answered on a second connection: the scheme of
// its Proxy-Authorization line, or the final error.
std::string answered_with(HTTPProxyTransport::AuthMethod method, bool cleartext,
                          const std::vector<std::string>& offers)
{
    HttpProxyFixture g;
    ScriptedProxy p(g.io);
    g.proxy_at(p.port());
    g.credentials("DOM\\alice", "secret", method, cleartext);
    g.start();
    std::string request;
    std::string reply = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    for (const std::string& o : offers)
        reply += "Proxy-Authenticate: " + o + "\r\n";
    p.request(0, request).write(reply + "\r\n");  // kept open: answered at once
    bool second = false;
    run_until(g.io, [&] {
        second = p.conns.size() > 1 && p.conns[1]->received.find("\r\n\r\n") != std::string::npos;
        return second || (!g.parent.calls.empty() && g.parent.calls.back().find("_error(") != std::string::npos);
    });
    if (!second)
        return g.parent.calls.back();
    const std::string& r = p.conns[1]->received;
    const std::size_t at = r.find("Proxy-Authorization: ");
    return at == std::string::npos ? "none" : r.substr(at + 21, r.find(' ', at + 21) - at - 21);
}

TEST_F(HTTPProxyTransportTest, ChoosesTheSchemeByMethodAndOffer)
{
    using namespace HTTPProxyTransport;
    const std::string basic = "Basic realm=\"r\"", digest = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"",
                      ntlm = "NTLM";
    const std::string pre = "on 127.0.0.1:";
    struct Case {
        AuthMethod method;
        bool cleartext;
        std::vector<std::string> offers;
        std::string result;
    };
    const Case cases[] = {
        {ANY, true, {basic, digest, ntlm}, "NTLM"},
        {ANY, true, {basic, digest}, "Digest"},
        {ANY, true, {basic}, "Basic"},
        {BASIC, true, {digest, basic}, "Basic"},
        {DIGEST, false, {basic, digest, ntlm}, "Digest"},
        {ANY, false, {basic}, "HTTP proxy basic authentication not allowed by user preference"},
        {NTLM, false, {basic, digest}, "HTTP proxy-authenticate method not allowed / supported"},
        {ANY, true, {"Negotiate"}, "HTTP proxy-authenticate method not allowed / supported"},
        {NONE, true, {basic}, "HTTP proxy authentication is disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const std::string got = answered_with(c.method, c.cleartext, c.offers);
        if (c.result.find(' ') == std::string::npos)
            EXPECT_EQ(got, c.result);
        else
            EXPECT_EQ(got.substr(got.find(": ") + 2), c.result + ")") << got;
    }
}

TEST_F(HTTPProxyTransportTest, BasicCredentialsOnASecondConnectionAndASecondRefusal)
{
    f.credentials("Aladdin", "open sesame", HTTPProxyTransport::ANY, true);
    test::LogCapture log;
    first_exchange("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n");
    std::string request;
    ScriptedProxy::Conn& second = proxy.request(1, request);
    EXPECT_NE(request.find("Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"), std::string::npos);
    EXPECT_NE(request.find("Host: vpn.example.net\r\n"), std::string::npos);
    second.write("HTTP/1.1 407 Again\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n");
    EXPECT_EQ(f.final_error(), "proxy_error(PROXY_NEED_CREDS, " + prefix() + "HTTP proxy credentials were not accepted)");
    EXPECT_EQ(proxy.conns.size(), 3u);  // no third attempt (the last entry is the pending accept)

    const std::string logged = log.text();
    EXPECT_NE(logged.find("Proxy-Authorization: Basic [redacted]"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("QWxhZGRpbjpvcGVuIHNlc2FtZQ"), std::string::npos);
    EXPECT_EQ(logged.find("open sesame"), std::string::npos);
}

TEST_F(HTTPProxyTransportTest, DigestCredentials)
{
    f.credentials("Mufasa", "Circle Of Life", HTTPProxyTransport::DIGEST, false);
    first_exchange("HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"testrealm@host.com\", "
                   "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=\"auth\"\r\n\r\n", true);
    std::string request;
    ScriptedProxy::Conn& second = proxy.request(1, request);
    EXPECT_NE(request.find("Proxy-Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                           "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"vpn.example.net:1194\", qop=auth, "
                           "nc=00000001, cnonce=\""),
              std::string::npos)
        << request;
    EXPECT_EQ(request.find("opaque"), std::string::npos);
    second.write("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(f.until_call("transport_connecting"));
}

// A request larger than the frame's CONNECT buffer still goes out whole: custom headers at the sizes
// the options allow, then a Digest retry whose nonce alone is 2.6 KB. The frame is the one a client
// builds.
TEST_F(HTTPProxyTransportTest, LongRequestsGoOutWhole)
{
    f.config->frame = ClientOptions::frame_init(true, 1500, 1170, false);
    std::string headers;
    for (const char c : {'a', 'b', 'c'}) {
        HTTPProxyTransport::Options::CustomHeader::Ptr h(new HTTPProxyTransport::Options::CustomHeader());
        h->name = "X-" + std::string(510, c);
        h->value = std::string(512, c);
        headers += h->name + ": " + h->value + "\r\n";
        f.options->custom_headers.push_back(h);
    }
    f.credentials("Mufasa", "Circle Of Life", HTTPProxyTransport::DIGEST, false);
    const std::string nonce(2600, 'n');
    const std::string first = first_exchange(
        "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"" + nonce + "\", qop=\"auth\"\r\n\r\n",
        true);
    EXPECT_EQ(first, "CONNECT vpn.example.net:1194 HTTP/1.0\r\n" + headers + "Host: vpn.example.net\r\n\r\n");

    std::string second;
    ScriptedProxy::Conn& c = proxy.request(1, second);
    EXPECT_NE(second.find("Proxy-Authorization: Digest username=\"Mufasa\", realm=\"r\", nonce=\"" + nonce + "\""),
              std::string::npos)
        << second.substr(0, 200);
    c.write("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(f.until_call("transport_connecting"));
}

// The NTLM exchange up to the type-3 request: connection 1 refuses, connection 2 carries the negotiate
// message and gets `challenge_reply` in `reads` pieces.
class NtlmExchange : public HTTPProxyTransportTest {
protected:
    std::string challenge_b64()
    {
        std::string m("NTLMSSP\0\x02\0\0\0", 12);
        m += std::string(8, '\0') + std::string("\x02\x02\0\0", 4) + std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
        m += std::string(16, '\0');
        return base64->encode(m);
    }
    ScriptedProxy::Conn& negotiate()
    {
        f.credentials("DOM\\alice", "secret", HTTPProxyTransport::NTLM, false);
        first_exchange("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n");
        std::string request;
        ScriptedProxy::Conn& c = proxy.request(1, request);
        EXPECT_NE(request.find("Proxy-Connection: Keep-Alive\r\nProxy-Authorization: NTLM TlRMTVNTUAABAAAAAgIAAA==\r\n"),
                  std::string::npos)
            << request;
        return c;
    }
    // Runs until the type-3 request arrives on connection 2 (true) or the attempt ends.
    bool type3_sent(ScriptedProxy::Conn& c)
    {
        run_until(io(), [&] {
            return c.received.find("\r\n\r\n") != std::string::npos ||
                   (!f.parent.calls.empty() && f.parent.calls.back().find("_error(") != std::string::npos);
        });
        return c.received.find("Proxy-Authorization: NTLM TlRMTVNTUAADAAAA") != std::string::npos;
    }
};

TEST_F(NtlmExchange, ChallengeWithEmptyBodyIsAnsweredAtOnce)
{
    ScriptedProxy::Conn& c = negotiate();
    c.write("HTTP/1.1 407 Auth\r\nContent-Length: 0\r\nProxy-Authenticate: NTLM " + challenge_b64() + "\r\n\r\n");
    ASSERT_TRUE(type3_sent(c));
    c.received.clear();
    c.write("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(f.until_call("transport_connecting"));
    EXPECT_EQ(proxy.conns.size(), 3u);
}

TEST_F(NtlmExchange, BodyIsSkippedOverThreeReads)
{
    ScriptedProxy::Conn& c = negotiate();
    c.write("HTTP/1.1 407 Auth\r\nContent-Length: 300\r\nProxy-Authenticate: NTLM " + challenge_b64() + "\r\n\r\n" +
            std::string(100, 'b'));
    test::drain(io());
    c.write(std::string(100, 'b'));
    test::drain(io());
    EXPECT_EQ(c.received, "");  // not answered before the whole body
    c.write(std::string(100, 'b'));
    ASSERT_TRUE(type3_sent(c));
}

TEST_F(NtlmExchange, ChallengeReplyFailures)
{
    struct Case {
        std::string reply;
        std::string error;
    };
    const Case cases[] = {
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM x\r\n\r\n",
         "number_parse_exception: content-length"},
        {"HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n", "NTLM phase-2 status is not ProxyAuthenticationRequired"},
        {"HTTP/1.1 407 Auth\r\nContent-Length: 0\r\nProxy-Authenticate: NTLM\r\n\r\n", "NTLM phase-2 response missing"},
        {"HTTP/1.1 407 Auth\r\nContent-Length: 0\r\nProxy-Authenticate: NTLM short\r\n\r\n",
         "NTLM Auth: phase2 base64 response from server too short (5)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        HttpProxyFixture g;
        ScriptedProxy p(g.io);
        g.proxy_at(p.port());
        g.credentials("alice", "secret", HTTPProxyTransport::NTLM, false);
        g.start();
        std::string request;
        p.request(0, request).write("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n");
        p.request(1, request).write(k.reply);
        EXPECT_EQ(g.final_error(),
                  "proxy_error(PROXY_ERROR, on 127.0.0.1:" + std::to_string(p.port()) + ": " + k.error + ")");
    }
}

TEST_F(NtlmExchange, RejectedTypeThreeNeedsCredentials)
{
    ScriptedProxy::Conn& c = negotiate();
    c.write("HTTP/1.1 407 Auth\r\nContent-Length: 0\r\nProxy-Authenticate: NTLM " + challenge_b64() + "\r\n\r\n");
    ASSERT_TRUE(type3_sent(c));
    c.write("HTTP/1.1 407 Denied\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(f.final_error(), "proxy_error(PROXY_NEED_CREDS, " + prefix() + "HTTP proxy credentials were not accepted)");
}

TEST_F(HTTPProxyTransportTest, ResolvesTheProxyOffTheLoop)
{
    f.options->set_proxy_server("127.0.0.1", std::to_string(proxy.port()));  // not resolved yet
    f.start();
    std::string request;
    proxy.request(0, request);
    EXPECT_EQ(f.parent.calls.front(), "transport_resolving");
    EXPECT_EQ(request.substr(0, 39), "CONNECT vpn.example.net:1194 HTTP/1.0\r\n");
}

}  // namespace
}  // namespace corvane
