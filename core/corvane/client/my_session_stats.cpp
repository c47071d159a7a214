/*
 * Counts errors with relaxed atomic adds, which suffice because each counter stands alone and
 * orders no other data.
 */
#include "core/corvane/client/my_session_stats.hpp"

namespace corvane::ClientAPI {

void MySessionStats::error(Error::Type type)
{
    if (of_facade_ && !parent_.load(std::memory_order_acquire))
        return;
    if (type < Error::N_ERRORS)
        errors_[type].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace corvane::ClientAPI
