#pragma once
// A console user that the test sets. Changes reach the stores at once, from the test's thread, so a
// `settle()` after `set` sees their callbacks run.

#include <map>
#include <memory>
#include <mutex>

#include "platform/sysconfig/console_user.hpp"

namespace platform::testing {

class FakeConsoleUser : public sysconfig::ConsoleUserSource, public std::enable_shared_from_this<FakeConsoleUser> {
public:
    // Nobody at the console.
    FakeConsoleUser() = default;

    void set(uid_t uid, std::string name, gid_t gid = 20);
    void clear();

    std::optional<sysconfig::ConsoleUser> current() override;
    std::shared_ptr<void> subscribe(std::function<void()> onChange) override;

private:
    void notifyAll();

    std::mutex mutex_;
    std::optional<sysconfig::ConsoleUser> user_;
    int nextId_ = 0;
    std::map<int, std::function<void()>> subscribers_;
};

}  // namespace platform::testing
