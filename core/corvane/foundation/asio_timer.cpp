/*
 * Gives asio a now() that cannot throw, mapping a failed read to time_point::max().
 */
#include "core/corvane/foundation/asio_timer.hpp"

namespace corvane {

AsioTimeClock::time_point AsioTimeClock::now() noexcept
{
    try {
        return from_time(Time::now());
    } catch (const std::exception&) {
        return time_point::max();
    }
}

}  // namespace corvane
