#pragma once
// Per-client statistics. The transports, the tunnel and the protocol engine count traffic into one
// SessionStats on the core's event-loop thread; the client session records when the last packet arrived
// from the transport, and every dropped packet or failure is reported through error(). The application
// reads the values from other threads, so they are relaxed atomics: a reader may see a momentarily
// stale value, never a torn one.
//
// Two optional attachments: per counter one observer, told every amount added to that counter (the
// session's inactivity watch uses them), and a data-channel offload source, which counts traffic that
// bypasses the core and is asked for its increments on demand.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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

    // Told the amount just added to one counter, on the thread that added it.
    using Observer = std::function<void(std::int64_t)>;

    // What a data-channel offload counted since it was last asked.
    struct OffloadIncrements {
        std::uint64_t bytes_in = 0;
        std::uint64_t bytes_out = 0;
        std::uint64_t tun_bytes_in = 0;
        std::uint64_t tun_bytes_out = 0;
        std::uint64_t packets_in = 0;
        std::uint64_t packets_out = 0;
        std::uint64_t tun_packets_in = 0;
        std::uint64_t tun_packets_out = 0;
    };
    // Traffic counted outside the core (a kernel data channel). Asked on the thread that refreshes.
    class OffloadSource {
    public:
        virtual ~OffloadSource() = default;
        // The increments since the previous call.
        virtual OffloadIncrements take_increments() = 0;
    };

    SessionStats() = default;
    ~SessionStats() override = default;
    SessionStats(const SessionStats&) = delete;
    SessionStats& operator=(const SessionStats&) = delete;

    // Adds value to the counter at index, then tells the counter's observer; an index at or above
    // N_STATS is ignored. Only the event-loop thread counts, so a plain load and store do: readers on
    // other threads still never see a torn value, and the packet path saves a locked read-modify-write
    // per counter. Without observers the packet path pays one relaxed load for them.
    void inc_stat(std::size_t index, std::uint64_t value) noexcept
    {
        if (index < N_STATS) {
            stats_[index].store(stats_[index].load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
            if (observed_.load(std::memory_order_relaxed) & (1u << index))
                notify(index, value);
        }
    }

    // Registers `observer` for the counter at index, replacing an earlier one; an index at or above
    // N_STATS is ignored. The statistics keep only a weak reference: once the owner drops the observer
    // it is no longer called (a call already under way on another thread completes). Any thread.
    void set_observer(std::size_t index, std::weak_ptr<const Observer> observer);

    // Installs (or, with null, removes) the offload source. Any thread.
    void set_offload_source(std::shared_ptr<OffloadSource> source);
    // Asks the offload source for its increments and adds them to the counters (observers are told as
    // for any add). False, changing nothing, when there is no source.
    bool refresh_offload();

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
    void notify(std::size_t index, std::uint64_t value) noexcept;

    std::atomic<Time::base_type> last_packet_received_{0};
    std::atomic<std::uint64_t> stats_[N_STATS] = {};
    std::atomic<std::uint32_t> observed_{0};  // bit i: counter i has an observer registered
    std::mutex attach_mutex_;                 // guards the two attachments below
    std::weak_ptr<const Observer> observers_[N_STATS];
    std::shared_ptr<OffloadSource> offload_;
};

}  // namespace corvane
