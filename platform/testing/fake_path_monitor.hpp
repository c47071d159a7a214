#pragma once
// The sandbox's path source: the test sets the path's status, and every started monitor reports it on
// its queue (a monitor reports the current status when it starts). The path starts satisfied. A status
// set again counts as a change, as a new network with the same status would.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/path_monitor.hpp"

namespace platform::testing {

class FakePathMonitor : public net::PathSource {
public:
    void setStatus(net::PathStatus status);
    net::PathStatus status() const;
    // Monitors that watch now.
    std::size_t watchers() const;

    std::shared_ptr<net::PathWatch> watch(std::function<void(net::PathStatus)> changed) override;

private:
    class Watch;

    mutable std::mutex mutex_;
    net::PathStatus status_ = net::PathStatus::satisfied;
    std::vector<std::weak_ptr<Watch>> watches_;
};

}  // namespace platform::testing
