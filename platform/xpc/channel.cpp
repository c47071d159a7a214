#include "platform/xpc/channel.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/dispatch/activity.hpp"
#include "platform/xpc/constants.hpp"

namespace platform::xpc::detail {

namespace {

// What may wait for a peer that does not read; beyond it the peer counts as gone.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
// One read; a larger frame takes several.
constexpr std::size_t kReadChunk = 256u << 10;
// What one wake-up reads at most once it has whole frames to deliver.
constexpr std::size_t kMaxReadBatch = 4u << 20;
// The kernel's SO_PASSPIDFD and SCM_PIDFD (Linux 6.5), which older headers do not name: a process
// descriptor of the writer passed with each piece read.
constexpr int kPassPidfd = 76;
constexpr int kScmPidfd = 0x04;

}  // namespace

void countLocalBytes(long long delta)
{
    static std::mutex mutex;
    static long long bytes = 0;
    std::lock_guard lock(mutex);
    const bool wasBusy = bytes > 0;
    bytes += delta;
    const bool isBusy = bytes > 0;
    if (isBusy != wasBusy)
        dispatch::detail::addBusy(isBusy ? 1 : -1);
}

std::shared_ptr<Channel> Channel::adopt(int fd)
{
    const auto token = peerAuditToken(fd);
    if (!token) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<Channel>(new Channel(fd, *token));
}

Channel::Channel(int fd, const AuditToken& peer) : fd_(fd), peerToken_(peer), local_(peer.pid() == ::getpid()) {}

Channel::~Channel()
{
    finish();
}

void Channel::watch(std::function<void()> wake)
{
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

std::optional<std::size_t> Channel::writeNow(const OutgoingFrame& frame, std::size_t offset)
{
    // The frame's own bytes and its pieces, in order, as one gather list starting at `offset`.
    constexpr std::size_t kMaxSegments = 64;
    iovec segments[kMaxSegments];
    std::size_t count = 0;
    std::size_t skipped = 0;  // frame bytes before the current segment
    const auto add = [&](const std::uint8_t* p, std::size_t n) {
        if (n == 0 || count == kMaxSegments)
            return;
        if (skipped + n <= offset) {
            skipped += n;
            return;
        }
        const std::size_t from = offset > skipped ? offset - skipped : 0;
        segments[count++] = iovec{const_cast<std::uint8_t*>(p + from), n - from};
        skipped += n;
    };
    std::size_t at = 0;
    for (const auto& piece : frame.pieces) {
        add(frame.bytes.data() + at, piece.at - at);
        add(piece.data.bytes(), piece.data.size());
        at = piece.at;
    }
    add(frame.bytes.data() + at, frame.bytes.size() - at);

    msghdr message{};
    message.msg_iov = segments;
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return std::nullopt;
    }
}

bool Channel::send(OutgoingFrame frame)
{
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || failed_ || finished_) {
            dropped_ = true;
            return false;
        }
        const std::size_t size = frame.size();
        if (local_)
            countLocalBytes(static_cast<long long>(size));
        if (!outbox_.empty()) {
            queuedBytes_ += size;
            outbox_.push_back(std::move(frame));
            if (queuedBytes_ > kMaxQueuedBytes)
                failLocked();
            return !failed_;
        }
        std::size_t done = 0;
        while (done < size) {
            const auto n = writeNow(frame, done);
            if (!n) {
                if (local_)
                    countLocalBytes(-static_cast<long long>(size - done));
                failLocked();
                return false;
            }
            if (*n == 0)
                break;
            done += *n;
        }
        if (done == size)
            return true;
        // The rest goes out when the socket takes more: the watcher must now also wait for that.
        outboxOffset_ = done;
        queuedBytes_ = size - done;
        outbox_.push_back(std::move(frame));
        wantsWrite_ = true;
        wake = wake_;
    }
    if (wake)
        wake();
    return true;
}

bool Channel::sentWhole()
{
    std::lock_guard lock(mutex_);
    return outbox_.empty() && !dropped_;
}

void Channel::flush()
{
    std::lock_guard lock(mutex_);
    while (!outbox_.empty() && !failed_ && !closed_) {
        const auto& front = outbox_.front();
        const std::size_t size = front.size();
        const auto done = writeNow(front, outboxOffset_);
        if (!done) {
            failLocked();
            return;
        }
        outboxOffset_ += *done;
        queuedBytes_ -= *done;
        if (outboxOffset_ < size) {
            if (*done == 0)
                return;  // the socket is full: wait until it takes more
            continue;
        }
        outbox_.pop_front();
        outboxOffset_ = 0;
    }
    wantsWrite_ = !outbox_.empty();
}

void Channel::failLocked()
{
    // The bytes that will never be sent are no longer under way; the peer is treated as gone, which
    // the reader sees once the socket is shut down.
    failed_ = true;
    dropped_ = true;  // the frame whose write failed, or the outbox
    if (local_)
        countLocalBytes(-static_cast<long long>(queuedBytes_));
    outbox_.clear();
    wantsWrite_ = false;
    outboxOffset_ = 0;
    queuedBytes_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
}

