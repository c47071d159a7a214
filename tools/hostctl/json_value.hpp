#pragma once
// JSON as host control's command line reads and prints it: objects are dictionaries, arrays arrays,
// integers 64-bit numbers, other numbers doubles. Printing shows data as Base64 text and dates as
// seconds since 1970.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.hpp"

namespace hostctl {

// The value of a JSON text; nullopt with `error` set when it is not JSON, or an integer does not fit.
std::optional<platform::foundation::Value> parseJSON(std::string_view text, std::string& error);

std::string toJSON(const platform::foundation::Value& value);

}  // namespace hostctl
