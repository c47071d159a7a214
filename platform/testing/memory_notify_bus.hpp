#pragma once
// The sandbox's notification backend. Posts of this process reach its registrations at once, from the
// posting thread, so a `settle()` after a post sees the deliveries run; posts always succeed (the test
// plays root). It also watches its folder like the real backend, so a post that another process makes
// there with a FileBus of its own reaches the registrations here.

#include "platform/notify/file_bus.hpp"

namespace platform::testing {

class MemoryNotifyBus : public notify::FileBus {
public:
    using FileBus::FileBus;
    std::uint32_t post(const std::string& name) override;
};

}  // namespace platform::testing
