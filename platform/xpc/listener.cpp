#include "platform/xpc/listener.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/log/logger.hpp"
#include "platform/security/peer_looks.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/xpc/connection_core.hpp"
#include "platform/xpc/constants.hpp"
#include "platform/xpc/service_socket.hpp"
#include "platform/xpc/unique_fd.hpp"

namespace platform::xpc {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "xpc");
}

std::atomic<int> acceptFailuresForTests{0};

// accept4, or (for tests) a failure as when the process has no descriptor left.
int acceptPeer(int fd)
{
    if (acceptFailuresForTests.load() > 0 && acceptFailuresForTests.fetch_sub(1) > 0) {
        errno = EMFILE;
        return -1;
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

namespace detail {

void failAcceptsForTests(int count)
{
    acceptFailuresForTests = count;
}

}  // namespace detail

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

struct Listener::Waiting {
    Waiting(detail::UniqueFd fd, uid_t uid, pid_t pid) : fd(std::move(fd)), uid(uid), pid(pid) {}
    ~Waiting()
    {
        // The socket is the channel's: the watch lets go of it, never closes it.
        if (descriptor && descriptor->is_open())
            descriptor->release();
    }

    detail::UniqueFd fd;  // until set-up makes the channel of it
    const uid_t uid;
    const pid_t pid;  // as the kernel gave it at accept
    std::shared_ptr<dispatch::Cancelable> deadline;  // for its hello, from the accept on

    std::mutex mutex;  // between set-up, the look and whoever ends the wait
    std::shared_ptr<detail::Channel> channel;
    std::shared_ptr<security::LookRequest> look;
    bool ended = false;
    bool handedOver = false;  // its verdict began: the socket is its connection's

    // Set up before the watch starts; from then on the I/O loop's.
    std::shared_ptr<security::PeerWitness> witness;
    std::uint64_t challenge = 0;
    std::optional<asio::posix::stream_descriptor> descriptor;
    detail::Channel::HelloBytes hello{};
    std::size_t have = 0;
    bool foreign = false;
    std::optional<Hello> said;  // once the whole hello came
    // Bytes of a peer in this process read and still counted as under way: until the verdict's block
    // is queued, which counts in their place, or the peer is closed.
    std::atomic<long long> counted{0};
};

namespace {

// Stops counting the bytes of `waiting` still counted as under way.
template <typename W>
void uncount(W& waiting)
{
    if (const long long bytes = waiting.counted.exchange(0); bytes > 0)
        detail::countLocalBytes(-bytes);
}

}  // namespace

bool ListenerDelegate::mayAdmitUser(Listener&, uid_t)
{
    return true;
}

std::optional<std::filesystem::path> Listener::servedAt(std::string_view name)
{
    return detail::servedAt(name);
}

std::shared_ptr<Listener> Listener::create(std::string machServiceName)
{
    return create(std::move(machServiceName), Options());
}

std::shared_ptr<Listener> Listener::create(std::string machServiceName, Options options)
{
    return std::make_shared<Listener>(Private{}, std::move(machServiceName), options);
}

Listener::Listener(Private, std::string name, Options options)
    : name_(std::move(name)),
      options_(options),
      queue_(dispatch::Queue::createSerial("xpc.listener." + name_)),
      screening_(dispatch::Queue::createSerial("xpc.listener.screening." + name_))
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

std::size_t Listener::waitingForVerdict() const
{
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::string Listener::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

bool Listener::nameTaken() const
{
    std::lock_guard lock(mutex_);
    return nameTaken_;
}

void Listener::resume()
{
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle)
        return;
    std::filesystem::path path;
    std::string failure;
    const int fd = detail::listenOnService(name_, options_.ownerOnly, path, failure, nameTaken_);
    // The kernel passes the writer's credentials with every piece a peer sends, from before the accept
    // on: the hello must be the peer's own (accepted sockets inherit the option).
    const int on = 1;
    if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        failure_ = fd < 0 ? failure : std::string("cannot set up its socket");
        logger().error("listener %{public}s: %{public}s", name_, failure_);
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
    // Peers that dial again as soon as they are closed can keep the backlog from ever running dry:
    // after a batch the loop's other work (the hellos of the peers already accepted) has its turn.
    constexpr int kAcceptBatch = 16;
    // After a failure to accept, the next try: the socket stays readable while the backlog waits, so
    // trying again at once would spin.
    constexpr auto kRetry = std::chrono::milliseconds(100);
    const auto retry = [weak = weak_from_this(), acceptor, kRetry] {
        acceptor->retry.expires_after(kRetry);
        acceptor->retry.async_wait([weak, acceptor](std::error_code timerEc) {
            if (auto self = weak.lock(); self && !timerEc)
                self->acceptMore(acceptor);
        });
    };
    acceptor->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read, [weak = weak_from_this(), acceptor, retry](std::error_code ec) {
            auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted)
                return;  // closed
            if (ec) {
                self->logAcceptFailure(ec.value());
                retry();
                return;
            }
            for (int accepted = 0; accepted < kAcceptBatch; ++accepted) {
                const int fd = acceptPeer(acceptor->fd);
                if (fd < 0) {
                    const int error = errno;
                    if (error == EINTR || error == ECONNABORTED)
                        continue;
                    if (error == EAGAIN || error == EWOULDBLOCK)
                        break;
                    // No descriptor or memory left, or anything else the kernel says: counted, and
                    // tried again later; the listener goes on.
                    self->logAcceptFailure(error);
                    retry();
                    return;
                }
                // Whatever becomes of this peer (arrive never throws), the listener goes on accepting.
                self->arrive(detail::UniqueFd(fd));
            }
            self->acceptMore(acceptor);
        });
}

