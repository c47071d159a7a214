// The HTTP proxy transport through real proxies on loopback: squid with each of its Basic, Digest and
// NTLM helpers alone and all three at once, and tinyproxy with Basic. Each carries framed packets
// through the tunnel to an echo server written in the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/corvane/foundation/base64.hpp"
#include "tests/core/transport/http_proxy_fixture.hpp"
#include "tests/core/transport/tcp_transport_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/proxy_peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::PeerProcess;

// Basic and Digest send the user name as it stands; NTLM splits off the domain.
constexpr const char* user = "alice";
constexpr const char* ntlm_user = "DOM\\alice";
constexpr const char* password = "s3cret-pw";

// The one user's squid.
class Squid : public test::Squid {
public:
    explicit Squid(const std::string& auth) : test::Squid(auth, user, password) {}
};

using test::squid_basic_auth;
using test::squid_digest_auth;
using test::squid_ntlm_auth;

class HTTPProxyPeers : public ::testing::Test {
protected:
    void SetUp() override { base64_init_static(); }

    // Connects through the proxy on `proxy_port` to an echo server and echoes two packets; returns
    // "tunnel", or the final error when the tunnel does not stand.
    std::string echo_through(int proxy_port, const std::string& name, HTTPProxyTransport::AuthMethod method,
                             bool cleartext, const std::string& version = "", const std::string& pass = password)
    {
        test::HttpProxyFixture f;
        f.proxy_at(proxy_port);
        test::TcpPeer echo(f.io);
        echo.echo = true;
        f.config->server_list = test::one_server("127.0.0.1", echo.port(), Protocol(Protocol::TCP));
        f.credentials(name, pass, method, cleartext);
        f.options->http_version = version;
        f.start();
        if (!f.until_call("transport_connecting"))
            return f.final_error();
        EXPECT_TRUE(f.send("ping-1"));
        EXPECT_TRUE(f.send("ping-22"));
        EXPECT_TRUE(test::run_until(f.io, [&] { return f.parent.packets.size() >= 2; }));
        EXPECT_EQ(f.parent.packets, (std::vector<std::string>{"ping-1", "ping-22"}));
        return "tunnel";
    }
};

