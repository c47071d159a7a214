/*
 * Turns status changes from the process-wide path source into handler calls on a queue. Starting a
 * monitor gives the source a function that holds the queue, the handler and a fresh gate;
 * cancelling stops the watch, then closes that gate. The mutex guards the monitor's fields, and a
 * report never takes it.
 */
#include "platform/net/path_monitor.hpp"

#include "platform/dispatch/replaceable.hpp"
#include "platform/net/netlink_path_source.hpp"

namespace platform::net {

namespace {

dispatch::Replaceable<PathSource>& installed()
{
    // Never destroyed: monitors may be cancelled while the process exits.
    static auto* const source = new dispatch::Replaceable<PathSource>(std::make_shared<NetlinkPathSource>());
    return *source;
}

}  // namespace

std::shared_ptr<PathSource> pathSource()
{
    return installed().get();
}

std::shared_ptr<PathSource> installPathSource(std::shared_ptr<PathSource> source)
{
    return installed().install(std::move(source));
}

PathMonitor::PathMonitor() = default;

PathMonitor::~PathMonitor()
{
    cancel();
}

void PathMonitor::setQueue(std::shared_ptr<dispatch::Queue> queue)
{
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
}

void PathMonitor::setUpdateHandler(std::function<void(const Path&)> handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void PathMonitor::start()
{
    std::lock_guard lock(mutex_);
    if (started_)
        return;
    started_ = true;
    gate_ = std::make_shared<dispatch::DeliveryGate>();
    // Copies the queue and the handler, so setting either after the start changes nothing for this
    // watch.
    auto report = [gate = gate_, queue = queue_ ? queue_ : dispatch::mainQueue(), handler = handler_](PathStatus status) {
        if (!gate->isClosed())
            queue->async([gate, handler, status] {
                gate->run([&] {
                    if (handler)
                        handler(Path{status});
                });
            });
    };
    watch_ = pathSource()->watch(std::move(report));
}

void PathMonitor::cancel()
{
    // Moved out so that the lock is free while the close waits for a running handler, which may
    // itself call this monitor. A second cancel finds both null.
    std::shared_ptr<PathWatch> watch;
    std::shared_ptr<dispatch::DeliveryGate> gate;
    {
        std::lock_guard lock(mutex_);
        watch = std::move(watch_);
        gate = std::move(gate_);
    }
    if (watch)
        watch->cancel();
    if (gate)
        gate->close();
}

}  // namespace platform::net
