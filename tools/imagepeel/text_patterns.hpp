// The two text patterns the tool applies: the package path it is given, and the "key : value" lines
// of the disk-image utility's text output. Each is a whole-string match of an ECMAScript regular
// expression (kept below for messages and tests), decided by a linear scan: the standard library's
// backtracking matcher recurses once per character and is cubic on lines such as "aaa:aaa", so a
// long argument or output line could exhaust the stack or stall the run. The scans give exactly the
// matches and groups the expressions give, greedy quantifiers included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace imagepeel {

inline constexpr std::string_view kPackagePathExpression = "(/Volumes/.+)/(.+)";
inline constexpr std::string_view kKeyValueLineExpression = "\\s*(\\S+.+\\S+)\\s+:\\s+(\\S+.+\\S+)\\s*";

// Groups 1 and 2 of kPackagePathExpression matched against the whole of `path`: the volume path
// (everything before the last "/" that is followed by at least one character) and the package name.
struct PackagePath {
    std::string volume;
    std::string package;
};
std::optional<PackagePath> matchPackagePath(std::string_view path);

// Groups 1 and 2 of kKeyValueLineExpression matched against the whole of `line`. Both are at least
// three characters long and start and end with a non-blank; with several " : " separators the key
// takes the last one that leaves a valid value.
struct KeyValueLine {
    std::string key;
    std::string value;
};
std::optional<KeyValueLine> matchKeyValueLine(std::string_view line);

}  // namespace imagepeel
