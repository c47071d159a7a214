/*
 * Collects datagrams in a fixed array of slots and writes them out with as few sendmmsg calls as
 * it can. take and copy fill the slot at count_; flush then has build_messages group the unsettled
 * datagrams, sends the groups and moves past those sent or refused. Because the groups are rebuilt
 * before every call, a partial send or a change to segment_ or segment_limit_ takes effect on the
 * next round. Both limits outlast the flush, while count_ returns to zero.
 */
#include "core/corvane/transport/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/log.hpp"

namespace corvane::UDPTransport {

namespace {

// The kernel's bounds on one segmented message: at most 64 datagrams, and all of them, with the
// headers, within one 64 KiB IP packet.
constexpr std::size_t MAX_SEGMENTS = 64;
constexpr std::size_t MAX_SEGMENTED_BYTES = 65000;
// How long a full socket buffer may hold the event loop before the rest of a batch is given up.
constexpr int WRITABLE_WAIT_MS = 1000;

}  // namespace

int DatagramCalls::sendmmsg(int fd, mmsghdr* msgs, unsigned int count)
{
    // MSG_DONTWAIT turns a full socket buffer into EAGAIN, which flush handles with a bounded
    // wait; MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    return ::sendmmsg(fd, msgs, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int DatagramCalls::recvmmsg(int fd, mmsghdr* msgs, unsigned int count)
{
    return ::recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr);
}

bool DatagramCalls::wait_writable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int r = ::poll(&p, 1, WRITABLE_WAIT_MS);
        if (r < 0 && errno == EINTR)
            continue;
        // A timeout, a poll failure or an error event without POLLOUT all give false.
        return r > 0 && (p.revents & POLLOUT) != 0;
    }
}

DatagramCalls& system_datagram_calls()
{
    static DatagramCalls calls;
    return calls;
}

void DatagramSendBatch::take(BufferAllocated& buf, const asio::ip::udp::endpoint* to) noexcept
{
    // The batch must not be full: at count_ 64 these writes would run past the arrays.
    addressed_[count_] = to != nullptr;
    if (to)
        to_[count_] = *to;
    BufferAllocated& slot = slots_[count_++];
    slot.swap(buf);
    buf.init_headroom(0);
}

void DatagramSendBatch::copy(const ConstBuffer& buf, const asio::ip::udp::endpoint* to)
{
    BufferAllocated& slot = slots_[count_];
    if (slot.capacity() < buf.size())
        slot.reset(buf.size(), BufAllocFlags::NO_FLAGS);
    slot.init_headroom(0);
    slot.write(buf.c_data(), buf.size());
    addressed_[count_] = to != nullptr;
    if (to)
        to_[count_] = *to;
    // Counted last, so a throw while the slot grows leaves the batch as it was.
    ++count_;
}

bool DatagramSendBatch::same_destination(std::size_t a, std::size_t b) const noexcept
{
    return addressed_[a] == addressed_[b] && (!addressed_[a] || to_[a] == to_[b]);
}

