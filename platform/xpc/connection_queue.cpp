#include "platform/xpc/connection_queue.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/dispatch/ending_threads.hpp"
#include "platform/dispatch/serial_backlog.hpp"
#include "platform/xpc/channel.hpp"

namespace platform::xpc::detail {

namespace {

using dispatch::detail::Block;

}  // namespace

class ConnectionQueue::Core : public dispatch::detail::ParkHook {
public:
    // A thread starts with the queue, so its blocks count as busy at once.
    explicit Core(std::string label)
        : label_(std::move(label)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), backlog_(true)
    {
        if (wakeFd_ < 0)
            abortWith("cannot make an eventfd");
    }
    ~Core() override { ::close(wakeFd_); }

    void submit(Block block)
    {
        std::lock_guard lock(mutex_);
        backlog_.push(std::move(block));
        wakeLocked();
    }

    void watch(std::shared_ptr<Channel> channel, std::weak_ptr<ChannelEvents> events, const std::shared_ptr<Core>& self)
    {
        channel->watch([weak = std::weak_ptr<Core>(self)] {
            if (auto core = weak.lock())
                core->wake();
        });
        std::lock_guard lock(mutex_);
        watched_ = std::move(channel);
        events_ = std::move(events);
        wakeLocked();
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

    void run()
    {
        ::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());
        std::unique_lock lock(mutex_);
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
            if (released_)
                break;
            waiting_ = true;
            lock.unlock();
            const short events = channel ? static_cast<short>(POLLIN | (channel->wantsWrite() ? POLLOUT : 0)) : 0;
            pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {channel ? channel->fd() : -1, events, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                abortWith("poll failed");
            std::uint64_t ignored;
            while (::read(wakeFd_, &ignored, sizeof ignored) > 0) {
            }
            lock.lock();
            waiting_ = false;
            if (!channel || channel != watched_ || channel->isClosed())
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

    void wakeLocked()
    {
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
                               events->channelClosed(channel, result == Channel::Read::Malformed);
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
    const int wakeFd_;
    std::mutex mutex_;
    dispatch::detail::SerialBacklog backlog_;
    std::shared_ptr<Channel> watched_;
    std::weak_ptr<ChannelEvents> events_;
    bool waiting_ = false;
    bool released_ = false;
};

std::shared_ptr<ConnectionQueue> ConnectionQueue::start(std::string label)
{
    auto queue = std::shared_ptr<ConnectionQueue>(new ConnectionQueue(std::move(label)));
    // The thread keeps the core; the handle may go first.
    std::thread([core = queue->core_]() mutable {
        core->run();
        core.reset();
        dispatch::detail::threadEnded();
    }).detach();
    queue->threadStarted_ = true;
    return queue;
}

ConnectionQueue::ConnectionQueue(std::string label) : Queue(label), core_(std::make_shared<Core>(std::move(label))) {}

ConnectionQueue::~ConnectionQueue()
{
    if (threadStarted_)
        dispatch::detail::threadEnding();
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

void ConnectionQueue::watch(std::shared_ptr<Channel> channel, std::weak_ptr<ChannelEvents> events)
{
    core_->watch(std::move(channel), std::move(events), core_);
}

}  // namespace platform::xpc::detail
