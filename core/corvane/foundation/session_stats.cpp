/*
 * Connects the session counters to their observers and to an optional offload source. A set bit in
 * observed_ makes inc_stat call notify, and refresh_offload sends the source's increments down
 * that same path. attach_mutex_ guards both attachments but is released before either is called.
 */
#include "core/corvane/foundation/session_stats.hpp"

#include <utility>

namespace corvane {

namespace {
// Must keep the order of the Stats enum, whose values index it: 2 gives PACKETS_IN.
constexpr const char* names[SessionStats::N_STATS] = {
    "BYTES_IN",
    "BYTES_OUT",
    "PACKETS_IN",
    "PACKETS_OUT",
    "TUN_BYTES_IN",
    "TUN_BYTES_OUT",
    "TUN_PACKETS_IN",
    "TUN_PACKETS_OUT",
};
}  // namespace

const char* SessionStats::stat_name(std::size_t index) noexcept
{
    return index < N_STATS ? names[index] : "";
}

void SessionStats::error(Error::Type)
{
}

void SessionStats::set_observer(std::size_t index, std::weak_ptr<const Observer> observer)
{
    if (index >= N_STATS)
        return;
    const std::lock_guard<std::mutex> lock(attach_mutex_);
    observers_[index] = std::move(observer);
    // An empty or expired reference clears the bit, so passing one unregisters; index 2 touches
    // only mask 4.
    if (observers_[index].expired())
        observed_.fetch_and(~(1u << index), std::memory_order_relaxed);
    else
        observed_.fetch_or(1u << index, std::memory_order_relaxed);
}

void SessionStats::notify(std::size_t index, std::uint64_t value) noexcept
{
    std::shared_ptr<const Observer> observer;
    {
        const std::lock_guard<std::mutex> lock(attach_mutex_);
        // The shared_ptr keeps the observer alive through the call below, even if its owner drops
        // it meanwhile.
        observer = observers_[index].lock();
        if (!observer) {
            // The owner let it go: forget it, so the packet path stops looking.
            observers_[index].reset();
            observed_.fetch_and(~(1u << index), std::memory_order_relaxed);
            return;
        }
    }
    // Called outside the lock, so an observer may itself count or register.
    try {
        (*observer)(static_cast<std::int64_t>(value));
    } catch (...) {
        // A counter add never fails; an observer that throws loses only its own notice.
    }
}

void SessionStats::set_offload_source(std::shared_ptr<OffloadSource> source)
{
    const std::lock_guard<std::mutex> lock(attach_mutex_);
    offload_ = std::move(source);
}

bool SessionStats::refresh_offload()
{
    std::shared_ptr<OffloadSource> source;
    {
        const std::lock_guard<std::mutex> lock(attach_mutex_);
        source = offload_;
    }
    if (!source)
        return false;
    // The mutex must be free by now: inc_stat may reach notify, which locks it, and std::mutex is
    // not recursive. Run this on the counting thread, since inc_stat's separate load and store
    // could lose a concurrent add.
    const OffloadIncrements inc = source->take_increments();
    inc_stat(BYTES_IN, inc.bytes_in);
    inc_stat(BYTES_OUT, inc.bytes_out);
    inc_stat(TUN_BYTES_IN, inc.tun_bytes_in);
    inc_stat(TUN_BYTES_OUT, inc.tun_bytes_out);
    inc_stat(PACKETS_IN, inc.packets_in);
    inc_stat(PACKETS_OUT, inc.packets_out);
    inc_stat(TUN_PACKETS_IN, inc.tun_packets_in);
    inc_stat(TUN_PACKETS_OUT, inc.tun_packets_out);
    return true;
}

}  // namespace corvane
