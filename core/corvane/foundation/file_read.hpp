#pragma once
// Whole-file readers for profiles, certificates, keys and other configuration files. A file is read in one
// request into a buffer of exactly its size; a caller-given maximum keeps an oversized file from being
// read at all. Paths appear in the messages in printable form (at most FILE_PATH_MESSAGE_MAX characters),
// since a path may itself come from a profile.

#include <cstdint>
#include <string>
#include <utility>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"

namespace corvane {

// Base of the file failures; its subclasses carry the bare message, with no class-name prefix.
class file_exception : public Exception {
protected:
    explicit file_exception(std::string message) : Exception(std::move(message)) {}
};

#define CRVN_FILE_EXCEPTION(C)                                                \
    class C : public ::corvane::file_exception {                              \
    public:                                                                   \
        explicit C(std::string message) : file_exception(std::move(message)) {} \
    }

CRVN_FILE_EXCEPTION(open_file_error);  // "cannot open for read: ", "cannot read: ", "read length inconsistency: "
CRVN_FILE_EXCEPTION(file_too_large);   // "file too large [<size>/<max>]: "
CRVN_FILE_EXCEPTION(file_is_binary);   // "file is binary: "
CRVN_FILE_EXCEPTION(file_not_utf8);    // "file is not UTF8: "

#undef CRVN_FILE_EXCEPTION

// Longest rendering of a path inside a file failure message.
inline constexpr std::size_t FILE_PATH_MESSAGE_MAX = 256;

// Reads the whole regular file at `path` (max_size 0 = no limit). The buffer has `buffer_flags` plus
// START_FULL; with ZERO_ON_ALLOC its storage is zeroed before the read. Throws open_file_error when the file
// cannot be opened, is not a regular file (a directory, a pipe, a device: refused at once, before any
// read, without waiting for a writer) or cannot be read whole, and file_too_large when it is larger than
// a non-zero maximum (checked before the read).
BufferPtr read_binary(const std::string& path, std::uint64_t max_size = 0, std::uint32_t buffer_flags = 0);

// As read_binary, as text; a NUL byte anywhere throws file_is_binary.
std::string read_text(const std::string& path, std::uint64_t max_size = 0);

// As read_text; a leading byte-order mark EF BB BF is removed and the rest must be well-formed UTF-8
// (file_not_utf8 otherwise).
std::string read_text_utf8(const std::string& path, std::uint64_t max_size = 0);

}  // namespace corvane