ssize_t Channel::receiveOwn(std::uint8_t* target, std::size_t capacity, bool& own)
{
    iovec room{target, capacity};
    // The writer's credentials and, once admitted, its process descriptor. Descriptors a peer passes
    // (the protocol has none) do not fit, and the kernel drops them; any that would fit are closed.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &room;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // A stream read never joins bytes of two writers while credentials are passed: each read is one
    // writer's, and must be the peer process's own. Its pid alone names that process only while it
    // holds the pid; its process descriptor names it for good, even once it has ended.
    own = false;
    bool named = false;   // a process descriptor came, and names the peer's process
    bool unnamed = true;  // none came that could be read
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            own = cred.pid == peerToken_.pid();
        } else if ((c->cmsg_type == kScmPidfd || c->cmsg_type == SCM_RIGHTS) && c->cmsg_len >= CMSG_LEN(0)) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (fd < 0)
                    continue;  // the kernel could not make one (no descriptor left, a writer it cannot name)
                if (c->cmsg_type == kScmPidfd && count == 1) {
                    const auto version = processVersionOf(fd);
                    unnamed = !version;
                    named = version && *version == peerToken_.pidversion();
                }
                ::close(fd);
            }
        }
    }
    if (!unnamed)
        own = own && named;
    if (n > 0 && unnamed && checkWriters_)
        unnamedPiece_ = true;
    return n;
}

Channel::HelloRead Channel::readHello(HelloBytes& hello, std::size_t& have, bool& foreign, std::size_t& read)
{
    read = 0;
    for (;;) {
        // One byte of room beyond the hello shows a peer that sent more.
        bool own = false;
        const ssize_t n = receiveOwn(hello.data() + have, hello.size() - have, own);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return HelloRead::More;
        if (n <= 0)
            return HelloRead::Ended;
        read += static_cast<std::size_t>(n);
        have += static_cast<std::size_t>(n);
        foreign = foreign || !own;
        if (have > kHelloFrameBytes)
            return HelloRead::TooLong;
        if (have == kHelloFrameBytes)
            return HelloRead::Complete;
    }
}

void Channel::admit()
{
    checkWriters_ = true;
    // The peer's own process (this one) cannot end while it reads: its pid alone names it.
    const int on = 1;
    namesWriters_ = !local_ && ::setsockopt(fd_, SOL_SOCKET, kPassPidfd, &on, sizeof on) == 0;
}

bool Channel::everyPieceNamed() const
{
    return namesWriters_ && !unnamedPiece_;
}

Channel::Read Channel::readAvailable(std::vector<Frame>& frames, std::size_t& read)
{
    // The rest of a large frame is read straight into it; anything else goes through the buffer.
    constexpr std::size_t kDirectThreshold = 64u << 10;
    read = 0;
    try {
        for (;;) {
            // Left uninitialised: the socket fills it, and clearing a quarter megabyte for every new
            // connection cost more than the rest of its first read.
            if (!buffer_)
                buffer_.reset(new std::uint8_t[kReadChunk]);
            const auto [room, roomSize] = reader_.directRoom(kDirectThreshold);
            const bool direct = room != nullptr;
            std::uint8_t* const target = direct ? room : buffer_.get();
            const std::size_t capacity = direct ? roomSize : kReadChunk;
            bool own = true;
            const ssize_t n = checkWriters_ ? receiveOwn(target, capacity, own) : ::recv(fd_, target, capacity, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Read::More;
            if (n <= 0)
                return Read::Ended;
            // Another process wrote these bytes on the admitted peer's socket: they are never read as
            // the peer's, and the connection ends with the frames the peer completed before them.
            if (!own)
                return Read::Foreign;
            const auto got = static_cast<std::size_t>(n);
            read += got;
            if (!(direct ? reader_.commit(got, frames) : reader_.feed(target, got, frames)))
                return Read::Malformed;
            // A peer that writes as fast as this reads gets its frames delivered in between, so that
            // they never pile up here.
            if (got < capacity || (!frames.empty() && read >= kMaxReadBatch))
                return Read::More;
        }
    } catch (const std::bad_alloc&) {
        // No memory for what the peer sent: the stream cannot go on, as if it were malformed.
        return Read::Malformed;
    }
}

void Channel::close()
{
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_.exchange(true))
            return;
        wake = wake_;
    }
    if (wake)
        wake();
    else
        finish();
}

void Channel::finish()
{
    std::lock_guard lock(mutex_);
    if (finished_)
        return;
    finished_ = true;
    closed_ = true;
    if (local_) {
        // Once reading is shut, the peer's sends fail (and it stops counting them); what it sent before
        // and nobody will read stops counting here.
        ::shutdown(fd_, SHUT_RD);
        int unread = 0;
        if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0)
            countLocalBytes(-unread);
        countLocalBytes(-static_cast<long long>(queuedBytes_));
    }
    dropped_ = dropped_ || !outbox_.empty();
    outbox_.clear();
    wantsWrite_ = false;
    queuedBytes_ = 0;
    ::close(fd_);
}

}  // namespace platform::xpc::detail