void Listener::logAcceptFailure(int error)
{
    const std::string reason = std::strerror(error);
    if (const std::uint64_t count = acceptFailures_.count(reason))
        logger().error("listener %{public}s: cannot accept a connection: %{public}s (%llu times since the last such line)",
                       name_, reason, static_cast<unsigned long long>(count));
}

void Listener::arrive(detail::UniqueFd fd)
{
    // On the I/O loop: socket calls, counts and a look at a cached answer, nothing that reads a file or
    // waits for anyone. Whatever goes wrong closes this peer alone (its descriptor goes with `fd`).
    std::shared_ptr<Waiting> waiting;
    try {
        ucred cred {};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
            return;
        std::shared_ptr<ListenerDelegate> delegate;
        std::size_t waitingNow = 0, sameUser = 0, sameProcess = 0;
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Listening)
                delegate = delegate_.lock();
            waitingNow = waiting_.size();
            for (const auto& w : waiting_) {
                sameUser += w->uid == cred.uid ? 1 : 0;
                sameProcess += w->uid == cred.uid && w->pid == cred.pid ? 1 : 0;
            }
        }
        // A user who could never be admitted costs a look at its credentials and nothing more; the
        // delegate logs its own refusal.
        if (!delegate || !delegate->mayAdmitUser(*this, cred.uid))
            return;
        if (waitingNow >= kMaxWaitingConnections || sameUser >= kMaxWaitingConnectionsPerUser ||
            sameProcess >= kMaxWaitingConnectionsPerProcess) {
            logRefusal(cred.uid, cred.pid, "too many connections wait for their verdict");
            return;
        }
        // Passed with every piece from here on even on a system whose accepted sockets do not inherit it.
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        waiting = std::make_shared<Waiting>(std::move(fd), cred.uid, cred.pid);
        // The deadline runs from the accept on, so that a peer whose set-up takes long is closed too.
        waiting->deadline = armDeadline(waiting, kHelloDeadline, "no hello within the deadline");
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::Listening) {
                waiting->deadline->cancel();
                return;
            }
            waiting_.push_back(waiting);
        }
        screening_->async([self = shared_from_this(), waiting] { self->setUp(waiting); });
    } catch (...) {
        // No memory (or another failure) for this peer: it alone is closed.
        if (waiting) {
            leave(waiting);
            close(waiting);
        }
    }
}

