#include "platform/xpc/connection_queue.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/serial_backlog.hpp"
#include "platform/dispatch/thread_lifetime.hpp"
#include "platform/xpc/channel.hpp"

namespace platform::xpc::detail {

namespace {

using dispatch::detail::Block;

// Threads that ran a queue which then had nothing left to do, waiting to run another: a connection
// is set up and torn down in a few hundred microseconds, and starting and ending a thread for each
// of its two ends would cost more than everything else it does. At most kMaxIdle wait; more end.
//
// A thread may not start (the process is at its limit of threads, memory or descriptors). A queue
// that must run its blocks then waits in line for the next thread that goes idle or can be started,
// tried again every kRetry; a caller that cannot wait (a connection being set up) hears so at once
// and gives up that one connection.
class QueueThreads {
public:
    static constexpr std::size_t kMaxIdle = 16;
    static constexpr auto kRetry = std::chrono::milliseconds(100);

    // Never destroyed: a queue may still hand over work while the process exits.
    static QueueThreads& shared()
    {
        static auto* const threads = new QueueThreads();
        return *threads;
    }

    enum class When { Now, NowOrLater };

    // Runs `core` on an idle thread, else on a new one. When neither can be had now: false with
    // When::Now (`core` is not taken), else `core` waits for a thread and this returns true.
    bool run(std::shared_ptr<ConnectionQueue::Core> core, When when)
    {
        std::unique_lock lock(mutex_);
        const bool failing = failStarts_ > 0;
        if (failing)
            --failStarts_;
        if (!failing && ready_.size() < idle_) {
            ready_.push_back(std::move(core));
            // Outside the lock, so that the woken thread does not at once wait for it.
            lock.unlock();
            cv_.notify_one();
            return true;
        }
        lock.unlock();
        if (!failing && start(core))
            return true;
        if (when == When::Now)
            return false;
        lock.lock();
        ready_.push_back(std::move(core));
        retryLocked();
        return true;
    }

    // Tests: the next `count` requests for a thread get none, as if the system had none to give.
    void failStarts(int count)
    {
        std::lock_guard lock(mutex_);
        failStarts_ = count;
    }

private:
    QueueThreads() : retry_(dispatch::ioContext()) {}

    // Starts a thread of its own for `core`; false when the system gives none (or no descriptor for its
    // wake-up).
    bool start(std::shared_ptr<ConnectionQueue::Core>& core)
    {
        // The thread's wake-up, kept across the queues it runs.
        const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0)
            return false;
        try {
            std::thread([this, core, wakeFd]() mutable { loop(std::move(core), wakeFd); }).detach();
            return true;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        ::close(wakeFd);
        return false;
    }

    // Once kRetry has passed, starts threads for the queues that wait for one, while more wait than
    // idle threads will take; under the lock.
    void retryLocked()
    {
        if (retrying_)
            return;
        retrying_ = true;
        // The timer is only ever touched on the I/O loop.
        asio::post(dispatch::ioContext(), [this] { armRetry(); });
    }

    void armRetry()
    {
        retry_.expires_after(kRetry);
        retry_.async_wait([this](std::error_code) {
            for (;;) {
                std::unique_lock lock(mutex_);
                if (ready_.size() <= idle_) {
                    retrying_ = false;
                    return;
                }
                auto core = std::move(ready_.back());
                ready_.pop_back();
                lock.unlock();
                if (!start(core)) {
                    lock.lock();
                    ready_.push_back(std::move(core));
                    lock.unlock();
                    armRetry();
                    return;
                }
            }
        });
    }

    void loop(std::shared_ptr<ConnectionQueue::Core> core, int wakeFd);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<ConnectionQueue::Core>> ready_;
    std::size_t idle_ = 0;
    int failStarts_ = 0;
    bool retrying_ = false;
    asio::steady_timer retry_;
};

}  // namespace

// The queue has a thread only while it has something to do: blocks to run or a channel to watch.
// Without either it gives its thread back, and the next block or channel takes one again, so an
// ended connection that is still referenced holds no thread.
class ConnectionQueue::Core : public dispatch::detail::ParkHook, public std::enable_shared_from_this<Core> {
public:
    explicit Core(std::string label) : label_(std::move(label)), backlog_(false) {}

    void submit(Block block)
    {
        std::lock_guard lock(mutex_);
        backlog_.push(std::move(block));
        wakeLocked();
    }

    bool watch(std::shared_ptr<Channel> channel, std::weak_ptr<ChannelEvents> events)
    {
        std::lock_guard lock(mutex_);
        if (!attached_) {
            if (!QueueThreads::shared().run(shared_from_this(), QueueThreads::When::Now))
                return false;
            // The thread waits for this lock: it finds the channel once it gets it.
            attached_ = true;
            backlog_.setAttached(true);
        }
        channel->watch([weak = weak_from_this()] {
            if (auto core = weak.lock())
                core->wake();
        });
        watched_ = std::move(channel);
        events_ = std::move(events);
        wakeLocked();
        return true;
    }

    void wake()
    {
        std::lock_guard lock(mutex_);
        wakeLocked();
    }

    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        wakeLocked();
    }

