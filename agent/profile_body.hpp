#pragma once
// Reading a profile's text, which the application writes into the group container as
// "profiles/<id>.crvn". The agent only reads it, whole, for the extension.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/foundation/data.hpp"
#include "platform/foundation/error.hpp"

namespace companion {

// Where the text of `profileId` (a valid identifier) lives; nullopt without a group container.
std::optional<std::filesystem::path> profileBodyPath(std::string_view profileId);

struct ProfileBody {
    platform::foundation::Data text;  // set when the read succeeded
    // The system's error of a failed open or read; none for a read that succeeded or for a file that
    // is not a regular file.
    std::optional<platform::foundation::Error> error;
    bool notRegular = false;  // the path names something other than a regular file (not read)
};

// Reads at most `maxSize` + 1 bytes of the regular file at `path`. The open does not block, so a FIFO
// or a device planted in the folder cannot stall the caller; anything but a regular file reads as
// nothing.
ProfileBody readProfileBody(const std::filesystem::path& path, std::size_t maxSize);

}  // namespace companion
