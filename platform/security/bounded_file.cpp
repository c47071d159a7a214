/*
 * Reads a file in two stages tied together by `result`: fstat on the open descriptor decides
 * whether it may be read, then a loop copies it in pieces for as long as `result` stays Read. Any
 * other outcome leaves `out` empty, so a partial file is never handed back.
 */
#include "platform/security/bounded_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::security::detail {

FileRead readBoundedFile(const std::filesystem::path& path, bool followLinks, std::size_t maxBytes,
                         const std::function<bool(const struct stat&)>& accept, SecretBytes& out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    // ELOOP is what O_NOFOLLOW gives for a final symbolic link; a cycle of links gives it too when
    // links are followed.
    if (fd < 0)
        return errno == ENOENT ? FileRead::Missing : errno == ELOOP ? FileRead::Refused : FileRead::Failed;
    struct stat st {};
    FileRead result = FileRead::Read;
    if (::fstat(fd, &st) != 0)
        result = FileRead::Failed;
    else if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > maxBytes || (accept && !accept(st)))
        result = FileRead::Refused;
    // Reserving the full size spares the vector from moving the bytes as it fills.
    if (result == FileRead::Read)
        out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[4096];
    while (result == FileRead::Read) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            result = FileRead::Failed;
        else if (n == 0)
            break;
        else if (out.size() + static_cast<std::size_t>(n) > maxBytes)
            result = FileRead::Refused;  // it grew while we read it
        else
            out.insert(out.end(), buffer, buffer + n);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    if (result != FileRead::Read)
        out.clear();
    return result;
}

}  // namespace platform::security::detail
