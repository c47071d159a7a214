#pragma once
// The identifier of the current boot: the kernel's random boot id, which changes at every boot.

#include <optional>
#include <string>

namespace platform::foundation {

// The text of /proc/sys/kernel/random/boot_id without its line feed; nullopt when it cannot be read.
std::optional<std::string> bootSessionUUID();

}  // namespace platform::foundation
