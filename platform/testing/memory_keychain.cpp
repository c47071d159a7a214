/*
 * Holds password items in a vector and runs each caller's operation on a copy of them, under one
 * mutex.
 */
#include "platform/testing/memory_keychain.hpp"

namespace platform::testing {

security::OSStatus MemoryKeychain::run(security::KeychainCall call, const Operation& operation)
{
    // Held while `operation` runs, so the operation must not call back into this store: the mutex
    // is not recursive.
    std::lock_guard lock(mutex_);
    if (locked_)
        return security::errSecInteractionNotAllowed;
    // Erased once answered. A locked store returns earlier and leaves the planned failure waiting.
    if (const auto it = failures_.find(call); it != failures_.end()) {
        const security::OSStatus status = it->second;
        failures_.erase(it);
        return status;
    }
    bool changed = false;
    std::vector<security::PasswordItem> items = items_;
    const security::OSStatus status = operation(items, changed);
    if (changed)
        items_ = std::move(items);
    return status;
}

void MemoryKeychain::setLocked(bool locked)
{
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void MemoryKeychain::failNext(security::KeychainCall call, security::OSStatus status)
{
    std::lock_guard lock(mutex_);
    failures_[call] = status;
}

std::size_t MemoryKeychain::itemCount() const
{
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace platform::testing
