/*
 * Keeps observers in a list guarded by mutex_ and calls their blocks outside that lock. post
 * copies the matching tokens and then goes through each observer's gate; removeObserver takes the
 * token off the list and then closes the gate, so that a post which copied it earlier is covered
 * too.
 */
#include "platform/foundation/notification_center.hpp"

#include <algorithm>

#include "platform/dispatch/delivery_gate.hpp"

namespace platform::foundation {

// The fields set at construction are const, so post can call the block after releasing the lock.
class NotificationCenter::Observer {
public:
    Observer(std::string name, const void* object, std::function<void(const Notification&)> block)
        : name(std::move(name)), object(object), block(std::move(block))
    {
    }

    const std::string name;
    const void* const object;
    const std::function<void(const Notification&)> block;
    dispatch::DeliveryGate gate;
};

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed: observers may be removed while the process exits.
    static auto* const center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object,
                                                          std::function<void(const Notification&)> block)
{
    auto token = std::make_shared<Observer>(std::move(name), object, std::move(block));
    std::lock_guard lock(mutex_);
    observers_.push_back(token);
    return token;
}

void NotificationCenter::removeObserver(const Token& token)
{
    if (!token)
        return;
    {
        std::lock_guard lock(mutex_);
        observers_.erase(std::remove(observers_.begin(), observers_.end(), token), observers_.end());
    }
    // Closed after the mutex is released, so a block still running can use the center meanwhile.
    token->gate.close();
}

void NotificationCenter::post(const Notification& notification)
{
    std::vector<Token> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& o : observers_)
            if (o->name == notification.name && (o->object == nullptr || o->object == notification.object))
                matching.push_back(o);
    }
    // mutex_ is not recursive: a block that calls addObserver would deadlock if it were still
    // held. The tokens in the copied list keep the observers alive.
    for (const auto& o : matching)
        o->gate.run([&] { o->block(notification); });
}

}  // namespace platform::foundation
