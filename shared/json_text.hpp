#pragma once
// Reading JSON text another process hands us. The reader throws, rather than reports, nesting past its
// depth limit; here that is a failed read like any other malformed text, so no caller can be ended by it.

#include <string>
#include <string_view>

#include <json/json.h>

// Parses `text` with the default reader; false with the reader's text in `errors` when it fails.
bool parseJson(std::string_view text, Json::Value& value, std::string& errors);
