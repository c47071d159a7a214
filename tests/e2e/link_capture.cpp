/*
 * Watches one network device through a packet socket and counts outgoing IP packets whose
 * destination is neither the given server address nor multicast or link-local. The constructor
 * does all the setup and starts a thread, which passes each outgoing packet to the classifier
 * until a stop is requested and the socket runs dry. Counters are atomic and can be read
 * meanwhile; the sample list has no lock, so call stop() before reading it.
 */
#include "tests/e2e/link_capture.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvane::e2e {

namespace {

constexpr std::size_t kMaxSamples = 8;

std::string addressText(int family, const std::uint8_t* bytes)
{
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, out, sizeof out);
    return out;
}

}  // namespace

LinkCapture::LinkCapture(const std::string& device, const std::string& server4, const std::string& server6)
{
    // Kept in binary network order, so count() can compare them with raw header bytes.
    if (::inet_pton(AF_INET, server4.c_str(), server4_) != 1 || ::inet_pton(AF_INET6, server6.c_str(), server6_) != 1)
        throw std::runtime_error("link capture: bad server address");
    const unsigned index = ::if_nametoindex(device.c_str());
    if (index == 0)
        throw std::runtime_error("link capture: no device " + device);
    // Datagram packet sockets hand over the network header on: no link layer to skip.
    socket_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (socket_ < 0)
        throw std::runtime_error(std::string("link capture: socket: ") + std::strerror(errno));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(index);
    // A short receive time-out lets the reader notice stop() without a second descriptor.
    const timeval wait{0, 50000};
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        // Copied before close(), which may change errno. The socket is closed here because a
        // throwing constructor never runs the destructor.
        const std::string why = std::strerror(errno);
        ::close(socket_);
        throw std::runtime_error("link capture: bind: " + why);
    }
    // Started last, since the thread uses the bound socket and the parsed addresses at once.
    reader_ = std::thread([this] { read(); });
}

LinkCapture::~LinkCapture()
{
    stop();
    if (socket_ >= 0)
        ::close(socket_);
}

void LinkCapture::stop()
{
    // The reader leaves only after a receive has waited 50 ms without a packet, so this blocks at
    // least until such a gap. A second call finds nothing to join.
    stopping_.store(true);
    if (reader_.joinable())
        reader_.join();
}

std::vector<std::string> LinkCapture::leakedSamples() const
{
    return samples_;
}

void LinkCapture::read()
{
    std::uint8_t packet[65536];
    for (;;) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        // MSG_TRUNC returns the packet's full length even when it exceeds the buffer, hence the
        // clamp before count().
        const ssize_t n = ::recvfrom(socket_, packet, sizeof packet, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            // Nothing queued: the socket is drained, so a stop may end the reading now.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && stopping_.load())
                return;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return;
            continue;
        }
        if (from.sll_pkttype == PACKET_OUTGOING)
            count(packet, std::min(static_cast<std::size_t>(n), sizeof packet));
    }
}

void LinkCapture::count(const std::uint8_t* packet, std::size_t size)
{
    ++outgoing_;
    int family = 0;
    const std::uint8_t* source = nullptr;
    const std::uint8_t* destination = nullptr;
    unsigned protocol = 0;
    // The high nibble is the IP version: 0x45 gives 4. The size checks keep the fixed header
    // offsets in bounds.
    if (size >= 20 && packet[0] >> 4 == 4) {
        family = AF_INET;
        source = packet + 12;
        destination = packet + 16;
        protocol = packet[9];
        if (std::memcmp(destination, server4_, 4) == 0 || destination[0] >= 224 ||
            std::memcmp(destination, "\xff\xff\xff\xff", 4) == 0)
            return;
    } else if (size >= 40 && packet[0] >> 4 == 6) {
        family = AF_INET6;
        source = packet + 8;
        destination = packet + 24;
        // With extension headers this is the first one's number, not the transport's.
        protocol = packet[6];
        const bool multicast = destination[0] == 0xff;
        // Matches fe80::/10: 0xbf & 0xc0 is 0x80, while 0xc0 stays 0xc0 and fails.
        const bool linkLocal = destination[0] == 0xfe && (destination[1] & 0xc0) == 0x80;
        if (std::memcmp(destination, server6_, 16) == 0 || multicast || linkLocal)
            return;
    } else {
        return;  // ARP and the like
    }
    ++leaked_;
    if (family == AF_INET6)
        ++leaked6_;
    // Later leaks still count but leave no text.
    if (samples_.size() < kMaxSamples)
        samples_.push_back(addressText(family, source) + " > " + addressText(family, destination) + " (protocol " +
                           std::to_string(protocol) + ")");
}

}  // namespace corvane::e2e
