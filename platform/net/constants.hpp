#pragma once
// The platform's numbers that network callers see, defined once.

#include <cstdint>

namespace platform::net {

// What a path monitor reports about the network.
enum class PathStatus : int {
    invalid = 0,
    satisfied = 1,
    unsatisfied = 2,
    satisfiable = 3,
};

// Errors of URL loading.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::int64_t kURLErrorTimedOut = -1001;
inline constexpr std::int64_t kURLErrorUnsupportedURL = -1002;
inline constexpr std::int64_t kURLErrorCannotFindHost = -1003;
inline constexpr std::int64_t kURLErrorCannotConnectToHost = -1004;
inline constexpr std::int64_t kURLErrorBadServerResponse = -1011;

}  // namespace platform::net
