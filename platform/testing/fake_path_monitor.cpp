/*
 * Hands each status the test sets to the watches still alive. The monitor keeps only weak
 * pointers, so a watch lives as long as its owner holds it. The list and the status share one
 * mutex, which is released before callbacks run, so a callback may ask for the status or set a new
 * one.
 */
#include "platform/testing/fake_path_monitor.hpp"

#include "platform/dispatch/delivery_gate.hpp"

namespace platform::testing {

class FakePathMonitor::Watch : public net::PathWatch {
public:
    explicit Watch(std::function<void(net::PathStatus)> changed) : changed_(std::move(changed)) {}

    void report(net::PathStatus status)
    {
        // Goes through the gate, so that a watch cancelled after `setStatus` collected it is not
        // called any more.
        gate_.run([&] { changed_(status); });
    }
    void cancel() override { gate_.close(); }
    bool isCancelled() const { return gate_.isClosed(); }

private:
    const std::function<void(net::PathStatus)> changed_;
    dispatch::DeliveryGate gate_;
};

void FakePathMonitor::setStatus(net::PathStatus status)
{
    std::vector<std::shared_ptr<Watch>> watches;
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        for (const auto& w : watches_)
            if (auto watch = w.lock())
                watches.push_back(std::move(watch));
    }
    for (const auto& w : watches)
        w->report(status);
}

net::PathStatus FakePathMonitor::status() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

std::size_t FakePathMonitor::watchers() const
{
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // A cancelled watch stays in the list while its owner holds it, so being alive is not enough
    // to count.
    for (const auto& w : watches_)
        if (auto watch = w.lock(); watch && !watch->isCancelled())
            ++n;
    return n;
}

std::shared_ptr<net::PathWatch> FakePathMonitor::watch(std::function<void(net::PathStatus)> changed)
{
    auto watch = std::make_shared<Watch>(std::move(changed));
    net::PathStatus status;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(watches_, [](const auto& w) { return w.expired(); });
        watches_.push_back(watch);
        // Read under the same lock that adds the watch, so no change is missed: a concurrent
        // `setStatus` either came earlier and is read here, or finds the new watch and reports to
        // it.
        status = status_;
    }
    // The first report comes before the caller has the returned handle.
    watch->report(status);
    return watch;
}

}  // namespace platform::testing
