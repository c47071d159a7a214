#include "platform/dispatch/queue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/dispatch/activity.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/serial_backlog.hpp"
#include "platform/dispatch/thread_lifetime.hpp"

namespace platform::dispatch {

namespace {

using detail::abortWith;
using detail::Block;
using detail::currentQueue;

void runOne(const void* queue, const std::string& label, detail::ParkHook* hook, Block& block)
{
    detail::runQueued(queue, label, hook, block);
}

void nameThread(const std::string& label)
{
    // Thread names are limited to 15 bytes.
    ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
}

// The state of a serial queue, shared by its handle and the thread that runs it.
class SerialCore : public detail::ParkHook {
public:
    // `ownThread`: a thread is being started for the queue, so its blocks count as busy from now on.
    SerialCore(std::string label, bool ownThread) : label_(std::move(label)), backlog_(ownThread) {}

    void submit(Block block)
    {
        std::lock_guard lock(mutex_);
        backlog_.push(std::move(block));
        cv_.notify_one();
    }

    // Runs blocks on the calling thread until the handle is gone and nothing is queued, or until
    // `stop()`.
    void run()
    {
        std::unique_lock lock(mutex_);
        backlog_.setAttached(true);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || released_ || !backlog_.empty(); });
            if (stop_ || backlog_.empty())
                break;
            Block block = backlog_.pop();
            lock.unlock();
            runOne(this, label_, this, block);
            lock.lock();
            backlog_.setRunning(false);
        }
        stop_ = false;
        backlog_.setAttached(false);
    }

    void stop()
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        cv_.notify_all();
    }

    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    void discard()
    {
        std::deque<Block> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped = backlog_.takeAll();
        }
    }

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
    const std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    detail::SerialBacklog backlog_;
    bool released_ = false;
    bool stop_ = false;
};

class SerialQueue : public Queue {
public:
    SerialQueue(std::string label, bool ownThread)
        : Queue(label), core_(std::make_shared<SerialCore>(std::move(label), ownThread))
    {
    }

    ~SerialQueue() override { core_->release(); }

    static std::shared_ptr<SerialQueue> start(std::string label)
    {
        auto queue = std::make_shared<SerialQueue>(std::move(label), true);
        // The thread keeps the core and a copy of the label; the handle may go first. Once the handle
        // is gone and the backlog is empty the thread ends, whenever that is (thread_lifetime.hpp).
        std::thread([core = queue->core_, label = queue->label()]() mutable {
            const ThreadCryptoStateRelease release;
            nameThread(label);
            core->run();
        }).detach();
        return queue;
    }

    bool isCurrent() const override { return currentQueue() == core_.get(); }
    void submit(std::function<void()> work, std::shared_ptr<Activity> activity) override
    {
        core_->submit(Block{std::move(work), std::move(activity)});
    }

    SerialCore& core() { return *core_; }

private:
    std::shared_ptr<SerialCore> core_;
};

// The global queue's workers. Workers stay once started and wait for more work.
class Pool : public Queue {
public:
    static constexpr int kMaxWorkers = 64;

    Pool() : Queue("global") {}

    bool isCurrent() const override { return currentQueue() == this; }

    void submit(std::function<void()> work, std::shared_ptr<Activity> activity) override
    {
        std::lock_guard lock(mutex_);
        items_.push_back(Block{std::move(work), std::move(activity)});
        // Each idle worker takes one block; start another worker for a block that no idle one will take.
        if (items_.size() <= static_cast<std::size_t>(idle_))
            cv_.notify_one();
        else if (workers_ < kMaxWorkers) {
            ++workers_;
            // Workers stay for the process; one may be running a block while it exits
            // (thread_lifetime.hpp).
            std::thread([this] { workerLoop(); }).detach();
        }
        updateBusy();
    }

private:
    class Worker : public detail::ParkHook {
    public:
        explicit Worker(Pool& pool) : pool_(pool) {}
        void park() override
        {
            std::lock_guard lock(pool_.mutex_);
            --pool_.runningUnparked_;
            pool_.updateBusy();
        }
        void unpark() override
        {
            std::lock_guard lock(pool_.mutex_);
            ++pool_.runningUnparked_;
            pool_.updateBusy();
        }

    private:
        Pool& pool_;
    };

    void workerLoop()
    {
        nameThread("platform.pool");
        Worker worker(*this);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return !items_.empty(); });
            --idle_;
            Block block = std::move(items_.front());
            items_.pop_front();
            ++runningUnparked_;
            updateBusy();
            lock.unlock();
            runOne(this, label(), &worker, block);
            lock.lock();
            --runningUnparked_;
            updateBusy();
        }
    }

    // Busy units: workers running an unparked block, plus one while blocks wait for a worker.
    void updateBusy()
    {
        const long busy = runningUnparked_ + (items_.empty() ? 0 : 1);
        if (busy != countedBusy_) {
            detail::addBusy(busy - countedBusy_);
            countedBusy_ = busy;
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Block> items_;
    int workers_ = 0;
    int idle_ = 0;
    long runningUnparked_ = 0;
    long countedBusy_ = 0;
};

// Never destroyed: whoever runs it may still do so while the process exits.
const std::shared_ptr<SerialQueue>& mainSerial()
{
    static auto* const queue = new std::shared_ptr<SerialQueue>(std::make_shared<SerialQueue>("main", false));
    return *queue;
}

}  // namespace

std::shared_ptr<Queue> Queue::createSerial(std::string label)
{
    return SerialQueue::start(std::move(label));
}

void Queue::async(std::function<void()> work)
{
    submit(std::move(work), nullptr);
}

bool Queue::waitForQueuedWork(Time deadline)
{
    if (isCurrent())
        abortWith("a wait for the work of the queue it runs on, \"" + label() + "\"");
    const auto done = std::make_shared<Semaphore>();
    async([done] { done->signal(); });
    return done->wait(deadline);
}

void Queue::sync(const std::function<void()>& work)
{
    if (isCurrent())
        abortWith("sync onto the queue it runs on, \"" + label() + "\"");
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    submit(
        [&] {
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(mutex);
            done = true;
            cv.notify_all();
        },
        nullptr);
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
    if (error)
        std::rethrow_exception(error);
}

std::shared_ptr<Queue> mainQueue()
{
    return mainSerial();
}

std::shared_ptr<Queue> globalQueue()
{
    static auto* const pool = new std::shared_ptr<Queue>(std::make_shared<Pool>());
    return *pool;
}

void main()
{
    mainSerial()->core().run();
    std::abort();  // unreachable: the main queue's handle is never released and nobody stops it
}

void runMainQueueUntilStopped()
{
    mainSerial()->core().run();
}

void stopMainQueue()
{
    mainSerial()->core().stop();
}

void discardMainQueue()
{
    mainSerial()->core().discard();
}

}  // namespace platform::dispatch
