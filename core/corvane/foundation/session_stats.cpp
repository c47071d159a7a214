#include "core/corvane/foundation/session_stats.hpp"

namespace corvane {

namespace {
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

}  // namespace corvane
