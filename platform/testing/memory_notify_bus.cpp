/*
 * Hands a posted name to the inherited deliver, then answers OK unconditionally.
 */
#include "platform/testing/memory_notify_bus.hpp"

namespace platform::testing {

std::uint32_t MemoryNotifyBus::post(const std::string& name)
{
    deliver(name);
    return notify::NOTIFY_STATUS_OK;
}

}  // namespace platform::testing
