#include "platform/xpc/connection_queue.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/dispatch/activity.hpp"
#include "platform/xpc/channel.hpp"

namespace platform::xpc::detail {

namespace {

struct Block {
    std::function<void()> work;
    std::shared_ptr<dispatch::Activity> activity;
};

thread_local const ConnectionQueue::Core* currentCore = nullptr;

}  // namespace

class ConnectionQueue::Core : public dispatch::detail::ParkHook {
public:
    explicit Core(std::string label) : label_(std::move(label)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (wakeFd_ < 0)
            abortWith("cannot make an eventfd");
    }
    ~Core() override { ::close(wakeFd_); }

    void submit(Block block)
    {
        std::lock_guard lock(mutex_);
        if (running_ && parked_)
            releaseActivity(block);
        items_.push_back(std::move(block));
        updateBusy();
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
            if (!items_.empty()) {
                Block block = std::move(items_.front());
                items_.pop_front();
                running_ = true;
                updateBusy();
                lock.unlock();
                runOne(std::move(block.activity), block.work);
                lock.lock();
                running_ = false;
                updateBusy();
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
                running_ = true;
                updateBusy();
                lock.unlock();
                read(channel, listener);
                lock.lock();
                running_ = false;
                updateBusy();
            }
        }
        attached_ = false;
        updateBusy();
    }

    const std::string& label() const { return label_; }

    void park() override
    {
        std::lock_guard lock(mutex_);
        parked_ = true;
        // Blocks behind a parked one cannot start before someone else acts: to a manual clock they are
        // parked too.
        for (Block& b : items_)
            releaseActivity(b);
        updateBusy();
    }

    void unpark() override
    {
        std::lock_guard lock(mutex_);
        parked_ = false;
        updateBusy();
    }

private:
    [[noreturn]] void abortWith(const std::string& what) const
    {
        std::fprintf(stderr, "xpc: connection queue \"%s\": %s\n", label_.c_str(), what.c_str());
        std::abort();
    }

    void wakeLocked()
    {
        if (!waiting_)
            return;
        const std::uint64_t one = 1;
        // A full counter already wakes the thread; nothing else can fail here.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

    static void releaseActivity(Block& block)
    {
        if (block.activity) {
            block.activity->leave();
            block.activity.reset();
        }
    }

    void updateBusy()
    {
        const bool busy = attached_ && (running_ ? !parked_ : !items_.empty());
        if (busy != countedBusy_) {
            countedBusy_ = busy;
            dispatch::detail::addBusy(busy ? 1 : -1);
        }
    }

    // Runs `work` as a block of this queue.
    void runOne(std::shared_ptr<dispatch::Activity> activity, const std::function<void()>& work)
    {
        const Core* outer = std::exchange(currentCore, this);
        try {
            dispatch::detail::runBlock(this, std::move(activity), work);
        } catch (const std::exception& e) {
            abortWith(std::string("a block threw: ") + e.what());
        } catch (...) {
            abortWith("a block threw a non-standard exception");
        }
        currentCore = outer;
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
        runOne(nullptr, [&] {
            auto events = listener.lock();
            if (events && !frames.empty())
                events->channelFrames(channel, frames);
            if (events && result != Channel::Read::More)
                events->channelClosed(channel, result == Channel::Read::Malformed);
        });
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
    std::deque<Block> items_;
    std::shared_ptr<Channel> watched_;
    std::weak_ptr<ChannelEvents> events_;
    bool attached_ = true;  // a thread starts with the queue, so its blocks count as busy at once
    bool running_ = false;
    bool parked_ = false;
    bool waiting_ = false;
    bool released_ = false;
    bool countedBusy_ = false;
};

std::shared_ptr<ConnectionQueue> ConnectionQueue::start(std::string label)
{
    auto queue = std::shared_ptr<ConnectionQueue>(new ConnectionQueue(std::move(label)));
    // The thread keeps the core; the handle may go first.
    std::thread([core = queue->core_] { core->run(); }).detach();
    return queue;
}

ConnectionQueue::ConnectionQueue(std::string label) : Queue(label), core_(std::make_shared<Core>(std::move(label))) {}

ConnectionQueue::~ConnectionQueue()
{
    core_->release();
}

bool ConnectionQueue::isCurrent() const
{
    return currentCore == core_.get();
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
