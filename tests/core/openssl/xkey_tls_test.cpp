// Client authentication with an external key against a real TLS server (openssl s_server).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/corvane/openssl/xkey/xkey_external_pki.hpp"
#include "tests/core/openssl/xkey_test_util.hpp"
#include "tests/support/data_files.hpp"

namespace corvane {
namespace {

using namespace test;

// `openssl s_server -Verify 1 -www` on 127.0.0.1 with a port it picks itself; serves one connection and is
// stopped when the object goes.
class TlsServer {
public:
    // Forks openssl with its output on a pipe and reads that pipe until the port is announced. On
    // failure or timeout port() stays 0, which the caller has to check.
    explicit TlsServer(const char* version_flag)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // The paths are built before the fork, so the child only has to redirect its output and
        // exec.
        const std::string cert = data_path("pki/server.crt"), key = data_path("pki/server.key"),
                          ca = data_path("pki/ca.crt");
        pid_ = fork();
        if (pid_ == 0) {
            // Both streams go into the pipe, so the port line is found whichever of them it is
            // printed on.
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            // Port 0 lets the kernel choose a free port, so servers running at the same time do
            // not collide.
            execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
                   key.c_str(), "-CAfile", ca.c_str(), "-Verify", "1", "-www", "-naccept", "1", version_flag,
                   static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the exit handlers and the stdio flushing
            // inherited from the test process.
            _exit(127);
        }
        // The parent drops its own write end; while it stayed open, read could not report end of
        // file after the child dies.
        close(fds[1]);
        out_ = fds[0];
        // Wait (at most 10 s) for the line that names the port.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            // Each poll waits at most 100 ms, so the deadline is checked again even when the
            // server prints nothing.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            // End of file before the port line means the server has gone, so waiting out the
            // deadline would gain nothing.
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
            const auto at = text.find("ACCEPT 127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port_ = std::stoi(text.substr(at + 17));
        }
    }
    ~TlsServer()
    {
        // pid_ is still -1 when the pipe or the fork failed, and kill with -1 would signal every
        // process it is allowed to reach. waitpid reaps the child so that no zombie stays behind.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// Connects, completes the handshake and fetches the server's status page, which describes the client
// certificate only when client authentication succeeded. Returns the page (empty on failure).
std::string fetch_status_page(SSL_CTX* ctx, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string page;
    // A failed connect skips TLS and returns the empty page, which the caller's search for the
    // certificate text then reports.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            char buf[4096];
            int n;
            // Close, error and timeout all end the loop with zero or less; the bytes read so far
            // stay in the page.
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
                page.append(buf, static_cast<std::size_t>(n));
        }
        SSL_free(ssl);
    }
    close(fd);
    return page;
}

TEST(XKeyTls, ClientAuthenticatesWithAnExternalKey)
{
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
        TlsServer server(c.server_flag);
        // Port 0 is the sign that the constructor gave up, so the case stops before connecting.
        ASSERT_NE(server.port(), 0) << "openssl s_server did not start";

        PKeyPtr key = load_key(c.key);
        KeySigner signer(key.get());
        X509Ptr cert = load_cert(c.cert);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        // The client is held to one protocol version, the same one the server was started with, so
        // each key type is tried with both signature schemes of the handshake.
        SSL_CTX_set_min_proto_version(ctx, c.version);
        SSL_CTX_set_max_proto_version(ctx, c.version);
        ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, data_path("pki/ca.crt").c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert.get()), 1);
        auto impl = XKeyExternalPKIImpl::create(ctx, cert.get(), &signer, "client");

        const std::string page = fetch_status_page(ctx, server.port());
        SSL_CTX_free(ctx);
        EXPECT_NE(page.find("Client certificate"), std::string::npos) << page.substr(0, 200);
        EXPECT_NE(page.find(c.subject), std::string::npos);
        // Only the signer received the private key, so an empty list would mean that no signature
        // was asked of it. Stopping here also keeps the index below in range.
        ASSERT_FALSE(signer.requests.empty());
        EXPECT_EQ(signer.requests[0].alias, "client");
    }
}

}  // namespace
}  // namespace corvane
