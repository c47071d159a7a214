#pragma once
// File operations the way the frameworks' file manager offers them: each returns nullopt on success
// and otherwise the POSIX-domain error of the call that failed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/foundation/data.hpp"
#include "platform/foundation/error.hpp"

namespace platform::foundation {

// Creates the folder; with `withIntermediates`, also its missing parents, and an existing folder is
// then no error. New folders get `mode` as narrowed by the umask.
std::optional<Error> createDirectory(const std::filesystem::path& path, bool withIntermediates, mode_t mode = 0777);

// Whether something exists at the path (symbolic links followed).
bool fileExists(const std::filesystem::path& path);

// Removes a file, a symbolic link (not its target) or a folder with everything in it.
std::optional<Error> removeItem(const std::filesystem::path& path);

// Copies a regular file to a new file that takes the source's permission bits; fails when the target
// exists (also as a symbolic link).
std::optional<Error> copyItem(const std::filesystem::path& from, const std::filesystem::path& to);

// The size of a file in bytes.
std::optional<Error> fileSize(const std::filesystem::path& path, std::uint64_t& size);

// Reads the whole file into `out`. A file longer than `maxSize` is not read: the error is EFBIG.
std::optional<Error> readFile(const std::filesystem::path& path, Data& out,
                              std::size_t maxSize = std::numeric_limits<std::size_t>::max());

// Replaces the file with `bytes` so that readers see either the old file whole or the new one whole:
// the bytes go to a temporary file in the same folder, which is synced and then renamed over the path.
// On failure the old file is untouched and the temporary file removed. The new file has exactly `mode`.
std::optional<Error> writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

}  // namespace platform::foundation