TEST_F(HTTPProxyPeers, SquidWithEachSchemeAlone)
{
    test::LogCapture log;
    struct Case {
        const char* name;
        std::string auth;
        const char* user;
        HTTPProxyTransport::AuthMethod method;
        bool cleartext;
    };
    const Case cases[] = {
        {"basic", squid_basic_auth, user, HTTPProxyTransport::BASIC, true},
        {"digest", squid_digest_auth, user, HTTPProxyTransport::DIGEST, false},
        {"ntlm", squid_ntlm_auth, ntlm_user, HTTPProxyTransport::NTLM, false},
        {"any over all three, HTTP/1.1", squid_basic_auth + squid_digest_auth + squid_ntlm_auth, ntlm_user,
         HTTPProxyTransport::ANY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Squid squid(c.auth);
        EXPECT_EQ(echo_through(squid.port, c.user, c.method, c.cleartext,
                               c.method == HTTPProxyTransport::ANY ? "1.1" : ""),
                  "tunnel");
    }
    const std::string logged = log.text();
    EXPECT_EQ(logged.find(password), std::string::npos);
    EXPECT_EQ(logged.find(base64->encode(std::string(user) + ":" + password)), std::string::npos);
    EXPECT_NE(logged.find("Proxy-Authorization: Basic [redacted]"), std::string::npos);
    EXPECT_EQ(logged.find("TlRMTVNTUAADAAAA"), std::string::npos);  // no type-3 message
    EXPECT_NE(logged.find("Proxy-Authorization: Digest [redacted]"), std::string::npos);
}

TEST_F(HTTPProxyPeers, SquidWithAllSchemesAndVersionOneZero)
{
    Squid squid(squid_basic_auth + squid_digest_auth + squid_ntlm_auth);
    EXPECT_EQ(echo_through(squid.port, ntlm_user, HTTPProxyTransport::ANY, false), "tunnel");
}

TEST_F(HTTPProxyPeers, SquidRefusesAWrongPassword)
{
    Squid squid(squid_basic_auth + squid_digest_auth);
    const std::string prefix = "on 127.0.0.1:" + std::to_string(squid.port) + ": ";
    for (auto method : {HTTPProxyTransport::BASIC, HTTPProxyTransport::DIGEST}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(echo_through(squid.port, user, method, true, "1.1", "wrong"),
                  "proxy_error(PROXY_NEED_CREDS, " + prefix + "HTTP proxy credentials were not accepted)");
    }
}

TEST_F(HTTPProxyPeers, TsharkDecodesOurNtlmAuthenticateMessage)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "capturing on the loopback interface needs root";
    Squid squid(squid_ntlm_auth);
    const std::string port = std::to_string(squid.port);
    // tshark decodes the proxy's port as HTTP while it captures and prints, one line per packet shown,
    // the connection openings (to see that the capture stands before the exchange) and the fields of
    // every NTLM AUTHENTICATE message.
    PeerProcess tshark({"tshark", "-l", "-i", "lo", "-f", "tcp port " + port, "-d", "tcp.port==" + port + ",http",
                        "-Y", "tcp.flags.syn == 1 && tcp.flags.ack == 0 || ntlmssp.messagetype == 3", "-T", "fields",
                        "-e", "ntlmssp.auth.username", "-e", "ntlmssp.auth.domain", "-e",
                        "ntlmssp.ntlmv2_response.ntproofstr", "-e", "tcp.dstport"},
                       "Capture started");
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        ::close(test::connect_loopback(squid.port));
        seen = tshark.wait_for("\t\t\t" + port + "\n", std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(seen) << tshark.output();
    EXPECT_EQ(echo_through(squid.port, ntlm_user, HTTPProxyTransport::NTLM, false), "tunnel");
    ASSERT_TRUE(tshark.wait_for("alice\t")) << tshark.output();
    const std::string& out = tshark.output();
    const std::size_t start = out.find("alice\t");
    const std::string line = out.substr(start, out.find('\n', start) - start);
    const std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1), tab3 = line.find('\t', tab2 + 1);
    ASSERT_NE(tab3, std::string::npos) << line;
    EXPECT_EQ(line.substr(tab1 + 1, tab2 - tab1 - 1), "DOM");
    const std::string proof = line.substr(tab2 + 1, tab3 - tab2 - 1);
    EXPECT_EQ(proof.size(), 32u) << proof;
    EXPECT_EQ(proof.find_first_not_of("0123456789abcdef"), std::string::npos) << proof;
}

TEST_F(HTTPProxyPeers, TinyproxyWithBasic)
{
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    int port = 0;
    const auto proxy = test::start_proxy_on_free_port(port, [&](int p) {
        const std::string conf = dir.write("tinyproxy.conf",
            std::string(geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "") +
            "Port " + std::to_string(p) + "\n"
            "Listen 127.0.0.1\n"
            "PidFile \"" + (dir.path() / "tinyproxy.pid").string() + "\"\n"
            "LogLevel Info\n"
            "BasicAuth alice " + password + "\n").string();
        return std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                             "Accepting connections");
    });
    test::HttpProxyFixture f;
    f.proxy_at(port);
    test::TcpPeer echo(f.io);
    echo.echo = true;
    f.config->server_list = test::one_server("127.0.0.1", echo.port(), Protocol(Protocol::TCP));
    f.credentials("alice", password, HTTPProxyTransport::ANY, true);
    f.start();
    ASSERT_TRUE(f.until_call("transport_connecting")) << f.final_error();
    EXPECT_TRUE(f.send("tiny"));
    EXPECT_TRUE(test::run_until(f.io, [&] { return !f.parent.packets.empty(); }));
    EXPECT_EQ(f.parent.packets, (std::vector<std::string>{"tiny"}));
}

}  // namespace
}  // namespace corvane
