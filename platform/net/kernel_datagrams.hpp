#pragma once
// Reading a netlink socket: every datagram is read once, into the caller's buffer, and handed on as
// what it is. A netlink socket says more than its data, and a reader that takes it for the data alone
// misses what was lost: a datagram larger than the buffer is cut (MSG_TRUNC tells its whole size), and
// an overrun (ENOBUFS) says that the kernel dropped what the socket had no room for. Both are handed on
// as such, told apart from a clean read and from the end of the queue (EAGAIN), and the reads go on
// past them; EINTR is retried. Only the kernel's datagrams are handed on: another process (root's) may
// send to the socket too, and only the kernel speaks for what it holds.
//
// Every netlink reader outside the protocol core (which may not include the platform) reads through
// it: the path monitor, the tunnel device's watch, the host's routing reads and its wait for local
// routes, the kernel's reports of execs, host control's look for a service's listener.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace platform::net {

// What one read gave.
enum class DatagramOutcome {
    data,        // a datagram of the kernel's, whole in `bytes`
    truncated,   // one larger than the buffer: `bytes` holds its start, `size` says how long it was
    overrun,     // the kernel dropped datagrams the socket had no room for (how many is unknown)
    foreign,     // a datagram another process sent: read and passed over
    wouldBlock,  // none waits (for a read that waits: none came within the socket's SO_RCVTIMEO)
    failed,      // the read failed otherwise: `error`
};

struct Datagram {
    DatagramOutcome outcome = DatagramOutcome::wouldBlock;
    std::span<const std::uint8_t> bytes{};  // in the caller's buffer
    std::size_t size = 0;                   // the datagram's whole length
    int error = 0;
};

// Reads the next datagram of socket `fd` into `buffer`. `wait`: as the socket blocks (up to its
// SO_RCVTIMEO); else never.
Datagram readDatagram(int fd, std::span<std::uint8_t> buffer, bool wait);
// The same, with the datagram's length asked first (MSG_PEEK) and `buffer` grown to take it whole:
// never truncated.
Datagram readWholeDatagram(int fd, std::vector<std::uint8_t>& buffer, bool wait);

// How a run of reads ended.
enum class ReadsEnd {
    drained,  // none waits any more (or, waiting, none came in time)
    most,     // `most` datagrams were read; the rest wait for the next run
    stopped,  // the visitor answered false
    failed,   // a read failed (`error`)
};

struct ReadsOutcome {
    ReadsEnd end = ReadsEnd::drained;
    int error = 0;
};

struct DatagramReads {
    // Datagrams read before the run ends: a bound on one wake's work. A datagram passed over counts,
    // an overrun does not (it is no datagram).
    std::size_t most = std::numeric_limits<std::size_t>::max();
    // Each read waits as the socket blocks (a request's answer on a socket with SO_RCVTIMEO).
    bool wait = false;
};

namespace detail {

template <typename Read, typename Visit>
ReadsOutcome readDatagrams(Read&& read, std::size_t most, Visit&& visit)
{
    for (std::size_t count = 0; count < most;) {
        const Datagram datagram = read();
        switch (datagram.outcome) {
        case DatagramOutcome::wouldBlock:
            return {.end = ReadsEnd::drained};
        case DatagramOutcome::failed:
            return {.end = ReadsEnd::failed, .error = datagram.error};
        case DatagramOutcome::foreign:
            ++count;
            continue;
        case DatagramOutcome::data:
        case DatagramOutcome::truncated:
            ++count;
            break;
        case DatagramOutcome::overrun:
            break;
        }
        if (!visit(datagram))
            return {.end = ReadsEnd::stopped};
    }
    return {.end = ReadsEnd::most};
}

}  // namespace detail

// Reads the datagrams of socket `fd` into `buffer`, one after another, handing `visit(const Datagram&)`
// each that is data, truncated or an overrun, until none waits, `how.most` were read, a read fails or
// `visit` answers false (to stop).
template <typename Visit>
ReadsOutcome readKernelDatagrams(int fd, std::span<std::uint8_t> buffer, DatagramReads how, Visit&& visit)
{
    return detail::readDatagrams([&] { return readDatagram(fd, buffer, how.wait); }, how.most, visit);
}

// The same, each datagram read whole (readWholeDatagram): `buffer` grows to the largest.
template <typename Visit>
ReadsOutcome readWholeKernelDatagrams(int fd, std::vector<std::uint8_t>& buffer, DatagramReads how, Visit&& visit)
{
    return detail::readDatagrams([&] { return readWholeDatagram(fd, buffer, how.wait); }, how.most, visit);
}

// Empties socket `fd` without waiting: what it held, and the overrun it reported, are passed over.
void discardDatagrams(int fd);

}  // namespace platform::net