    // Runs the queue on the calling thread until it has nothing left to do; `wakeFd` is the thread's
    // eventfd, which ends its waits.
    void run(int wakeFd)
    {
        ::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());
        std::unique_lock lock(mutex_);
        wakeFd_ = wakeFd;
        for (;;) {
            if (!backlog_.empty()) {
                Block block = backlog_.pop();
                lock.unlock();
                dispatch::detail::runQueued(this, label_, this, block);
                lock.lock();
                backlog_.setRunning(false);
                continue;
            }
            std::shared_ptr<Channel> channel = watched_;
            if (channel && (channel->isClosed() || released_)) {
                watched_.reset();
                events_.reset();
                lock.unlock();
                channel->finish();
                lock.lock();
                continue;
            }
            if (!channel)
                break;  // nothing to run or watch: a later block or channel takes a thread again
            waiting_ = true;
            lock.unlock();
            const short events = static_cast<short>(POLLIN | (channel->wantsWrite() ? POLLOUT : 0));
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {channel->fd(), events, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                abortWith("poll failed");
            // One read empties the counter.
            std::uint64_t ignored;
            if (fds[0].revents & POLLIN) {
                [[maybe_unused]] const ssize_t n = ::read(wakeFd, &ignored, sizeof ignored);
            }
            lock.lock();
            waiting_ = false;
            if (channel != watched_ || channel->isClosed())
                continue;
            if (fds[1].revents & POLLOUT) {
                lock.unlock();
                channel->flush();
                lock.lock();
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                auto listener = events_;
                backlog_.setRunning(true);
                lock.unlock();
                read(channel, listener);
                lock.lock();
                backlog_.setRunning(false);
            }
        }
        wakeFd_ = -1;
        attached_ = false;
        backlog_.setAttached(false);
    }

    const std::string& label() const { return label_; }

    void park() override
    {
        std::lock_guard lock(mutex_);
        backlog_.park();
    }

    void unpark() override
    {
        std::lock_guard lock(mutex_);
        backlog_.unpark();
    }

private:
    [[noreturn]] void abortWith(const std::string& what) const
    {
        dispatch::detail::abortWith("connection queue \"" + label_ + "\": " + what);
    }

    // Wakes the queue's thread, or gives the queue one when it has none; under the lock.
    void wakeLocked()
    {
        if (!attached_) {
            if (backlog_.empty() && !watched_)
                return;
            // Its blocks count as busy from now on: a thread is on its way.
            attached_ = true;
            backlog_.setAttached(true);
            QueueThreads::shared().run(shared_from_this(), QueueThreads::When::NowOrLater);
            return;
        }
        if (!waiting_)
            return;
        const std::uint64_t one = 1;
        // A full counter already wakes the thread; nothing else can fail here.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

    // Reads what the socket holds and delivers it, as a block of this queue.
    void read(const std::shared_ptr<Channel>& channel, const std::weak_ptr<ChannelEvents>& listener)
    {
        std::vector<Frame> frames;
        std::size_t count = 0;
        const Channel::Read result = channel->readAvailable(frames, count);
        // The bytes are with this queue now, which counts as busy while it delivers them.
        if (channel->isLocal() && count > 0)
            countLocalBytes(-static_cast<long long>(count));
        Block delivery{[&] {
                           auto events = listener.lock();
                           if (events && !frames.empty())
                               events->channelFrames(channel, frames);
                           if (events && result != Channel::Read::More)
                               events->channelClosed(channel, result);
                       },
                       nullptr};
        dispatch::detail::runQueued(this, label_, this, delivery);
        if (result != Channel::Read::More) {
            {
                std::lock_guard lock(mutex_);
                if (watched_ == channel) {
                    watched_.reset();
                    events_.reset();
                }
            }
            channel->finish();
        }
    }

    const std::string label_;
    std::mutex mutex_;
    int wakeFd_ = -1;  // the running thread's, while it runs the queue
    dispatch::detail::SerialBacklog backlog_;
    std::shared_ptr<Channel> watched_;
    std::weak_ptr<ChannelEvents> events_;
    bool attached_ = false;  // a thread runs the queue, or is on its way to
    bool waiting_ = false;
    bool released_ = false;
};

namespace {

void QueueThreads::loop(std::shared_ptr<ConnectionQueue::Core> core, int wakeFd)
{
    const dispatch::ThreadCryptoStateRelease release;
    for (;;) {
        core->run(wakeFd);
        core.reset();
        std::unique_lock lock(mutex_);
        if (idle_ >= kMaxIdle) {
            lock.unlock();
            // This thread ends now, possibly while the process exits (thread_lifetime.hpp).
            ::close(wakeFd);
            return;
        }
        ++idle_;
        cv_.wait(lock, [this] { return !ready_.empty(); });
        --idle_;
        core = std::move(ready_.front());
        ready_.pop_front();
    }
}

}  // namespace

std::shared_ptr<ConnectionQueue> ConnectionQueue::start(std::string label)
{
    // A thread keeps the core while it runs it; the handle may go first.
    return std::shared_ptr<ConnectionQueue>(new ConnectionQueue(std::move(label)));
}

ConnectionQueue::ConnectionQueue(std::string label) : Queue(label), core_(std::make_shared<Core>(std::move(label))) {}

ConnectionQueue::~ConnectionQueue()
{
    core_->release();
}

bool ConnectionQueue::isCurrent() const
{
    return dispatch::detail::currentQueue() == core_.get();
}

void ConnectionQueue::submit(std::function<void()> work, std::shared_ptr<dispatch::Activity> activity)
{
    core_->submit(Block{std::move(work), std::move(activity)});
}

bool ConnectionQueue::watch(std::shared_ptr<Channel> channel, std::weak_ptr<ChannelEvents> events)
{
    return core_->watch(std::move(channel), std::move(events));
}

void failThreadStartsForTests(int count)
{
    QueueThreads::shared().failStarts(count);
}

}  // namespace platform::xpc::detail