void Listener::setUp(const std::shared_ptr<Waiting>& waiting)
{
    // On the screening queue: what the kernel keeps about the peer (its start time, its program, its
    // exec), never anything of the peer's own memory, and the challenge.
    try {
        auto channel = detail::Channel::adopt(waiting->fd.release());
        if (!channel) {
            refuse(waiting, nullptr);  // the peer is gone already
            return;
        }
        {
            std::lock_guard lock(waiting->mutex);
            waiting->channel = channel;
            if (waiting->ended) {
                channel->close();
                return;
            }
        }
        // A process whose look kept its deadline waiting a moment ago would keep this one's too.
        if (security::wentUnanswered(channel->peerToken())) {
            refuse(waiting, "a look at its process did not answer lately");
            return;
        }
        waiting->witness = security::PeerWitness::take(channel->peerToken());
        if (!waiting->witness ||
            RAND_bytes(reinterpret_cast<unsigned char*>(&waiting->challenge), sizeof waiting->challenge) != 1 ||
            !channel->send(challengeFrame(waiting->challenge))) {
            refuse(waiting, nullptr);
            return;
        }
        asio::post(dispatch::ioContext(), [weak = weak_from_this(), waiting] {
            auto self = weak.lock();
            if (!self)
                return;
            try {
                {
                    std::lock_guard lock(waiting->mutex);
                    if (waiting->ended)
                        return;
                    waiting->descriptor.emplace(dispatch::ioContext(), waiting->channel->fd());
                }
                self->awaitHello(waiting);
            } catch (...) {
                self->refuse(waiting, nullptr);
            }
        });
    } catch (...) {
        // No memory for this peer: it alone is closed.
        refuse(waiting, nullptr);
    }
}

void Listener::whenReadable(const std::shared_ptr<Waiting>& waiting, void (Listener::*then)(const std::shared_ptr<Waiting>&))
{
    waiting->descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                   [weak = weak_from_this(), waiting, then](std::error_code ec) {
                                       if (ec)
                                           return;  // it left the waiting set
                                       if (auto self = weak.lock())
                                           ((*self).*then)(waiting);
                                   });
}

void Listener::awaitHello(const std::shared_ptr<Waiting>& waiting)
{
    whenReadable(waiting, &Listener::heard);
}

std::shared_ptr<dispatch::Cancelable> Listener::armDeadline(const std::shared_ptr<Waiting>& waiting,
                                                           dispatch::Duration within, const char* why)
{
    return dispatch::after(within, screening_, [weak = weak_from_this(), w = std::weak_ptr(waiting), why] {
        if (auto self = weak.lock())
            asio::post(dispatch::ioContext(), [self, w, why] {
                auto waiting = w.lock();
                if (!waiting)
                    return;
                {
                    // Ended under the lock that its hand-over takes: the verdict cannot take it meanwhile.
                    std::lock_guard lock(waiting->mutex);
                    if (waiting->handedOver)
                        return;  // its verdict began
                    waiting->ended = true;
                }
                self->refuse(waiting, why);
            });
    });
}

void Listener::awaitEnd(const std::shared_ptr<Waiting>& waiting)
{
    whenReadable(waiting, &Listener::endedOrSaidMore);
}

void Listener::endedOrSaidMore(const std::shared_ptr<Waiting>& waiting)
{
    // Past its hello the peer may say nothing until its verdict: what comes now (its end, or more) is
    // only looked at, never read, since from its verdict on the socket is its connection's.
    const char* why = nullptr;
    {
        std::lock_guard lock(waiting->mutex);
        if (waiting->handedOver) {
            stopWatching(waiting);
            return;
        }
        if (!leftOrSaidMore(*waiting, why)) {
            awaitEnd(waiting);
            return;
        }
        // Its verdict must not hand it over now: it is refused.
        waiting->ended = true;
    }
    refuse(waiting, why);
}

