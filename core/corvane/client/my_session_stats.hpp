#pragma once
// The client facade's statistics: the core's SessionStats plus one counter per error type, which the
// application reads (with the traffic counters) from any thread while the core counts on its own.

#include <atomic>
#include <cstdint>

#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/session_stats.hpp"

namespace corvane::ClientAPI {

class CorvaneClient;

class MySessionStats : public SessionStats {
public:
    using Ptr = RCPtr<MySessionStats>;

    // Statistics of their own, outside a client facade (a test server's session): they always count.
    MySessionStats() = default;
    // The statistics of a facade: they count while it is their parent.
    explicit MySessionStats(CorvaneClient* parent) noexcept : parent_(parent), of_facade_(true) {}

    // The facade's teardown passes null, so that a session or transport that still holds these
    // statistics after the facade is gone counts nothing into them. Any thread.
    void set_parent(CorvaneClient* parent) noexcept { parent_.store(parent, std::memory_order_release); }

    // Adds one to the counter of type when the type is below Error::N_ERRORS; others are ignored, and so
    // is every type once a facade's statistics have lost their parent.
    void error(Error::Type type) override;

    // The count of type; 0 for a type at or above Error::N_ERRORS.
    std::uint64_t get_error_count(Error::Type type) const noexcept
    {
        return type < Error::N_ERRORS ? errors_[type].load(std::memory_order_relaxed) : 0;
    }

private:
    std::atomic<CorvaneClient*> parent_{nullptr};
    const bool of_facade_ = false;
    std::atomic<std::uint64_t> errors_[Error::N_ERRORS] = {};
};

}  // namespace corvane::ClientAPI
