#pragma once
// Watches whether the machine can reach the network: a monitor reports the path once when it starts
// and again whenever the path changes, on the queue it was given. Here the path is satisfied while a
// default route exists (rtnetlink, path_source.hpp); a change of the default routes is a change of the
// path even when the status stays. Once `cancel()` returns no report starts, and none still runs on
// another thread.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/delivery_gate.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/net/constants.hpp"

namespace platform::net {

struct Path {
    PathStatus status = PathStatus::invalid;
};

class PathWatch;

class PathMonitor {
public:
    PathMonitor();
    // Cancels.
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // Set both before `start`; reports without a queue run on the main queue.
    void setQueue(std::shared_ptr<dispatch::Queue> queue);
    void setUpdateHandler(std::function<void(const Path&)> handler);
    // Starts watching; a second start does nothing.
    void start();
    void cancel();

private:
    std::mutex mutex_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::function<void(const Path&)> handler_;
    std::shared_ptr<dispatch::DeliveryGate> gate_;
    std::shared_ptr<PathWatch> watch_;
    bool started_ = false;
};

// What watches the network for monitors: rtnetlink unless a test installed another source.
class PathWatch {
public:
    virtual ~PathWatch() = default;
    // No call of the watch's function starts after this returns.
    virtual void cancel() = 0;
};

class PathSource {
public:
    virtual ~PathSource() = default;
    // Calls `changed` with the current status before it returns or soon after, then at every change of
    // the path, on any thread, one call at a time.
    virtual std::shared_ptr<PathWatch> watch(std::function<void(PathStatus)> changed) = 0;
};

std::shared_ptr<PathSource> pathSource();
// Installs `source` (null: back to rtnetlink) and returns the one in force before.
std::shared_ptr<PathSource> installPathSource(std::shared_ptr<PathSource> source);

}  // namespace platform::net
