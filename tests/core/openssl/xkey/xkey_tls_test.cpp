// Client authentication with an external key against a real TLS server (openssl s_server).

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <string>

#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/xkey/xkey_external_pki.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/s_server.hpp"
#include "tests/support/xkey_test_util.hpp"

namespace corvane {
namespace {

using namespace test;

// Connects, completes the handshake and fetches the server's status page, which describes the client
// certificate only when client authentication succeeded. Returns the page (empty on failure).
std::string fetch_status_page(SSL_CTX* ctx, int port)
{
    // The descriptor belongs to this function from here until the close at its end.
    const int fd = connect_loopback(port);
    // Each blocking receive or send gives up after 10 seconds, so a stalled server leaves the page
    // short or empty instead of hanging the test.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string page;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
            page.append(buf, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
    // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
    // has to be closed here.
    close(fd);
    return page;
}

TEST(XKeyTls, ClientAuthenticatesWithAnExternalKey)
{
    InitProcess::Init init;  // as in a running client: the signing path encodes with its Base64 codecs
    // The server may close its side first; a write to the closed socket then returns an error
    // instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char* key;
        const char* cert;
        const char* subject;
        const char* server_flag;
        int version;
    };
    const Case cases[] = {
        {"pki/client.key", "pki/client.crt", "CN=client1", "-tls1_2", TLS1_2_VERSION},
        {"pki/client.key", "pki/client.crt", "CN=client1", "-tls1_3", TLS1_3_VERSION},
        {"pki/client-ec.key", "pki/client-ec.crt", "CN=client-ec", "-tls1_2", TLS1_2_VERSION},
        {"pki/client-ec.key", "pki/client-ec.crt", "CN=client-ec", "-tls1_3", TLS1_3_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.server_flag);
        // -Verify makes the server refuse a client without a certificate. -naccept 1 ends it after
        // one connection, so each case starts its own.
        SServer server({"-CAfile", data_path("pki/ca.crt"), "-Verify", "1", "-www", "-naccept", "1", c.server_flag});

        PKeyPtr key = load_key(c.key);
        KeySigner signer(key.get());
        X509Ptr cert = load_cert(c.cert);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        // Equal minimum and maximum pin the client to the version the server flag selects.
        SSL_CTX_set_min_proto_version(ctx, c.version);
        SSL_CTX_set_max_proto_version(ctx, c.version);
        ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, data_path("pki/ca.crt").c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert.get()), 1);
        auto impl = XKeyExternalPKIImpl::create(ctx, cert.get(), &signer, "client");

        const std::string page = fetch_status_page(ctx, server.port());
        SSL_CTX_free(ctx);
        // In TLS 1.3 SSL_connect can succeed before the server has judged the client certificate,
        // so the page text is the proof, not the handshake result.
        EXPECT_NE(page.find("Client certificate"), std::string::npos) << page.substr(0, 200);
        EXPECT_NE(page.find(c.subject), std::string::npos);
        // The private key goes to the signer and not to the context, so a recorded request shows
        // that signing took the external path. The assertion also guards the index below.
        ASSERT_FALSE(signer.requests.empty());
        EXPECT_EQ(signer.requests[0].alias, "client");
    }
}

}  // namespace
}  // namespace corvane