bool Listener::leftOrSaidMore(const Waiting& waiting, const char*& why)
{
    std::uint8_t byte;
    const ssize_t n = ::recv(waiting.channel->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    why = n > 0 ? "it sent more than a hello" : nullptr;
    return true;
}

void Listener::heard(const std::shared_ptr<Waiting>& waiting)
{
    std::size_t read = 0;
    const auto result = waiting->channel->readHello(waiting->hello, waiting->have, waiting->foreign, read);
    if (waiting->foreign)
        waiting->witness->heardAnotherProcess();
    // Bytes a peer in this process sent stop counting as under way once this is done with them; a
    // whole hello's count until its verdict's block is queued, which counts in their place.
    if (waiting->channel->isLocal() && read > 0)
        waiting->counted += static_cast<long long>(read);
    try {
        std::optional<Hello> hello;
        switch (result) {
        case detail::Channel::HelloRead::More:
            uncount(*waiting);
            if (!beginsHello(waiting->hello.data(), waiting->have)) {
                refuse(waiting, "what it sends is no hello");
                return;
            }
            awaitHello(waiting);
            return;
        case detail::Channel::HelloRead::Ended:
            refuse(waiting, nullptr);
            return;
        case detail::Channel::HelloRead::TooLong:
            refuse(waiting, "it sent more than a hello");
            return;
        case detail::Channel::HelloRead::Complete:
            hello = parseHello(waiting->hello.data(), waiting->have);
            break;
        }
        if (!hello || hello->callId != waiting->challenge) {
            refuse(waiting, "its hello is not one of this version or does not answer the challenge");
            return;
        }
        waiting->said = *hello;
        // From its hello on, its verdict must begin by its own deadline, whatever its look does.
        if (waiting->deadline)
            waiting->deadline->cancel();
        waiting->deadline = armDeadline(waiting, kVerdictDeadline, "its verdict did not come within the deadline");
        // Its look; meanwhile its socket stays watched, so that a peer that hangs up (or says more)
        // leaves its slot at once.
        auto look = security::requestLook(
            waiting->witness->token(), waiting->witness->program(),
            [weak = weak_from_this(), waiting](std::shared_ptr<const security::ProcessLook> look, const char* why) {
                if (auto self = weak.lock())
                    self->looked(waiting, look, why);
            });
        {
            std::lock_guard lock(waiting->mutex);
            if (!waiting->ended) {
                waiting->look = std::move(look);
                look = nullptr;
            }
        }
        if (look) {
            look->cancel();  // refused meanwhile
            return;
        }
        awaitEnd(waiting);
    } catch (...) {
        // No memory for this peer: it alone is closed.
        refuse(waiting, nullptr);
    }
}

void Listener::looked(const std::shared_ptr<Waiting>& waiting, const std::shared_ptr<const security::ProcessLook>& look,
                      const char* why)
{
    {
        std::lock_guard lock(mutex_);
        if (std::find(waiting_.begin(), waiting_.end(), waiting) == waiting_.end())
            return;  // refused already, or the listener was invalidated
    }
    if (!look->answered()) {
        refuse(waiting, why ? why : "no look at its process could be made");
        return;
    }
    // Its verdict judges it by this look alone: one that could not read its program, or found it gone
    // (or in another exec), has nothing to judge.
    if (look->outcome == security::ProcessLook::Outcome::Unreadable) {
        refuse(waiting, ("its program link could not be read (" + look->errorName() + ")").c_str());
        return;
    }
    if (look->outcome == security::ProcessLook::Outcome::Gone) {
        refuse(waiting, "its process was gone, or ran another program, when looked at");
        return;
    }
    // Its socket stays watched while the verdict waits its turn.
    waiting->witness->judged(look);
    queue_->async([self = shared_from_this(), waiting] { self->decide(waiting); });
    uncount(*waiting);
}

bool Listener::leave(const std::shared_ptr<Waiting>& waiting)
{
    std::lock_guard lock(mutex_);
    const auto it = std::find(waiting_.begin(), waiting_.end(), waiting);
    if (it == waiting_.end())
        return false;
    waiting_.erase(it);
    return true;
}

void Listener::stopWatching(const std::shared_ptr<Waiting>& waiting)
{
    if (waiting->deadline)
        waiting->deadline->cancel();
    if (waiting->descriptor && waiting->descriptor->is_open())
        waiting->descriptor->release();
}

void Listener::close(const std::shared_ptr<Waiting>& waiting)
{
    stopWatching(waiting);
    std::shared_ptr<detail::Channel> channel;
    std::shared_ptr<security::LookRequest> look;
    {
        std::lock_guard lock(waiting->mutex);
        waiting->ended = true;
        // From its verdict on the socket is its connection's, which closes it when it ends: closed here
        // (a listener ended while the verdict is made), it would end under the connection unseen.
        if (!waiting->handedOver)
            channel = waiting->channel;
        look = std::move(waiting->look);
    }
    // A look nobody else waits for is killed.
    if (look)
        look->cancel();
    uncount(*waiting);
    // Without a channel yet, set-up sees the end and closes the socket.
    if (channel)
        channel->close();
}

void Listener::refuse(const std::shared_ptr<Waiting>& waiting, const char* why)
{
    if (!leave(waiting))
        return;
    close(waiting);
    if (why)
        logRefusal(waiting->uid, waiting->pid, why);
}

void Listener::logRefusal(uid_t uid, pid_t pid, const char* why)
{
    if (const auto due = refusals_.count(uid))
        logger().info("listener %{public}s: refused a connection of uid %u (pid %d): %{public}s%{public}s", name_,
                      static_cast<unsigned>(uid), static_cast<int>(pid), std::string(why), due.tally("refusals"));
}

void Listener::decide(const std::shared_ptr<Waiting>& waiting)
{
    std::shared_ptr<ListenerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (std::find(waiting_.begin(), waiting_.end(), waiting) == waiting_.end())
            return;  // refused meanwhile, or the listener was invalidated
        if (state_ == State::Listening)
            delegate = delegate_.lock();
    }
    // From here on the socket is its connection's: the watch lets go of it, and reads nothing more. A
    // peer that left (or said more) since its look came is refused without a verdict, whether or not the
    // I/O loop saw it yet.
    {
        std::lock_guard lock(waiting->mutex);
        if (waiting->ended)
            return;  // it left, or said more, a moment ago
        if (const char* why = nullptr; leftOrSaidMore(*waiting, why)) {
            waiting->ended = true;
            asio::post(dispatch::ioContext(), [self = shared_from_this(), waiting, why] { self->refuse(waiting, why); });
            return;
        }
        waiting->handedOver = true;
    }
    asio::post(dispatch::ioContext(), [waiting] { stopWatching(waiting); });
    std::shared_ptr<Connection> connection;
    try {
        auto core = std::make_shared<detail::ConnectionCore>(name_, options_.testSessionLabel, waiting->channel,
                                                             *waiting->said, waiting->witness);
        connection = std::make_shared<Connection>(Connection::Private{}, core);
        core->attach(connection);
    } catch (...) {
        // No memory for this peer: it alone is closed (its watch is the I/O loop's to stop).
        leave(waiting);
        asio::post(dispatch::ioContext(), [waiting] { close(waiting); });
        return;
    }
    if (delegate && delegate->shouldAcceptNewConnection(*this, connection))
        connection->core_->accept();
    else
        connection->invalidate();
    // With its verdict the peer leaves its slot.
    leave(waiting);
}

void Listener::invalidate()
{
    std::shared_ptr<Acceptor> acceptor;
    std::vector<std::shared_ptr<Waiting>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Stopped && !acceptor_ && waiting_.empty())
            return;
        state_ = State::Stopped;
        acceptor = std::move(acceptor_);
        waiting = std::move(waiting_);
        waiting_.clear();
    }
    // Their watches are the I/O loop's to stop.
    for (const auto& w : waiting)
        asio::post(dispatch::ioContext(), [w] { close(w); });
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
