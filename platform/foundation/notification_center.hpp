#pragma once
// In-process notifications: a poster names the notification and may pass itself as the object and a
// dictionary of details; every observer of that name (and of that object, when it asked for one) runs
// synchronously on the posting thread, in the order the observers were added.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/value.hpp"

namespace platform::foundation {

struct Notification {
    std::string name;
    const void* object = nullptr;  // the poster, for identity only
    Dictionary userInfo;
};

class NotificationCenter {
public:
    class Observer;
    using Token = std::shared_ptr<Observer>;

    // The process's center.
    static NotificationCenter& defaultCenter();

    // Observes notifications called `name` posted with `object` (null: with any object).
    Token addObserver(std::string name, const void* object, std::function<void(const Notification&)> block);
    // Once this returns the block is not called again, and no call of it runs on another thread.
    void removeObserver(const Token& token);
    void post(const Notification& notification);
    void post(std::string name, const void* object) { post(Notification{std::move(name), object, {}}); }

private:
    std::mutex mutex_;
    std::vector<Token> observers_;
};

}  // namespace platform::foundation
