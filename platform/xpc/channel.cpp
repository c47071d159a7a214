#include "platform/xpc/channel.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cerrno>

#include "platform/dispatch/activity.hpp"
#include "platform/dispatch/io_context.hpp"

namespace platform::xpc::detail {

namespace {

// What may wait for a peer that does not read; beyond it the peer counts as gone.
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
constexpr std::size_t kReadChunk = 256u << 10;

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
    const auto peer = peerAuditToken(fd);
    if (!peer) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<Channel>(new Channel(fd, *peer));
}

Channel::Channel(int fd, const AuditToken& peer)
    : socket_(dispatch::ioContext(), asio::local::stream_protocol(), fd),
      fd_(fd),
      peerToken_(peer),
      local_(peer.pid() == ::getpid())
{
}

Channel::~Channel()
{
    // The I/O loop holds the channel while it works on it, so nothing runs on the socket now.
    if (!closed_)
        stopCounting();
    std::error_code ignored;
    socket_.close(ignored);
}

void Channel::stopCounting()
{
    if (!local_)
        return;
    // Once reading is shut, the peer's sends fail (and it stops counting them); what it sent before
    // and nobody will read stops counting here.
    ::shutdown(fd_, SHUT_RD);
    int unread = 0;
    if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0)
        countLocalBytes(-unread);
    countLocalBytes(-static_cast<long long>(queuedBytes_));
    queuedBytes_ = 0;
}

void Channel::start(std::weak_ptr<ChannelEvents> events)
{
    events_ = std::move(events);
    asio::post(dispatch::ioContext(), [self = shared_from_this()] { self->readMore(); });
}

void Channel::readMore()
{
    if (closed_)
        return;
    buffer_.resize(kReadChunk);
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](std::error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void Channel::onRead(std::error_code ec, std::size_t n)
{
    bool malformed = false;
    if (n > 0 && !closed_ && !finished_) {
        std::vector<Frame> frames;
        malformed = !reader_.feed(buffer_.data(), n, frames);
        if (!frames.empty())
            if (auto events = events_.lock())
                events->channelFrames(this, std::move(frames));
    }
    // The frames are with the connection's queue now, which counts as busy itself.
    if (local_ && n > 0)
        countLocalBytes(-static_cast<long long>(n));
    if (closed_)
        return;
    if (ec || malformed) {
        finish(malformed);
        return;
    }
    readMore();
}

void Channel::finish(bool malformed)
{
    if (finished_)
        return;
    finished_ = true;
    if (auto events = events_.lock())
        events->channelClosed(this, malformed);
}

std::optional<std::size_t> Channel::writeNow(const std::uint8_t* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return done;
        return std::nullopt;
    }
    return done;
}

bool Channel::send(std::vector<std::uint8_t> frame)
{
    std::lock_guard lock(writeMutex_);
    if (closed_ || failed_)
        return false;
    if (local_)
        countLocalBytes(static_cast<long long>(frame.size()));
    if (!outbox_.empty()) {
        queuedBytes_ += frame.size();
        outbox_.push_back(std::move(frame));
        if (queuedBytes_ > kMaxQueuedBytes)
            failLocked();
        return !failed_;
    }
    const auto done = writeNow(frame.data(), frame.size());
    if (!done) {
        if (local_)
            countLocalBytes(-static_cast<long long>(frame.size()));
        failLocked();
        return false;
    }
    if (*done == frame.size())
        return true;
    outboxOffset_ = *done;
    queuedBytes_ = frame.size() - *done;
    outbox_.push_back(std::move(frame));
    armWrite();
    return true;
}

void Channel::armWrite()
{
    asio::post(dispatch::ioContext(), [self = shared_from_this()] {
        if (self->closed_)
            return;
        self->socket_.async_wait(asio::socket_base::wait_write, [self](std::error_code ec) {
            if (!ec)
                self->flush();
        });
    });
}

void Channel::flush()
{
    std::lock_guard lock(writeMutex_);
    while (!outbox_.empty() && !failed_ && !closed_) {
        auto& front = outbox_.front();
        const auto done = writeNow(front.data() + outboxOffset_, front.size() - outboxOffset_);
        if (!done) {
            failLocked();
            return;
        }
        outboxOffset_ += *done;
        queuedBytes_ -= *done;
        if (outboxOffset_ < front.size()) {
            armWrite();
            return;
        }
        outbox_.pop_front();
        outboxOffset_ = 0;
    }
}

void Channel::failLocked()
{
    // The bytes that will never be sent are no longer under way; the peer is treated as gone, which
    // the read side reports once the socket is shut down.
    failed_ = true;
    if (local_)
        countLocalBytes(-static_cast<long long>(queuedBytes_));
    outbox_.clear();
    outboxOffset_ = 0;
    queuedBytes_ = 0;
    ::shutdown(fd_, SHUT_RDWR);
}

void Channel::close()
{
    {
        std::lock_guard lock(writeMutex_);
        if (closed_.exchange(true))
            return;
        outbox_.clear();
        outboxOffset_ = 0;
    }
    asio::post(dispatch::ioContext(), [self = shared_from_this()] {
        {
            std::lock_guard lock(self->writeMutex_);
            self->stopCounting();
        }
        std::error_code ignored;
        self->socket_.close(ignored);
    });
}

}  // namespace platform::xpc::detail
