#pragma once
// A watch on the client namespace's physical link: every IP packet that leaves it is read from a raw
// packet socket (as tshark would see it) and counted as a leak when it goes to an address the tunnel
// should carry, that is anything but the server's own address (its throw route keeps the carrier
// outside the tunnel) and link-local or multicast traffic (neighbour discovery, reports), which never
// follows a route. Reads run on a thread of the capture until it is stopped.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace corvane::e2e {

class LinkCapture {
public:
    // Opens the socket on `device` and starts reading; throws std::runtime_error when it cannot.
    // `server4` and `server6` are the server's addresses on the link, as text.
    LinkCapture(const std::string& device, const std::string& server4, const std::string& server6);
    // Stops reading (as stop()).
    ~LinkCapture();
    LinkCapture(const LinkCapture&) = delete;
    LinkCapture& operator=(const LinkCapture&) = delete;

    // Ends the reading; the counts stay. Packets the kernel had queued for the socket are read first.
    void stop();

    // Outgoing packets seen so far, those of them that leaked, and the IPv6 ones of those.
    std::uint64_t outgoing() const { return outgoing_.load(); }
    std::uint64_t leaked() const { return leaked_.load(); }
    std::uint64_t leakedIPv6() const { return leaked6_.load(); }
    // The first leaked packets, as "source > destination (protocol N)", for a failure's message.
    std::vector<std::string> leakedSamples() const;

private:
    void read();
    void count(const std::uint8_t* packet, std::size_t size);

    int socket_ = -1;
    std::uint8_t server4_[4] = {};
    std::uint8_t server6_[16] = {};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> outgoing_{0};
    std::atomic<std::uint64_t> leaked_{0};
    std::atomic<std::uint64_t> leaked6_{0};
    std::vector<std::string> samples_;  // written by the reader; read after stop()
    std::thread reader_;
};

}  // namespace corvane::e2e
