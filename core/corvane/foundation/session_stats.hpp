#pragma once
// Per-client statistics. The transports, the tunnel and the protocol engine count traffic into one
// SessionStats on the core's event-loop thread; the client session records when the last packet arrived
// from the transport, and every dropped packet or failure is reported through error(). The application
// reads the values from other threads, so they are relaxed atomics: a reader may see a momentarily
// stale value, never a torn one.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/time.hpp"

namespace corvane {

class SessionStats : public RC<thread_safe_refcount> {
public:
    using Ptr = RCPtr<SessionStats>;

    enum Stats : unsigned int {
        BYTES_IN = 0,
        BYTES_OUT,
        PACKETS_IN,
        PACKETS_OUT,
        TUN_BYTES_IN,
        TUN_BYTES_OUT,
        TUN_PACKETS_IN,
        TUN_PACKETS_OUT,
        N_STATS,
    };

    // The name of a counter index; the empty text for an index at or above N_STATS.
    static const char* stat_name(std::size_t index) noexcept;

    // Adds value to the counter at index; an index at or above N_STATS is ignored. Only the event-loop
    // thread counts, so a plain load and store do: readers on other threads still never see a torn
    // value, and the packet path saves a locked read-modify-write per counter.
    void inc_stat(std::size_t index, std::uint64_t value) noexcept
    {
        if (index < N_STATS)
            stats_[index].store(stats_[index].load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    }

    // The counter at index; 0 for an index at or above N_STATS.
    std::uint64_t get_stat(std::size_t index) const noexcept
    {
        return index < N_STATS ? stats_[index].load(std::memory_order_relaxed) : 0;
    }

    // Counts one occurrence of an error; the base ignores it, the client facade keeps per-type counts.
    virtual void error(Error::Type type);

    // When the last packet arrived from the transport (ticks; 0 = never).
    Time last_packet_received() const noexcept
    {
        return Time::from_raw(last_packet_received_.load(std::memory_order_relaxed));
    }
    void update_last_packet_received(Time now) noexcept
    {
        last_packet_received_.store(now.raw(), std::memory_order_relaxed);
    }

private:
    std::atomic<Time::base_type> last_packet_received_{0};
    std::atomic<std::uint64_t> stats_[N_STATS] = {};
};

}  // namespace corvane
