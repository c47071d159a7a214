#pragma once
// A process-wide service with a default that a test can replace (the clock, the log sink, the
// notification and console-user backends). Reads are lock-free-ish and safe from any thread; the
// pointer a reader gets keeps the service alive while it uses it. Instances are meant to live in
// never-destroyed statics, since threads may read them while the process exits.

#include <atomic>
#include <memory>

namespace platform::dispatch {

template <typename T>
class Replaceable {
public:
    explicit Replaceable(std::shared_ptr<T> fallback) : fallback_(std::move(fallback)) {}

    // The installed service, else the default.
    std::shared_ptr<T> get() const
    {
        auto installed = installed_.load(std::memory_order_acquire);
        return installed ? installed : fallback_;
    }
    // Installs `service` (null: back to the default) and returns the service in force before.
    std::shared_ptr<T> install(std::shared_ptr<T> service)
    {
        auto previous = installed_.exchange(std::move(service), std::memory_order_acq_rel);
        return previous ? previous : fallback_;
    }

private:
    const std::shared_ptr<T> fallback_;
    std::atomic<std::shared_ptr<T>> installed_;
};

}  // namespace platform::dispatch
