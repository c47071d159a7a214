// Data through the tunnel arrives unchanged: 256 MiB each way at once over one TCP connection from the
// client namespace to a listener in the server's, behind the server's TUN device, with SHA-256 taken of
// what each end sent and of what the other received; over each transport (IPv4 inside the UDP one,
// IPv6 inside the TCP one). A damaged packet that slipped through anywhere on the way (a joined
// segment whose checksum nobody checked, a cut one with a wrong one) shows as a different digest.
// Once more with what both kernels hand their TUN devices as large segments that neither side may
// refuse: IPv6 with a destination-options header on both sockets, at an MSS of 200 bytes (a large
// segment then stands for some 300 packets).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

#include "tests/e2e/e2e_fixture.hpp"

namespace corvane::e2e {
namespace {

constexpr std::size_t kChunk = 64u << 10;
// A stalled transfer fails instead of hanging: no byte moving for this long.
constexpr int kStallSeconds = 60;

using Digest = std::array<unsigned char, 32>;

struct Outcome {
    std::size_t bytes = 0;
    Digest digest{};
    std::string error;
};

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const unsigned char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    Digest final()
    {
        Digest d{};
        EVP_DigestFinal_ex(ctx_, d.data(), nullptr);
        return d;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Sends `total` random bytes, then ends its half of the connection.
Outcome sendAll(int fd, std::size_t total)
{
    Outcome out;
    Sha256 sha;
    std::vector<unsigned char> chunk(kChunk);
    while (out.bytes < total) {
        RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
        sha.update(chunk.data(), chunk.size());
        for (std::size_t at = 0; at < chunk.size();) {
            const ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                out.error = "send failed after " + std::to_string(out.bytes + at) + " bytes: " + std::strerror(errno);
                return out;
            }
            at += static_cast<std::size_t>(n);
        }
        out.bytes += chunk.size();
    }
    ::shutdown(fd, SHUT_WR);
    out.digest = sha.final();
    return out;
}

// Receives until the other end has ended its half.
Outcome receiveAll(int fd)
{
    Outcome out;
    Sha256 sha;
    std::vector<unsigned char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0)
            break;
        if (n < 0) {
            out.error = "recv failed after " + std::to_string(out.bytes) + " bytes: " + std::strerror(errno);
            return out;
        }
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        out.bytes += static_cast<std::size_t>(n);
    }
    out.digest = sha.final();
    return out;
}

struct Transport {
    const char* name;
    std::vector<std::string> flags;
    const char* server;  // the server's tunnel address the data goes to
    std::size_t bytes;   // each way
    int mss = 0;         // 0: the path's own
    bool destinationOptions = false;
};

void PrintTo(const Transport& t, std::ostream* os)
{
    *os << t.name;
}

// What the variant asks of a socket, before it connects or listens (an accepted socket inherits it);
// false when the kernel refused it. Every socket gets the stall limits.
bool prepare(int fd, const Transport& t)
{
    const timeval limit{kStallSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (t.mss > 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &t.mss, sizeof t.mss) != 0)
        return false;
    // A destination-options header of 8 bytes: padding only (a PadN option of four bytes).
    const unsigned char options[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    return !t.destinationOptions || ::setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, options, sizeof options) == 0;
}

// A socket address for `text` (either family) and `port`.
socklen_t socketAddress(const std::string& text, unsigned short port, sockaddr_storage& address)
{
    address = {};
    if (text.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &a->sin_addr);
        return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
    return sizeof(sockaddr_in6);
}

// A listening TCP socket on `address` (port chosen by the kernel) in the network namespace `ns`: made
// by a thread that enters it for the purpose; the socket stays in that namespace, usable from any
// thread. -1 on failure, with `error` set.
int listenIn(const std::filesystem::path& ns, const Transport& t, unsigned short& port, std::string& error)
{
    int listener = -1;
    std::thread([&] {
        const int target = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
            error = "cannot enter " + ns.string() + ": " + std::strerror(errno);
            if (target >= 0)
                ::close(target);
            return;
        }
        ::close(target);
        sockaddr_storage a;
        socklen_t length = socketAddress(t.server, 0, a);
        const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || !prepare(fd, t) || ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            error = std::string("cannot listen: ") + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return;
        }
        port = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
        listener = fd;
    }).join();  // the thread, and its place in the namespace, end here
    return listener;
}

class Integrity : public E2E, public ::testing::WithParamInterface<Transport> {};

TEST_P(Integrity, DataArrivesUnchangedBothWaysAtOnce)
{
    const Transport& t = GetParam();
    std::vector<std::string> flags = t.flags;
    flags.insert(flags.end(), {"--echo", "tun"});
    ASSERT_NO_FATAL_FAILURE(connect(flags));

    std::string error;
    unsigned short port = 0;
    const int listener = listenIn(lab->serverNamespace(), t, port, error);
    ASSERT_GE(listener, 0) << error;
    sockaddr_storage address;
    const socklen_t length = socketAddress(t.server, port, address);
    const int client = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(prepare(client, t)) << std::strerror(errno);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno) << lab->logs();
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0) << std::strerror(errno);

    Outcome up, down, upReceived, downReceived;
    {
        std::jthread a([&] { up = sendAll(client, t.bytes); });
        std::jthread b([&] { upReceived = receiveAll(server); });
        std::jthread c([&] { down = sendAll(server, t.bytes); });
        std::jthread d([&] { downReceived = receiveAll(client); });
    }
    for (const auto& [name, sent, received] : {std::tuple{"client to server", &up, &upReceived},
                                               std::tuple{"server to client", &down, &downReceived}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sent->error, "");
        EXPECT_EQ(received->error, "");
        EXPECT_EQ(sent->bytes, t.bytes);
        EXPECT_EQ(received->bytes, t.bytes);
        EXPECT_TRUE(sent->digest == received->digest) << "SHA-256 of what was sent and of what arrived differ";
    }
    ::close(client);
    ::close(server);
    ::close(listener);
    stopAndExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Integrity,
    ::testing::Values(Transport{"udp_ipv4", {"--proto", "udp", "--protection", "tls-crypt"}, kTunnelServer4, 256u << 20},
                      Transport{"tcp_ipv6", {"--proto", "tcp", "--protection", "tls-crypt"}, kTunnelServer6, 256u << 20},
                      Transport{"udp_ipv6_destination_options_mss_200", {"--proto", "udp", "--protection", "tls-crypt"},
                                kTunnelServer6, 32u << 20, 200, true}),
    [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::e2e
