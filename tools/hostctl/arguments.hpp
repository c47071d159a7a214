#pragma once
// crvn-hostctl's command line, read in one place: which subcommand and with what, or the answer to
// --help and --version (of the program or of one subcommand), or why a line is not one it takes. Reading
// it touches nothing: files named in it are read, and host control is called, only once it has been
// read whole.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/foundation/value.hpp"

namespace hostctl {

// How long `start` waits for the outcome unless told otherwise, and at most.
inline constexpr double kDefaultWaitSeconds = 30;
inline constexpr double kMaxWaitSeconds = 24 * 3600;

struct StartArguments {
    // The provider configuration (a JSON object given as text), null without one.
    platform::foundation::Value configuration;
    // The start options as a JSON object, or the file to read them from (one or the other).
    std::optional<platform::foundation::Value> options;
    std::optional<std::string> optionsFile;
    // The file whose bytes go into the options as "crvn_profile_body".
    std::optional<std::string> profile;
    // Unset: --no-wait.
    std::optional<double> wait = kDefaultWaitSeconds;
};

struct Arguments {
    enum class Command { start, stop, sleep, wake, status, notify, consoleUser };
    Command command = Command::status;
    StartArguments start;
    // notify: the notification's name.
    std::string notification;
    // console-user: the user at the console, or nobody (`none`), or the override removed (`clear`).
    enum class Console { user, none, clear };
    Console console = Console::clear;
    std::uint32_t consoleUid = 0;
    std::string consoleName;
};

// Reads the command line `args` (without the program's name) into `arguments`: nullopt when the command
// is to run. Otherwise it has answered and returns the exit status: --help, -h and --version (of the
// program, or --help of a subcommand) on `out` with 0, a line it does not take on `err`, with the usage,
// with 2.
std::optional<int> parseArguments(const std::vector<std::string>& args, Arguments& arguments, std::ostream& out,
                                  std::ostream& err);

}  // namespace hostctl
