/*
 * Opens the two ends of a TCP connection and pushes hashed random data through it. A test calls
 * listenIn first, since the kernel picks the port there, then connectTo with that port; both shape
 * the socket through prepare before it binds or connects. sendAll and receiveAll then have to run
 * side by side, because a sender blocks once the buffers between them are full, and receiveAll
 * finishes on the half-close that ends sendAll. The descriptors stay the caller's to close.
 */
#include "tests/e2e/stream_transfer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace corvane::e2e {
namespace {

constexpr std::size_t kChunk = 64u << 10;
// A stalled transfer fails instead of hanging: no byte moving for this long.
constexpr int kStallSeconds = 60;

// Owns its context, hence no copies: two destructors would free the same one. It serves for one
// digest, as the context would need a new init before another update() after final().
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

// What the options ask of a socket; false when the kernel refused it. Every socket gets the stall
// limits.
bool prepare(int fd, const StreamOptions& o)
{
    // The limits turn a blocked send or recv into -1 with errno EAGAIN. The send limit bounds a
    // blocking connect as well, so it has to be set before connectTo connects.
    const timeval limit{kStallSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Has to come before the handshake, since the size is announced in the SYN.
    if (o.mss > 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &o.mss, sizeof o.mss) != 0)
        return false;
    // A destination-options header of 8 bytes: padding only (a PadN option of four bytes).
    const unsigned char options[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    return !o.destinationOptions || ::setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, options, sizeof options) == 0;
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

}  // namespace

// Sends whole chunks, so the count rounds up: a total of 100,000 goes out as two chunks, and
// out.bytes says 131,072. On failure the digest stays zeroed and the half-close is skipped.
Outcome sendAll(int fd, std::size_t total)
{
    Outcome out;
    Sha256 sha;
    std::vector<unsigned char> chunk(kChunk);
    while (out.bytes < total) {
        RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
        sha.update(chunk.data(), chunk.size());
        // send may take just part of what it is offered, so the rest is offered again from `at`.
        for (std::size_t at = 0; at < chunk.size();) {
            // MSG_NOSIGNAL makes a closed connection an EPIPE error here, where SIGPIPE would end
            // the test program.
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

// Without the sender's half-close this ends in the time-out: recv returning 0 is the one way out
// with a digest.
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

// setns moves the calling thread alone, so the rest of the test keeps its own namespace. The join
// comes before the return, so the thread's writes to listener, port and error need no lock.
int listenIn(const std::filesystem::path& ns, const std::string& address, const StreamOptions& options,
             unsigned short& port, std::string& error)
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
        socklen_t length = socketAddress(address, 0, a);
        const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // bind gets port 0; getsockname then overwrites `a` with the port the kernel chose.
        if (fd < 0 || !prepare(fd, options) || ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
            ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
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

int connectTo(const std::string& address, unsigned short port, const StreamOptions& options, std::string& error)
{
    sockaddr_storage a;
    const socklen_t length = socketAddress(address, port, a);
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !prepare(fd, options) || ::connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        error = std::string("cannot connect: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<Retransmits> retransmitsOf(int fd)
{
    // An older kernel fills in a shorter structure, whose missing fields would read as zero; that
    // counts as no answer.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info)
        return std::nullopt;
    return Retransmits{info.tcpi_total_retrans, info.tcpi_snd_mss};
}

}  // namespace corvane::e2e
