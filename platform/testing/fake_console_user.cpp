/*
 * Keeps one optional user and a numbered set of callbacks under one mutex. Setting or clearing the
 * user changes it under the lock and calls the subscribers after releasing it, so a callback can
 * read the current user without deadlock.
 */
#include "platform/testing/fake_console_user.hpp"

#include <vector>

namespace platform::testing {

void FakeConsoleUser::set(uid_t uid, std::string name, gid_t gid)
{
    {
        std::lock_guard lock(mutex_);
        user_ = sysconfig::ConsoleUser{uid, gid, std::move(name)};
    }
    notifyAll();
}

void FakeConsoleUser::clear()
{
    {
        std::lock_guard lock(mutex_);
        user_.reset();
    }
    notifyAll();
}

std::optional<sysconfig::ConsoleUser> FakeConsoleUser::current()
{
    std::lock_guard lock(mutex_);
    return user_;
}

std::shared_ptr<void> FakeConsoleUser::subscribe(std::function<void()> onChange)
{
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    subscribers_.emplace(id, std::move(onChange));
    // The handle removes the subscription; it may outlive the fake.
    std::weak_ptr<FakeConsoleUser> self = weak_from_this();
    // The pointer is null and only its deleter counts: shared_ptr runs it for null too, once the
    // last copy goes. The fake must itself be owned by a shared_ptr, or `self` is empty and
    // nothing is removed.
    return std::shared_ptr<void>(nullptr, [self, id](void*) {
        if (auto fake = self.lock()) {
            std::lock_guard lock(fake->mutex_);
            fake->subscribers_.erase(id);
        }
    });
}

void FakeConsoleUser::notifyAll()
{
    std::vector<std::function<void()>> callbacks;
    {
        // Callbacks run from a copy, without the lock, because one may subscribe or drop its
        // handle. One removed after the copy is still called in this round.
        std::lock_guard lock(mutex_);
        for (const auto& [id, f] : subscribers_)
            callbacks.push_back(f);
    }
    for (const auto& f : callbacks)
        f();
}

}  // namespace platform::testing
