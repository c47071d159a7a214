#pragma once
// Owner of one file descriptor: closes it when it goes, so that a lookup that throws half-way leaves
// no descriptor open. Not copyable; moves hand the descriptor over.

#include <unistd.h>

#include <utility>

namespace corvane {

class ScopedFD {
public:
    ScopedFD() noexcept = default;
    explicit ScopedFD(int fd) noexcept : fd_(fd) {}
    ScopedFD(ScopedFD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ScopedFD& operator=(ScopedFD&& o) noexcept
    {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ScopedFD(const ScopedFD&) = delete;
    ScopedFD& operator=(const ScopedFD&) = delete;
    virtual ~ScopedFD() { close(); }

    int get() const noexcept { return fd_; }
    bool defined() const noexcept { return fd_ >= 0; }
    // Closes a held descriptor (the result of close is of no use here) and holds none afterwards.
    void close() noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace corvane
