#include "platform/foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace platform::foundation {

namespace {

Error lastError()
{
    return Error::posix(errno);
}

Error fromErrorCode(const std::error_code& ec)
{
    return Error::posix(ec.value());
}

// Closes a descriptor on every path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close's failure (which may be a late write error).
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<Error> createDirectory(const std::filesystem::path& path, bool withIntermediates, mode_t mode)
{
    if (!withIntermediates) {
        if (::mkdir(path.c_str(), mode) != 0)
            return lastError();
        return std::nullopt;
    }
    // Create from the top down, tolerating folders that exist (or appear meanwhile).
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial == partial.root_path())
            continue;
        if (::mkdir(partial.c_str(), mode) == 0)
            continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return Error::posix(err == EEXIST ? ENOTDIR : err);
    }
    return std::nullopt;
}

bool fileExists(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<Error> removeItem(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return lastError();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
        return fromErrorCode(ec);
    return std::nullopt;
}

std::optional<Error> copyItem(const std::filesystem::path& from, const std::filesystem::path& to)
{
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return lastError();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode))
        return Error::posix(EINVAL);
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0)
        return lastError();
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !writeAll(out.get(), std::string_view(buffer.data(), n < 0 ? 0 : static_cast<std::size_t>(n)))) {
            const Error error = lastError();
            ::unlink(to.c_str());
            return error;
        }
        if (n == 0)
            break;
    }
    // The umask narrowed the mode at creation; set it exactly.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || !out.close()) {
        const Error error = lastError();
        ::unlink(to.c_str());
        return error;
    }
    return std::nullopt;
}

std::optional<Error> fileSize(const std::filesystem::path& path, std::uint64_t& size)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return lastError();
    size = static_cast<std::uint64_t>(st.st_size);
    return std::nullopt;
}

std::optional<Error> readFile(const std::filesystem::path& path, Data& out, std::size_t maxSize)
{
    Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return lastError();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return lastError();
    if (S_ISDIR(st.st_mode))
        return Error::posix(EISDIR);
    std::vector<std::uint8_t> bytes;
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= maxSize)
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (n == 0)
            break;
        // The size is checked as the bytes come, so a file that grows while it is read is refused too.
        if (static_cast<std::size_t>(n) > maxSize - bytes.size())
            return Error::posix(EFBIG);
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    out = Data(std::move(bytes));
    return std::nullopt;
}

std::optional<Error> writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode)
{
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // g++ 12 inlines `"literal" + std::string` into an insert whose length it cannot bound and reports a
    // copy past any object's size or copies that may overlap, a false report of that compiler's: both
    // warnings are off here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    Descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0)
        return lastError();
    const auto fail = [&]() -> std::optional<Error> {
        const Error error = lastError();
        ::unlink(temporary.c_str());
        return error;
    };
    if (::fchmod(out.get(), mode) != 0 || !writeAll(out.get(), bytes) || ::fsync(out.get()) != 0 || !out.close())
        return fail();
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail();
    // Make the rename itself durable; a failure here leaves the new file in place, so it is not reported.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return std::nullopt;
}

}  // namespace platform::foundation
