#include "core/corvane/foundation/file_read.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/corvane/foundation/unicode.hpp"

namespace corvane {

namespace {

std::string shown(const std::string& path)
{
    return Unicode::utf8_printable(path, FILE_PATH_MESSAGE_MAX);
}

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

std::string read_text_checked(const std::string& path, std::uint64_t max_size)
{
    std::string text = read_binary(path, max_size)->to_string();
    if (std::memchr(text.data(), 0, text.size()))
        throw file_is_binary("file is binary: " + shown(path));
    return text;
}

}  // namespace

BufferPtr read_binary(const std::string& path, std::uint64_t max_size, std::uint32_t buffer_flags)
{
    // Non-blocking, so that opening a FIFO without a writer (or a device that waits) returns at once;
    // the check below then refuses it. A regular file reads the same either way.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        throw open_file_error("cannot open for read: " + shown(path));

    // Only a regular file has a size to trust; a directory, a pipe or a device would otherwise be read
    // as garbage, block, or make us allocate whatever length its seek reports. Checked before anything
    // is read or allocated, and the size limit too.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        throw open_file_error("cannot read: " + shown(path));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (max_size && size > max_size)
        throw file_too_large("file too large [" + std::to_string(size) + "/" + std::to_string(max_size) +
                             "]: " + shown(path));

    auto buf =
        make_rc<BufferAllocatedRc>(static_cast<std::size_t>(size), buffer_flags | BufAllocFlags::START_FULL);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t r = ::read(fd.get(), buf->data() + got, static_cast<std::size_t>(size) - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw open_file_error("cannot read: " + shown(path));
        }
        if (r == 0)
            throw open_file_error("read length inconsistency: " + shown(path));
        got += static_cast<std::size_t>(r);
    }
    return buf;
}

std::string read_text(const std::string& path, std::uint64_t max_size)
{
    return read_text_checked(path, max_size);
}

std::string read_text_utf8(const std::string& path, std::uint64_t max_size)
{
    std::string text = read_text_checked(path, max_size);
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
        text.erase(0, 3);
    if (!Unicode::is_valid_utf8(text))
        throw file_not_utf8("file is not UTF8: " + shown(path));
    return text;
}

}  // namespace corvane
