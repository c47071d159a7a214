#pragma once
// A descriptor owned by one holder, closed when the holder goes unless it was released first. Internal
// to platform/xpc.

#include <unistd.h>

#include <utility>

namespace platform::xpc::detail {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        UniqueFd(std::move(other)).swap(*this);
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor on: the holder no longer closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    void swap(UniqueFd& other) noexcept { std::swap(fd_, other.fd_); }

    int fd_ = -1;
};

}  // namespace platform::xpc::detail
