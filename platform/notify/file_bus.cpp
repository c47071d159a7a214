/*
 * Carries notifications between processes as closes of files in one folder. A post opens and
 * closes the name's file; a directory watch in each process with registrations sees the close,
 * checks the folder and the file, and queues a delivery for each matching entry. The watch lasts
 * from the first registration until the last entry is dropped, and the bus mutex guards both. The
 * bus must be owned by a shared_ptr, since entries and the watch reach it through weak_from_this.
 */
#include "platform/notify/file_bus.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dispatch/delivery_gate.hpp"
#include "platform/foundation/files.hpp"
#include "platform/runtime/directory_watch.hpp"
#include "platform/runtime/layout.hpp"

namespace platform::notify {

// One registration: the gate ends its deliveries and the pending flag merges them. Three posts
// before the queue reaches the block give one handler call.
class FileBus::Entry : public Registration {
public:
    Entry(std::weak_ptr<FileBus> bus, int token, std::shared_ptr<dispatch::Queue> queue, std::function<void(int)> handler)
        : bus_(std::move(bus)), token_(token), queue_(std::move(queue)), handler_(std::move(handler))
    {
    }

    void cancel() override
    {
        // Closed before the bus is asked, so deliveries end even when the bus is already gone.
        gate_.close();
        if (auto bus = bus_.lock())
            bus->drop(this);
    }

    // Queues one delivery unless one is queued already.
    void deliver(const std::shared_ptr<Entry>& self)
    {
        {
            std::lock_guard lock(mutex_);
            if (pending_ || gate_.isClosed())
                return;
            pending_ = true;
        }
        queue_->async([self] {
            {
                std::lock_guard lock(self->mutex_);
                // Cleared before the handler runs, so a post that comes during the handler queues
                // another delivery instead of being lost.
                self->pending_ = false;
            }
            self->gate_.run([&] { self->handler_(self->token_); });
        });
    }

private:
    const std::weak_ptr<FileBus> bus_;
    const int token_;
    const std::shared_ptr<dispatch::Queue> queue_;
    const std::function<void(int)> handler_;
    dispatch::DeliveryGate gate_;
    std::mutex mutex_;
    bool pending_ = false;
};

FileBus::FileBus(std::filesystem::path folder, uid_t trustedUid) : folder_(std::move(folder)), trustedUid_(trustedUid)
{
}

FileBus::~FileBus() = default;

std::uint32_t FileBus::post(const std::string& name)
{
    if (::geteuid() != trustedUid_)
        return NOTIFY_STATUS_FAILED;
    if (foundation::createDirectory(folder_, true, 0755) || !runtime::isTrusted(folder_, trustedUid_))
        return NOTIFY_STATUS_FAILED;
    const std::filesystem::path file = folder_ / name;
    // Nothing is written: closing a descriptor opened for writing is itself the event. O_NOFOLLOW
    // refuses a symbolic link under this name, and O_NONBLOCK makes a FIFO without a reader fail
    // instead of blocking.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return NOTIFY_STATUS_FAILED;
    // A file left writable for others would let anyone fake this name's posts.
    struct stat st {};
    // The mode is put right before the close, since watchers check the file when they handle that
    // event. Mode 0666 becomes 0644, while 0600 is left alone.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || ::fchmod(fd, 0644) == 0);
    return ::close(fd) == 0 && ok ? NOTIFY_STATUS_OK : NOTIFY_STATUS_FAILED;
}

std::uint32_t FileBus::withdraw(const std::string& name)
{
    if (::geteuid() != trustedUid_)
        return NOTIFY_STATUS_FAILED;
    return ::unlink((folder_ / name).c_str()) == 0 || errno == ENOENT ? NOTIFY_STATUS_OK : NOTIFY_STATUS_FAILED;
}

std::shared_ptr<Registration> FileBus::registerDispatch(const std::string& name, int token,
                                                        std::shared_ptr<dispatch::Queue> queue,
                                                        std::function<void(int)> handler)
{
    auto entry = std::make_shared<Entry>(weak_from_this(), token, std::move(queue), std::move(handler));
    std::lock_guard lock(mutex_);
    entries_.emplace(name, entry);
    if (!watch_) {
        // The trusted owner makes the folder at once, so that no post into it can come before the watch.
        if (::geteuid() == trustedUid_)
            foundation::createDirectory(folder_, true, 0755);
        std::weak_ptr<FileBus> weak = weak_from_this();
        // The start already calls back with an empty name and mask 0 while this thread holds the
        // mutex; onEvent turns that call away before it would lock.
        watch_ = runtime::DirectoryWatch::start(folder_, [weak](std::string_view entryName, std::uint32_t mask) {
            if (auto bus = weak.lock())
                bus->onEvent(entryName, mask);
        });
    }
    return entry;
}

void FileBus::deliver(const std::string& name)
{
    // Copied so that queuing happens without the bus mutex; an entry cancelled meanwhile is
    // stopped by its closed gate.
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (auto [it, end] = entries_.equal_range(name); it != end; ++it)
            matching.push_back(it->second);
    }
    for (auto& e : matching)
        e->deliver(e);
}

void FileBus::onEvent(std::string_view name, std::uint32_t mask)
{
    // A post is a close after writing; the folder and the file must be the trusted owner's.
    if (!(mask & IN_CLOSE_WRITE) || !isValidNotificationName(name) || !runtime::isTrusted(folder_, trustedUid_) ||
        !runtime::isTrusted(folder_ / name, trustedUid_))
        return;
    deliver(std::string(name));
}

void FileBus::drop(const Entry* entry)
{
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.get() == entry) {
            entries_.erase(it);
            break;
        }
    if (entries_.empty())
        watch_.reset();
}

}  // namespace platform::notify
