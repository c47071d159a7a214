#pragma once
// Reads a whole small file the security code depends on (a key file, the password store, the
// code-identity registry) into wiped memory, judging the file by what the opened descriptor is, so
// that nothing can be swapped in between the check and the read. Internal to platform/security.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>

#include "platform/security/secret.hpp"

namespace platform::security::detail {

enum class FileRead {
    Read,      // `out` holds the file
    Missing,   // no such file
    Refused,   // not a regular file, refused by `accept`, larger than the cap, or a symbolic link
               // when links are not followed
    Failed,    // the system refused to open or read it
};

FileRead readBoundedFile(const std::filesystem::path& path, bool followLinks, std::size_t maxBytes,
                         const std::function<bool(const struct stat&)>& accept, SecretBytes& out);

}  // namespace platform::security::detail
