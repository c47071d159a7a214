// The TLS session against `openssl s_server` as the peer: the server is started by the test on a
// loopback port it picks itself, a socket pump carries the ciphertext between the session's memory
// queues and the TCP connection, and what the server prints (received text, exported keying material,
// session reuse) is compared with what the session reports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/core/openssl/tls_test_util.hpp"
#include "tests/support/data_files.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(20);
const std::string LABEL = "EXPERIMENTAL-corvane-test";

// One `openssl s_server` child with pipes on its stdin and stdout (stderr joins stdout).
class SServer {
public:
    explicit SServer(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                          "-cert", test::data_path("pki/server.crt"),
                                          "-key", test::data_path("pki/server.key"),
                                          "-keymatexport", LABEL, "-keymatexportlen", "256"};
        args.insert(args.end(), extra.begin(), extra.end());
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        fcntl(stdout_, F_SETFL, O_NONBLOCK);
        const std::string accept = "ACCEPT 127.0.0.1:";
        const auto until = Clock::now() + DEADLINE;
        std::size_t at;
        while (((at = output.find(accept)) == std::string::npos || output.find('\n', at) == std::string::npos) &&
               Clock::now() < until)
            poll_output(50);
        if (at == std::string::npos)
            throw std::runtime_error("s_server did not start: " + output);
        port = std::stoi(output.substr(at + accept.size()));
    }
    ~SServer()
    {
        close(stdin_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(stdout_);
    }
    SServer(const SServer&) = delete;
    SServer& operator=(const SServer&) = delete;

    // Reads what the server printed, waiting at most timeout_ms for the first bytes.
    void poll_output(int timeout_ms)
    {
        pollfd p{stdout_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return;
        char buf[4096];
        ssize_t n;
        while ((n = read(stdout_, buf, sizeof buf)) > 0)
            output.append(buf, static_cast<std::size_t>(n));
    }
    // A line typed on the server's console goes to the connected client.
    void type(const std::string& line) { ASSERT_EQ(write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size())); }

    int port = 0;
    std::string output;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// A TCP connection whose bytes are the session's ciphertext.
class Link {
public:
    Link(int port, SSLAPI::Ptr s) : ssl(std::move(s))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        ssl->start_handshake();
    }
    ~Link() { close(fd_); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Pumps until `done` answers true (or the deadline passes); `pending` is cleartext still to write.
    bool run(SServer& server, const std::function<bool()>& done)
    {
        const auto until = Clock::now() + DEADLINE;
        while (Clock::now() < until) {
            if (!pending.empty()) {
                const long n = ssl->write_cleartext(reinterpret_cast<const unsigned char*>(pending.data()),
                                                    pending.size());
                if (n > 0)
                    pending.erase(0, static_cast<std::size_t>(n));
            }
            while (ssl->read_ciphertext_ready()) {
                BufferPtr b = ssl->read_ciphertext();
                std::size_t off = 0;
                while (off < b->size()) {
                    const ssize_t n = send(fd_, b->c_data() + off, b->size() - off, MSG_NOSIGNAL);
                    if (n > 0)
                        off += static_cast<std::size_t>(n);
                    else if (n < 0 && errno != EAGAIN)
                        return false;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                unsigned char buf[16384];
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0)
                    return false;
                ssl->write_ciphertext_unbuffered(buf, static_cast<std::size_t>(n));
            }
            unsigned char clear[4096];
            long n;
            while ((n = ssl->read_cleartext(clear, sizeof clear)) > 0)
                received.append(reinterpret_cast<char*>(clear), static_cast<std::size_t>(n));
            server.poll_output(0);
            if (done())
                return true;
        }
        return false;
    }

    SSLAPI::Ptr ssl;
    std::string pending;
    std::string received;

private:
    int fd_ = -1;
};

std::vector<std::string> keying_material_lines(const std::string& output)
{
    std::vector<std::string> found;
    const std::string tag = "Keying material: ";
    for (std::size_t at = output.find(tag); at != std::string::npos; at = output.find(tag, at + 1)) {
        const std::size_t start = at + tag.size();
        const std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            break;  // the line is not complete yet
        found.push_back(output.substr(start, end - start));
    }
    return found;
}

std::string exported_hex(SSLAPI& ssl)
{
    unsigned char km[256];
    if (!ssl.export_keying_material(LABEL, km, sizeof km))
        return "export failed";
    std::string hex;
    char two[3];
    for (unsigned char c : km) {
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    return hex;
}

TEST(OpenSSLPeer, HandshakeKeyExportAndResumptionAgainstSServer)
{
    InitProcess::Init init;
    for (const auto version : {TLSVersion::V1_2, TLSVersion::V1_3}) {
        SCOPED_TRACE(version);
        SServer server({});
        auto cc = test::tls_client_config();
        cc->set_client_session_tickets(true);
        cc->set_tls_version_max(version);
        auto ctx = test::tls_context(cc);
        const std::string host = "vpn01", key = "vpn01:" + std::to_string(server.port);
        const char* tls = version == TLSVersion::V1_2 ? "TLSv1.2" : "TLSv1.3";

        std::string first_details;
        {
            Link link(server.port, ctx->ssl(&host, &key));
            link.pending = "hello from the core\n";
            ASSERT_TRUE(link.run(server, [&] {
                return server.output.find("hello from the core") != std::string::npos &&
                       keying_material_lines(server.output).size() == 1;
            })) << server.output;
            server.type("hello from s_server\n");
            ASSERT_TRUE(link.run(server, [&] { return link.received == "hello from s_server\n"; }))
                << server.output;
            EXPECT_EQ(exported_hex(*link.ssl), keying_material_lines(server.output)[0]);
            first_details = link.ssl->ssl_handshake_details();
            EXPECT_TRUE(link.ssl->did_full_handshake());
        }
        EXPECT_NE(first_details.find(tls), std::string::npos) << first_details;
        EXPECT_TRUE(first_details.starts_with("peer certificate: CN=vpn01, 2048 bit RSA")) << first_details;
        EXPECT_EQ(first_details.find("[REUSED]"), std::string::npos);
        ASSERT_EQ(ctx->session_cache()->map().size(), 1u);

        Link again(server.port, ctx->ssl(&host, &key));
        again.pending = "once more\n";
        ASSERT_TRUE(again.run(server, [&] {
            return server.output.find("once more") != std::string::npos &&
                   keying_material_lines(server.output).size() == 2;
        })) << server.output;
        const std::string details = again.ssl->ssl_handshake_details();
        EXPECT_TRUE(details.ends_with(" [REUSED]")) << details;
        EXPECT_FALSE(again.ssl->did_full_handshake());
        EXPECT_NE(server.output.find("Reused session-id"), std::string::npos) << server.output;
        EXPECT_EQ(exported_hex(*again.ssl), keying_material_lines(server.output)[1]);
    }
}

}  // namespace
}  // namespace corvane
