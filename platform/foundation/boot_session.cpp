/*
 * Reads one line from the kernel's boot id file; a failed open shows as a failed getline.
 */
#include "platform/foundation/boot_session.hpp"

#include <fstream>

namespace platform::foundation {

std::optional<std::string> bootSessionUUID()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!std::getline(in, id) || id.empty())
        return std::nullopt;
    return id;
}

}  // namespace platform::foundation
