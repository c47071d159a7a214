#include "core/corvane/foundation/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvane::detail {

void check_failed(const char* file, int line, const char* condition) noexcept
{
    // stdio rather than streams: the failing code may hold any lock or be deep in a callback, and this
    // must neither allocate much nor throw.
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace corvane::detail
