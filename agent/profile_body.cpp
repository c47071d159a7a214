/*
 * Finds a profile's text in the group container and reads it into memory. The type check runs on
 * the open descriptor rather than on the path, so the file checked is the file read. System errors
 * come back in the result. An oversized file is not an error here: its text comes back maxSize + 1
 * bytes long, and the caller has to compare the size.
 */
#include "agent/profile_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/paths.hpp"

namespace companion {

namespace fd = platform::foundation;

std::optional<std::filesystem::path> profileBodyPath(std::string_view profileId)
{
    auto container = fd::containerURLForSecurityApplicationGroupIdentifier("group.corvane.client.app");
    if (!container)
        return std::nullopt;
    return *container / "profiles" / (std::string(profileId) + ".crvn");
}

ProfileBody readProfileBody(const std::filesystem::path& path, std::size_t maxSize)
{
    ProfileBody body;
    const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        body.error = fd::Error::posix(errno);
        return body;
    }
    // Closes the descriptor on each return below; it points at `in`, which outlives it.
    const std::unique_ptr<const int, void (*)(const int*)> closer(&in, [](const int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        body.error = fd::Error::posix(errno);
        return body;
    }
    if (!S_ISREG(st.st_mode)) {
        body.notRegular = true;
        return body;
    }
    // One byte past the cap tells an oversized file from one exactly at it.
    const std::size_t limit = maxSize + 1;
    // The size is a first guess, with a spare byte so that end of file is seen without growing: a
    // 100-byte file under a large cap gets 101 bytes.
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(limit, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (bytes.size() >= limit)
                break;
            // Reached when the file outgrew the guess. With maxSize 10000, a buffer of 4096 grows
            // to 8192, then 10001.
            bytes.resize(std::min(limit, bytes.size() * 2));
        }
        const ssize_t n = ::read(in, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            body.error = fd::Error::posix(errno);
            return body;
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    body.text = fd::Data(std::move(bytes));
    return body;
}

}  // namespace companion