// Groups greedily from `first`. Sizes 1200, 1200, 1200, 500, 1200 to one destination give two
// messages: the first four datagrams (4100 bytes, the 500 as its short tail), then the last one
// alone.
std::size_t DatagramSendBatch::build_messages(std::size_t first) noexcept
{
    std::size_t m = 0;
    for (std::size_t i = first; i < count_; ++m) {
        const std::size_t size = slots_[i].size();
        std::size_t j = i + 1;
        std::size_t total = size;
        if (segment_ && size > 0 && size <= segment_limit_) {
            // The size test above also keeps this division from dividing by zero. At 1400 bytes
            // the cap is 46 datagrams; above 32500 it is at most 1, so such a datagram travels
            // alone.
            const std::size_t cap = std::min(MAX_SEGMENTS, MAX_SEGMENTED_BYTES / size);
            while (j < count_ && j - i < cap && slots_[j].size() == size && same_destination(i, j)) {
                total += size;
                ++j;
            }
            // The last datagram of a segmented message may be shorter than the others.
            if (j < count_ && j - i < cap && slots_[j].size() > 0 && slots_[j].size() < size && same_destination(i, j)) {
                total += slots_[j].size();
                ++j;
            }
        }
        // Entries are indexed by datagram, so each message's run is contiguous and starts at
        // iov_[i].
        for (std::size_t k = i; k < j; ++k)
            iov_[k] = {slots_[k].data(), slots_[k].size()};
        msghdr& h = hdrs_[m].msg_hdr;
        // Clears the name and control pointers left by an earlier build, which may have grouped
        // the datagrams differently.
        h = msghdr{};
        if (addressed_[i]) {
            h.msg_name = to_[i].data();
            h.msg_namelen = static_cast<socklen_t>(to_[i].size());
        }
        h.msg_iov = &iov_[i];
        h.msg_iovlen = j - i;
        if (j - i > 1) {
            h.msg_control = control_[m].bytes;
            h.msg_controllen = sizeof control_[m].bytes;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            // Fits 16 bits, since a group of two or more means a size of at most 32500.
            const auto segment = static_cast<std::uint16_t>(size);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        hdrs_[m].msg_len = 0;
        segments_[m] = j - i;
        bytes_[m] = total;
        i = j;
    }
    return m;
}

void DatagramSendBatch::count_failed(std::size_t n, int error, SessionStats& stats) noexcept
{
    // Building the log line may throw, and this function is noexcept; the failures are counted
    // either way.
    try {
        CRVN_LOG("UDP send exception: send: " << std::error_code(error, std::system_category()).message());
    } catch (...) {
    }
    for (std::size_t k = 0; k < n; ++k)
        stats.error(Error::NETWORK_SEND_ERROR);
}

std::size_t DatagramSendBatch::flush(int fd, SessionStats& stats) noexcept
{
    std::size_t calls = 0;
    std::size_t next = 0;  // the first datagram not yet settled
    while (next < count_) {
        const std::size_t messages = build_messages(next);
        ++calls;
        int sent = calls_->sendmmsg(fd, hdrs_.data(), static_cast<unsigned int>(messages));
        // Treated as a full buffer, so the loop waits for room instead of spinning without
        // progress.
        if (sent == 0) {
            sent = -1;
            errno = EAGAIN;
        }
        if (sent < 0) {
            // Saved at once, because later calls may overwrite errno.
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                if (calls_->wait_writable(fd))
                    continue;
                count_failed(count_ - next, error, stats);
                break;
            }
            // sendmmsg returns -1 only when its first message fails, so the error concerns
            // segments_[0].
            if (segments_[0] > 1) {
                // Segmentation refused: not at all on this route or device (EIO), or not at this size
                // (datagrams above the path's MTU, which only a datagram of its own may be fragmented
                // for). The same datagrams go again, segmented less.
                if (error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP) {
                    segment_ = false;
                    continue;
                }
                if (error == EINVAL || error == EMSGSIZE) {
                    // If 1400-byte datagrams are refused, the limit becomes 1399: they go singly
                    // from now on, while smaller ones are still grouped. A segmented size is at
                    // least 1, so this cannot wrap.
                    segment_limit_ = slots_[next].size() - 1;
                    continue;
                }
            }
            count_failed(segments_[0], error, stats);
            // Skips only the refused message, so the datagrams behind it still get their turn.
            next += segments_[0];
            continue;
        }
        // The kernel may accept fewer messages than offered; `next` advances by the datagrams in
        // the accepted ones, and the rest are built again.
        for (std::size_t m = 0; m < static_cast<std::size_t>(sent); ++m) {
            const std::size_t wrote = hdrs_[m].msg_len;
            stats.inc_stat(SessionStats::BYTES_OUT, wrote);
            stats.inc_stat(SessionStats::PACKETS_OUT, segments_[m]);
            if (wrote != bytes_[m]) {
                try {
                    CRVN_LOG("UDP partial send error");
                } catch (...) {
                }
                stats.error(Error::NETWORK_SEND_ERROR);
            }
            next += segments_[m];
        }
    }
    // The slots keep their storage for later take and copy calls.
    count_ = 0;
    return calls;
}

}  // namespace corvane::UDPTransport
