#pragma once
// One TCP connection through a real tunnel for an end-to-end test: a listener made in the server's
// network namespace, the client's socket in the test's own (the tunnel's client side), and the bytes
// sent and received with the SHA-256 of each side, so that a test can see that what arrived is what was
// sent. Every socket gives up after a minute without a byte moving, so a stalled transfer fails instead
// of hanging.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::e2e {

using Digest = std::array<unsigned char, 32>;

struct Outcome {
    std::size_t bytes = 0;
    Digest digest{};
    std::string error;
};

// What a socket is asked for before it connects or listens (an accepted socket inherits it).
struct StreamOptions {
    int mss = 0;                      // TCP_MAXSEG; 0: the path's own
    bool destinationOptions = false;  // IPv6: an 8-byte destination-options header on every packet
};

// Sends `total` random bytes, then ends its half of the connection.
Outcome sendAll(int fd, std::size_t total);
// Receives until the other end has ended its half.
Outcome receiveAll(int fd);

// A listening TCP socket on `address` (port chosen by the kernel, set in `port`) in the network
// namespace `ns`: made by a thread that enters it for the purpose; the socket stays in that namespace,
// usable from any thread. -1 on failure, with `error` set.
int listenIn(const std::filesystem::path& ns, const std::string& address, const StreamOptions& options,
             unsigned short& port, std::string& error);
// A TCP socket connected from the test's own namespace to `address` and `port`; -1 on failure, with
// `error` set.
int connectTo(const std::string& address, unsigned short port, const StreamOptions& options, std::string& error);

// A TCP sender's segments retransmitted so far, and the size of its segments (TCP_INFO); nullopt when
// the kernel does not say.
struct Retransmits {
    std::uint64_t retransmitted = 0;
    std::uint64_t segmentSize = 0;
};
std::optional<Retransmits> retransmitsOf(int fd);

}  // namespace corvane::e2e
