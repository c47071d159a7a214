#include "platform/xpc/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/log/logger.hpp"
#include "platform/xpc/connection_core.hpp"
#include "platform/xpc/constants.hpp"
#include "platform/xpc/service_socket.hpp"

namespace platform::xpc {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "xpc");
}

}  // namespace

struct Listener::Acceptor {
    Acceptor(int fd, std::filesystem::path path)
        : descriptor(dispatch::ioContext(), fd), fd(fd), path(std::move(path)), retry(dispatch::ioContext())
    {
        struct stat st {};
        if (::lstat(this->path.c_str(), &st) == 0)
            inode = st.st_ino;
    }

    asio::posix::stream_descriptor descriptor;
    const int fd;
    const std::filesystem::path path;
    ino_t inode = 0;
    asio::steady_timer retry;  // after running out of descriptors
};

std::shared_ptr<Listener> Listener::create(std::string machServiceName)
{
    return create(std::move(machServiceName), Options());
}

std::shared_ptr<Listener> Listener::create(std::string machServiceName, Options options)
{
    return std::make_shared<Listener>(Private{}, std::move(machServiceName), options);
}

Listener::Listener(Private, std::string name, Options options)
    : name_(std::move(name)), options_(options), queue_(dispatch::Queue::createSerial("xpc.listener." + name_))
{
}

Listener::~Listener()
{
    invalidate();
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool Listener::isListening() const
{
    std::lock_guard lock(mutex_);
    return state_ == State::Listening;
}

void Listener::resume()
{
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle)
        return;
    std::filesystem::path path;
    std::string failure;
    const int fd = detail::listenOnService(name_, options_.ownerOnly, path, failure);
    if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        logger().error("listener %{public}s: %{public}s", name_, failure);
        if (fd >= 0)
            ::close(fd);
        state_ = State::Stopped;
        return;
    }
    state_ = State::Listening;
    acceptor_ = std::make_shared<Acceptor>(fd, std::move(path));
    asio::post(dispatch::ioContext(), [self = shared_from_this(), acceptor = acceptor_] { self->acceptMore(acceptor); });
}

void Listener::acceptMore(const std::shared_ptr<Acceptor>& acceptor)
{
    acceptor->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read, [weak = weak_from_this(), acceptor](std::error_code ec) {
            if (ec)
                return;  // closed
            for (;;) {
                const int fd = ::accept4(acceptor->fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED)
                        continue;
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        // Readiness stays while the backlog waits: come back later instead of spinning.
                        acceptor->retry.expires_after(std::chrono::milliseconds(100));
                        acceptor->retry.async_wait([weak, acceptor](std::error_code timerEc) {
                            if (auto self = weak.lock(); self && !timerEc)
                                self->acceptMore(acceptor);
                        });
                        return;
                    }
                    break;
                }
                if (auto self = weak.lock())
                    self->adopt(fd);
                else
                    ::close(fd);
            }
            if (auto self = weak.lock())
                self->acceptMore(acceptor);
        });
}

void Listener::adopt(int fd)
{
    auto channel = detail::Channel::adopt(fd, detail::Channel::Peer::Unadmitted);
    if (!channel)
        return;
    const uid_t uid = channel->peerToken().euid();
    std::unique_lock lock(mutex_);
    const auto sameUser =
        std::count_if(waiting_.begin(), waiting_.end(), [uid](const Waiting& w) { return w.uid == uid; });
    if (state_ != State::Listening || waiting_.size() >= kMaxWaitingConnections ||
        static_cast<std::size_t>(sameUser) >= kMaxWaitingConnectionsPerUser) {
        lock.unlock();
        channel->close();
        return;
    }
    auto core = std::make_shared<detail::ConnectionCore>(
        name_, options_.testSessionLabel, std::move(channel),
        [weak = weak_from_this()](std::shared_ptr<detail::ConnectionCore> c) {
            auto self = weak.lock();
            auto connection = c->owner();
            if (!self || !connection) {
                c->invalidate(kConnectionInvalid);
                return;
            }
            self->queue_->async([self, connection] { self->decide(connection); });
        },
        [weak = weak_from_this()](const detail::ConnectionCore& c) {
            // Ended before the verdict (the peer left, sent something malformed, or was too slow):
            // its slot is free at once.
            if (auto self = weak.lock())
                self->leave(&c);
        });
    auto connection = std::make_shared<Connection>(Connection::Private{}, core);
    auto deadline = dispatch::after(kHelloDeadline, queue_, [weak = weak_from_this(), c = std::weak_ptr(connection)] {
        auto self = weak.lock();
        auto connection = c.lock();
        if (self && connection)
            self->expire(connection);
    });
    waiting_.push_back(Waiting{connection, uid, std::move(deadline)});
    lock.unlock();
    core->attach(connection);
}

std::shared_ptr<Connection> Listener::leave(const detail::ConnectionCore* core)
{
    std::shared_ptr<dispatch::Cancelable> deadline;
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                     [core](const Waiting& w) { return w.connection->core_.get() == core; });
        if (it == waiting_.end())
            return nullptr;
        deadline = std::move(it->deadline);
        connection = std::move(it->connection);
        waiting_.erase(it);
    }
    deadline->cancel();
    return connection;
}

void Listener::expire(const std::shared_ptr<Connection>& connection)
{
    if (!leave(connection->core_.get()))
        return;
    const AuditToken peer = connection->auditToken();
    logger().info("listener %{public}s: closing pid %d (uid %u): no hello within %d s", name_, static_cast<int>(peer.pid()),
                  static_cast<unsigned>(peer.euid()), static_cast<int>(kHelloDeadline.count()));
    connection->invalidate();
}

void Listener::decide(const std::shared_ptr<Connection>& connection)
{
    if (!leave(connection->core_.get()))
        return;  // refused already, by invalidate(), or ended
    std::shared_ptr<ListenerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Listening)
            delegate = delegate_.lock();
    }
    if (delegate && delegate->shouldAcceptNewConnection(*this, connection))
        connection->core_->accept();
    else
        connection->invalidate();
}

void Listener::invalidate()
{
    std::shared_ptr<Acceptor> acceptor;
    std::vector<Waiting> waiting;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Stopped && !acceptor_ && waiting_.empty())
            return;
        state_ = State::Stopped;
        acceptor = std::move(acceptor_);
        waiting = std::move(waiting_);
        waiting_.clear();
    }
    for (const auto& w : waiting) {
        w.deadline->cancel();
        w.connection->invalidate();
    }
    if (!acceptor)
        return;
    asio::post(dispatch::ioContext(), [acceptor] {
        // The name goes first, so that no new peer arrives; the peers already queued are closed
        // properly (their bytes may be counted as under way).
        struct stat st {};
        if (::lstat(acceptor->path.c_str(), &st) == 0 && st.st_ino == acceptor->inode)
            ::unlink(acceptor->path.c_str());
        for (int fd; (fd = ::accept4(acceptor->fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            if (auto channel = detail::Channel::adopt(fd))
                channel->close();
        std::error_code ignored;
        acceptor->retry.cancel();
        acceptor->descriptor.close(ignored);
    });
}

}  // namespace platform::xpc
