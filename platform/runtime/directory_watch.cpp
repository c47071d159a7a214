#include "platform/runtime/directory_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/io_context.hpp"

namespace platform::runtime {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// One watch's state. Touched only on the io loop.
struct Watcher {
    std::filesystem::path target;
    DirectoryWatch::Callback callback;
    int wd = -1;
    bool atTarget = false;
    bool stopped = false;
};

// The process's inotify descriptor and who listens on each watch descriptor. Lives on the io loop.
class Inotify {
public:
    static Inotify& instance()
    {
        // Never destroyed: its handlers run on the io loop until the process ends.
        static auto* const inotify = new Inotify;
        return *inotify;
    }

    // Both on the io loop.
    void add(const std::shared_ptr<Watcher>& w)
    {
        if (fd_ < 0)
            return;
        establish(w);
        if (w->atTarget)
            w->callback("", 0);
    }

    void remove(const std::shared_ptr<Watcher>& w)
    {
        w->stopped = true;
        unsubscribe(w);
    }

private:
    Inotify() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), stream_(dispatch::ioContext())
    {
        if (fd_ < 0) {
            std::fprintf(stderr, "platform: inotify_init1 failed: %s\n", std::strerror(errno));
            return;
        }
        stream_.assign(fd_);
        read();
    }

    void read()
    {
        stream_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
            if (ec)
                return;
            drain();
            read();
        });
    }

    void drain()
    {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event event;
                std::memcpy(&event, buffer + off, sizeof event);
                const std::size_t nameRoom = event.len;
                const char* namePtr = buffer + off + sizeof(inotify_event);
                off += static_cast<ssize_t>(sizeof(inotify_event) + nameRoom);
                if (off > n)
                    return;
                // The name is NUL-padded within its room.
                const std::string name(namePtr, ::strnlen(namePtr, nameRoom));
                handle(event.wd, event.mask, name);
            }
        }
    }

    void handle(int wd, std::uint32_t mask, const std::string& name)
    {
        if (mask & IN_Q_OVERFLOW) {
            for (auto& [d, watchers] : subscribers_)
                for (auto& w : std::vector<std::shared_ptr<Watcher>>(watchers.begin(), watchers.end()))
                    if (w->atTarget)
                        w->callback("", 0);
            return;
        }
        auto it = subscribers_.find(wd);
        if (it == subscribers_.end())
            return;
        const std::vector<std::shared_ptr<Watcher>> watchers(it->second.begin(), it->second.end());
        const bool gone = mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
        if (mask & IN_IGNORED)
            subscribers_.erase(wd);  // the kernel dropped the watch
        for (const auto& w : watchers) {
            if (w->stopped)
                continue;
            if (gone) {
                // The watched folder went: fall back to an ancestor, or pick up a new folder at once.
                w->wd = (mask & IN_IGNORED) ? -1 : w->wd;
                establish(w);
                if (w->atTarget)
                    w->callback("", 0);
                continue;
            }
            if (w->atTarget) {
                w->callback(name, mask);
                continue;
            }
            // Watching an ancestor: an entry on the way to the target may have appeared.
            if (mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) {
                establish(w);
                if (w->atTarget)
                    w->callback("", 0);
            }
        }
    }

    // Watches the target, or its nearest existing ancestor.
    void establish(const std::shared_ptr<Watcher>& w)
    {
        for (;;) {
            unsubscribe(w);
            std::filesystem::path p = w->target;
            std::filesystem::path missing;  // the folder below `p` on the way to the target
            for (;;) {
                const int wd = ::inotify_add_watch(fd_, p.c_str(), kMask);
                if (wd >= 0) {
                    w->wd = wd;
                    w->atTarget = p == w->target;
                    subscribers_[wd].insert(w);
                    break;
                }
                if ((errno != ENOENT && errno != ENOTDIR) || !p.has_parent_path() || p.parent_path() == p) {
                    w->atTarget = false;  // unreachable (for instance not readable): nothing to watch
                    return;
                }
                missing = p;
                p = p.parent_path();
            }
            // The folder below may have been made between the failed watch on it and the watch on its
            // parent, which then saw no event for it: look again now that the parent's watch stands.
            std::error_code ec;
            if (w->atTarget || !std::filesystem::is_directory(missing, ec))
                return;
        }
    }

    void unsubscribe(const std::shared_ptr<Watcher>& w)
    {
        if (w->wd < 0)
            return;
        auto it = subscribers_.find(w->wd);
        if (it != subscribers_.end()) {
            it->second.erase(w);
            if (it->second.empty()) {
                ::inotify_rm_watch(fd_, w->wd);
                subscribers_.erase(it);
            }
        }
        w->wd = -1;
        w->atTarget = false;
    }

    const int fd_;
    asio::posix::stream_descriptor stream_;
    std::map<int, std::set<std::shared_ptr<Watcher>>> subscribers_;
};

class Handle : public DirectoryWatch {
public:
    explicit Handle(std::shared_ptr<Watcher> w) : watcher_(std::move(w)) {}
    ~Handle() override
    {
        asio::post(dispatch::ioContext(), [w = watcher_] { Inotify::instance().remove(w); });
    }

private:
    std::shared_ptr<Watcher> watcher_;
};

}  // namespace

std::shared_ptr<DirectoryWatch> DirectoryWatch::start(std::filesystem::path folder, Callback callback)
{
    auto w = std::make_shared<Watcher>();
    w->target = std::move(folder);
    w->callback = std::move(callback);
    // Wait until the watch stands, so that nothing that happens after the return is missed.
    if (dispatch::ioContext().get_executor().running_in_this_thread()) {
        Inotify::instance().add(w);
    } else {
        std::promise<void> added;
        asio::post(dispatch::ioContext(), [w, &added] {
            Inotify::instance().add(w);
            added.set_value();
        });
        added.get_future().wait();
    }
    return std::make_shared<Handle>(w);
}

}  // namespace platform::runtime
