#include "tools/hostctl/arguments.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/runtime/arguments.hpp"
#include "tools/hostctl/json_value.hpp"

namespace hostctl {

namespace {

using platform::runtime::isHelpArgument;
using platform::runtime::isVersionArgument;
using platform::runtime::kExitUsage;

struct Subcommand {
    const char* name;
    Arguments::Command command;
    // What follows "usage: crvn-hostctl "; a second line lines up under the first.
    const char* synopsis;
    const char* description;
};

const Subcommand kSubcommands[] = {
    {"start", Arguments::Command::start,
     "start [--configuration JSON] [--options JSON | --options-file FILE] [--profile FILE]\n"
     "                          [--wait SECONDS | --no-wait]",
     "Starts a tunnel the way the system's VPN settings do and waits for its outcome. A start while a\n"
     "tunnel runs replaces that tunnel and says so.\n"
     "  --configuration JSON  the provider configuration, a JSON object (\"crvnProfileId\", \"owningUid\",\n"
     "                        \"appPrefs\")\n"
     "  --options JSON        the start options, a JSON object (\"crvn_username\", \"crvn_password\", ...);\n"
     "                        every user can read a command line, so secrets (crvn_password,\n"
     "                        crvn_proxy_password, crvn_private_key_password, crvn_response,\n"
     "                        crvn_dynamic_challenge_cookie) belong in a file: here they draw a warning\n"
     "  --options-file FILE   the start options from FILE (the user's alone: mode 0600)\n"
     "  --profile FILE        the profile text, put into the start options as \"crvn_profile_body\"\n"
     "  --wait SECONDS        wait at most SECONDS for the outcome (30 unless given)\n"
     "  --no-wait             return once the provider exists\n"
     "While it waits it prints each connection event as it comes (\"event: NAME: text\"), a failed\n"
     "attempt to reach the server (CONNECT_FAILED: where and why) too; a wait for the user's agent to link\n"
     "(WAIT_AGENT) is no outcome.\n"
     "Exit status: 0 connected, 1 failed (with the reason, the session's own words), 2 a command line it\n"
     "does not take, 3 still trying when the wait ended (with what it waits for: the user's agent, or the\n"
     "server's answer, naming where it was sought; the last error and the last connection event), 4\n"
     "waiting for the user (credentials), 5 tunnelext not running, 6 not run as root, 7 tunnelext did not\n"
     "answer within the wait plus 5 s (5 s with --no-wait). The tunnel is left as it is: stop ends it. A\n"
     "file it cannot read makes no start, and it says so.\n"},
    {"stop", Arguments::Command::stop, "stop",
     "Stops the tunnel as the user would; returns once the provider has stopped. With no tunnel running\n"
     "it says so (status 0); so do sleep and wake.\n"},
    {"sleep", Arguments::Command::sleep, "sleep",
     "Tells the tunnel that the machine goes to sleep; returns once the provider lets it.\n"},
    {"wake", Arguments::Command::wake, "wake", "Tells the tunnel that the machine woke up.\n"},
    {"status", Arguments::Command::status, "status",
     "Prints the host's status as JSON: the phase, whether the session is connecting again or paused\n"
     "(reasserting), whether the machine's sleep reached the tunnel and no wake came since (asleep),\n"
     "whether the start is held for the user (parked), the interface and the settings in force, and until\n"
     "the next start the last start's error (startError), the session's last error (lastError) and\n"
     "connection event (lastEvent), and the last stop. \"start\" names the start these belong to (its\n"
     "number and when it was requested, in UTC): a start refused before it reached tunnelext (a profile\n"
     "that cannot be read, say) changes none of them.\n"
     "Exit status: 0, 5 tunnelext not running, 6 not run as root, 7 tunnelext did not answer in 5 s.\n"},
    {"notify", Arguments::Command::notify, "notify NAME",
     "Posts the notification NAME, as the system posts the screen's lock and unlock.\n"},
    {"console-user", Arguments::Command::consoleUser, "console-user UID NAME | console-user none | console-user clear",
     "Says who sits at the console on a machine without a graphical seat: user UID, named NAME, or\n"
     "nobody (none); clear removes the override, and the seat decides again.\n"},
};

std::string synopsisLines()
{
    std::string text;
    for (const auto& s : kSubcommands)
        text += std::string(text.empty() ? "usage: " : "       ") + "crvn-hostctl " + s.synopsis + "\n";
    return text + "       crvn-hostctl help | --help | --version | SUBCOMMAND --help\n";
}

std::string programHelp()
{
    return synopsisLines() +
           "\nDrives the host control of tunnelext (root's alone), posts notifications and sets the console\n"
           "user; run it as root (else it exits 6). Host control without tunnelext running exits 5; a tunnelext\n"
           "that does not answer in time (status and wake 5 s, stop and sleep 10 s, start its wait plus 5 s)\n"
           "exits 7, saying so, why where the kernel tells, and what became of the request: one that never\n"
           "reached tunnelext is not carried out, one that did is carried out when tunnelext reads it.\n"
           "`crvn-hostctl SUBCOMMAND --help` tells what a subcommand does and takes.\n";
}

std::string usageOf(const Subcommand& s)
{
    return std::string("usage: crvn-hostctl ") + s.synopsis + "\n";
}

// A line crvn-hostctl does not take: why, and the usage of the subcommand (or of the program).
int refuse(std::ostream& err, const Subcommand* subcommand, const std::string& why)
{
    if (!why.empty())
        err << "crvn-hostctl: " << why << "\n";
    err << (subcommand ? usageOf(*subcommand) : synopsisLines());
    return kExitUsage;
}

// A number of seconds above 0 and at most kMaxWaitSeconds.
std::optional<double> parseSeconds(const std::string& text)
{
    double seconds = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, seconds);
    if (ec != std::errc() || at != end || !(seconds > 0) || seconds > kMaxWaitSeconds)
        return std::nullopt;
    return seconds;
}

bool isDecimal(const std::string& s)
{
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A user name as the override file can hold it: one word of visible characters.
bool isUserName(const std::string& s)
{
    return !s.empty() && s.size() <= 256 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// The flags of `start` that take a value: the next argument is that value, whatever it looks like.
bool takesValue(const std::string& flag)
{
    return flag == "--wait" || flag == "--configuration" || flag == "--options" || flag == "--options-file" ||
           flag == "--profile";
}

// Whether a subcommand's arguments ask for its help: --help or -h where a flag stands, not as the value
// of one (`start --options-file -h` names a file called "-h").
bool asksForHelp(const Subcommand& sub, const std::vector<std::string>& rest)
{
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (isHelpArgument(rest[i]))
            return true;
        if (sub.command == Arguments::Command::start && takesValue(rest[i]))
            ++i;
    }
    return false;
}

std::optional<int> parseStart(const Subcommand& sub, const std::vector<std::string>& flags, StartArguments& start,
                              std::ostream& err)
{
    bool waitGiven = false;
    bool noWait = false;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const std::string& flag = flags[i];
        if (flag == "--no-wait") {
            noWait = true;
            start.wait.reset();
            continue;
        }
        if (!takesValue(flag))
            return refuse(err, &sub, "unknown flag " + flag);
        if (i + 1 >= flags.size())
            return refuse(err, &sub, flag + " needs a value");
        const std::string& value = flags[++i];
        if (flag == "--wait") {
            start.wait = parseSeconds(value);
            waitGiven = true;
            if (!start.wait)
                return refuse(err, &sub,
                              "--wait takes seconds, a number above 0 and at most " + std::to_string(static_cast<long>(kMaxWaitSeconds)));
        } else if (flag == "--configuration" || flag == "--options") {
            std::string error;
            auto parsed = parseJSON(value, error);
            if (!parsed || !parsed->asDictionary())
                return refuse(err, &sub, flag + " must be a JSON object" + (error.empty() ? "" : ": " + error));
            if (flag == "--configuration")
                start.configuration = std::move(*parsed);
            else
                start.options = std::move(*parsed);
        } else if (flag == "--options-file") {
            start.optionsFile = value;
        } else {
            start.profile = value;
        }
    }
    if (noWait && waitGiven)
        return refuse(err, &sub, "--wait and --no-wait exclude each other");
    if (start.options && start.optionsFile)
        return refuse(err, &sub, "--options and --options-file exclude each other: give the options one way");
    return std::nullopt;
}

std::optional<int> parseConsoleUser(const Subcommand& sub, const std::vector<std::string>& rest, Arguments& arguments,
                                    std::ostream& err)
{
    if (rest.size() == 1 && (rest[0] == "clear" || rest[0] == "none")) {
        arguments.console = rest[0] == "clear" ? Arguments::Console::clear : Arguments::Console::none;
        return std::nullopt;
    }
    if (rest.size() != 2 || !isDecimal(rest[0]) || std::stoull(rest[0]) > 0xfffffffeull || !isUserName(rest[1]))
        return refuse(err, &sub, "console-user takes a uid and a name, none or clear");
    arguments.console = Arguments::Console::user;
    arguments.consoleUid = static_cast<std::uint32_t>(std::stoull(rest[0]));
    arguments.consoleName = rest[1];
    return std::nullopt;
}

}  // namespace

