#pragma once
// Batched datagram I/O for the UDP link: the datagrams one event-loop job sends leave in as few system
// calls as the kernel allows, and one wake-up receives as many datagrams as are waiting. Every datagram
// stays a datagram of its own on the wire, in the order it was handed over.
//
// Sending: DatagramSendBatch holds the datagrams of the current job (taking a packet's storage by swap,
// so the caller keeps an allocation and nothing is copied, or copying a const one) and flush() writes
// them with sendmmsg. Consecutive datagrams of one size travel as one UDP_SEGMENT message, which the
// kernel cuts apart again into separate datagrams; a kernel or route that refuses segmentation turns it
// off for the batch's life and the datagrams go one message each. A socket whose buffer is full is
// waited for (as a blocking send would), so nothing is dropped for want of room.
//
// The system calls go through DatagramCalls, so that tests can script partial sends and EAGAIN.
//
// Everything runs on the event-loop thread.
//
// A batch serves a connected socket, or an unconnected one with a destination per datagram (only
// datagrams to one destination are segmented together).

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/session_stats.hpp"

namespace corvane::UDPTransport {

// The system calls of batched datagram I/O. Each answers as the system call does (-1 with errno set).
class DatagramCalls {
public:
    virtual ~DatagramCalls() = default;
    virtual int sendmmsg(int fd, mmsghdr* msgs, unsigned int count);
    virtual int recvmmsg(int fd, mmsghdr* msgs, unsigned int count);
    // Waits until `fd` can take a datagram again; false when it does not within a second (the batch
    // then gives up its remaining datagrams rather than hold the event loop).
    virtual bool wait_writable(int fd);
};

// The process's real system calls.
DatagramCalls& system_datagram_calls();

class DatagramSendBatch {
public:
    // Datagrams one batch holds; handing over one more flushes first.
    static constexpr std::size_t MAX_DATAGRAMS = 64;

    explicit DatagramSendBatch(DatagramCalls& calls = system_datagram_calls()) noexcept : calls_(&calls) {}

    bool empty() const noexcept { return count_ == 0; }
    bool full() const noexcept { return count_ == MAX_DATAGRAMS; }
    std::size_t size() const noexcept { return count_; }
    // Whether same-size datagrams still go as one segmented message.
    bool segmenting() const noexcept { return segment_; }
    void set_segmenting(bool on) noexcept { segment_ = on; }

    // Queues `buf` by swapping its storage with that of a spent slot (the caller gets that slot's
    // storage back, emptied). Not when full. `to`: the destination on an unconnected socket.
    void take(BufferAllocated& buf, const asio::ip::udp::endpoint* to = nullptr) noexcept;
    // Queues a copy of `buf`. Not when full. May throw std::bad_alloc.
    void copy(const ConstBuffer& buf, const asio::ip::udp::endpoint* to = nullptr);

    // Writes every queued datagram to the socket `fd` (connected, or to each datagram's destination), in
    // order, and empties the batch. Counts
    // BYTES_OUT and PACKETS_OUT per datagram sent; a datagram the kernel refused or cut short is counted
    // as NETWORK_SEND_ERROR and logged ("UDP send exception: send: <reason>", "UDP partial send
    // error"). Never throws. Returns the number of sendmmsg calls made.
    std::size_t flush(int fd, SessionStats& stats) noexcept;

private:
    // Fills hdrs_ with messages for the datagrams from `first` on; returns how many messages.
    std::size_t build_messages(std::size_t first) noexcept;
    bool same_destination(std::size_t a, std::size_t b) const noexcept;
    // Counts n datagrams as refused (one log line for them).
    static void count_failed(std::size_t n, int error, SessionStats& stats) noexcept;

    DatagramCalls* calls_;
    bool segment_ = true;
    std::size_t segment_limit_ = std::numeric_limits<std::size_t>::max();  // larger datagrams are not segmented (the path refused them)
    std::size_t count_ = 0;
    std::array<BufferAllocated, MAX_DATAGRAMS> slots_;
    std::array<asio::ip::udp::endpoint, MAX_DATAGRAMS> to_;
    std::array<bool, MAX_DATAGRAMS> addressed_{};
    std::array<iovec, MAX_DATAGRAMS> iov_{};
    std::array<mmsghdr, MAX_DATAGRAMS> hdrs_{};
    std::array<std::size_t, MAX_DATAGRAMS> segments_{};  // datagrams per built message
    std::array<std::size_t, MAX_DATAGRAMS> bytes_{};     // bytes per built message
    // One UDP_SEGMENT control message per built message.
    struct alignas(cmsghdr) Control {
        unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    std::array<Control, MAX_DATAGRAMS> control_{};
};

}  // namespace corvane::UDPTransport
