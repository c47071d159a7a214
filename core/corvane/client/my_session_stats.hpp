#pragma once
// The client facade's statistics: the core's SessionStats plus one counter per error type, which the
// application reads (with the traffic counters) from any thread while the core counts on its own.

#include <atomic>
#include <cstdint>

#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/session_stats.hpp"

namespace corvane::ClientAPI {

class MySessionStats : public SessionStats {
public:
    using Ptr = RCPtr<MySessionStats>;

    // Adds one to the counter of type when the type is below Error::N_ERRORS; others are ignored.
    void error(Error::Type type) override;

    // The count of type; 0 for a type at or above Error::N_ERRORS.
    std::uint64_t get_error_count(Error::Type type) const noexcept
    {
        return type < Error::N_ERRORS ? errors_[type].load(std::memory_order_relaxed) : 0;
    }

private:
    std::atomic<std::uint64_t> errors_[Error::N_ERRORS] = {};
};

}  // namespace corvane::ClientAPI