std::optional<int> parseArguments(const std::vector<std::string>& args, Arguments& arguments, std::ostream& out,
                                  std::ostream& err)
{
    if (args.empty())
        return refuse(err, nullptr, "");
    if (args.size() == 1 && (isHelpArgument(args[0]) || args[0] == "help")) {
        out << programHelp();
        return 0;
    }
    if (args.size() == 1 && isVersionArgument(args[0])) {
        out << platform::runtime::versionLine("crvn-hostctl");
        return 0;
    }
    const auto* sub = std::find_if(std::begin(kSubcommands), std::end(kSubcommands),
                                   [&](const Subcommand& s) { return args[0] == s.name; });
    if (sub == std::end(kSubcommands))
        return refuse(err, nullptr, "unknown subcommand " + args[0]);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (asksForHelp(*sub, rest)) {
        out << usageOf(*sub) << "\n" << sub->description;
        return 0;
    }
    arguments.command = sub->command;
    switch (sub->command) {
    case Arguments::Command::start:
        return parseStart(*sub, rest, arguments.start, err);
    case Arguments::Command::stop:
    case Arguments::Command::sleep:
    case Arguments::Command::wake:
    case Arguments::Command::status:
        if (!rest.empty())
            return refuse(err, sub, std::string(sub->name) + " takes no arguments");
        return std::nullopt;
    case Arguments::Command::notify:
        if (rest.size() != 1)
            return refuse(err, sub, "notify takes one name");
        arguments.notification = rest[0];
        return std::nullopt;
    case Arguments::Command::consoleUser:
        return parseConsoleUser(*sub, rest, arguments, err);
    }
    return refuse(err, sub, "");
}

}  // namespace hostctl
