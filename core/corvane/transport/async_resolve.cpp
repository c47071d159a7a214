/*
 * Defines the single hook and record counter that UDP and TCP lookups share.
 */
#include "core/corvane/transport/async_resolve.hpp"

namespace corvane::detail {

std::atomic<LookupHook> lookup_hook{nullptr};
std::atomic<std::int64_t> resolve_records_alive{0};

}  // namespace corvane::detail
