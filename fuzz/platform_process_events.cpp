// Feeds arbitrary bytes to the reader of the kernel's process events as one datagram of its connector.
// No input may read outside the datagram, and an exec it finds names a process.
#include <cstdint>
#include <cstdlib>

#include <linux/cn_proc.h>

#include "platform/security/exec_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::security::detail::forEachProcessEvent(data, size, [](const auto& event) {
        if (event.what == proc_event::PROC_EVENT_EXEC && event.execTgid <= 0)
            std::abort();
    });
    return 0;
}
