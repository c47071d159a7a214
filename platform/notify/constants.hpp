#pragma once
// The status codes of the notification calls.

#include <cstdint>

namespace platform::notify {

inline constexpr std::uint32_t NOTIFY_STATUS_OK = 0;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_NAME = 1;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_TOKEN = 2;
inline constexpr std::uint32_t NOTIFY_STATUS_FAILED = 1000000;

}  // namespace platform::notify
