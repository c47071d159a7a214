#pragma once
// An atomic property (the platform's "atomic" attribute) for values std::atomic cannot hold, such as
// completion blocks or value objects: a read returns a whole copy, a write replaces the whole value,
// and `exchange` takes the value out in one step, so that two threads cannot both take one completion.
// The replaced value is destroyed after the lock is let go, as whatever it owns may call back.

#include <mutex>
#include <utility>

namespace platform::foundation {

template <typename T>
class AtomicProperty {
public:
    AtomicProperty() = default;
    explicit AtomicProperty(T value) : value_(std::move(value)) {}
    AtomicProperty(const AtomicProperty&) = delete;
    AtomicProperty& operator=(const AtomicProperty&) = delete;

    T get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) { exchange(std::move(value)); }

    // Stores `value` and returns the value it replaces.
    T exchange(T value)
    {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(value));
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace platform::foundation
