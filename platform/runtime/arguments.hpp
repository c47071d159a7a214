#pragma once
// The part of the command line every program of ours answers alike: "--help" and "-h" print the
// program's usage on standard output, "--version" its name and version (the main bundle's); both end it
// with status 0. An argument a program does not take prints the usage on standard error and ends it
// with status 2, before it has started, bound or created anything.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace platform::runtime {

// The exit status of a command line a program does not take.
inline constexpr int kExitUsage = 2;

// "--help" or "-h".
bool isHelpArgument(std::string_view argument);
bool isVersionArgument(std::string_view argument);
// "PROGRAM VERSION (BUILD)" and a line end.
std::string versionLine(std::string_view program);

// Answers `arguments` (the command line without the program's name) for a program whose only
// arguments, alone, are --help, -h and --version: nullopt without any (the program goes on), else the
// status to end with once `usage` or the version went where it belongs.
std::optional<int> answerCommonArguments(std::string_view program, const std::vector<std::string>& arguments,
                                         std::string_view usage, std::ostream& out, std::ostream& err);

}  // namespace platform::runtime
