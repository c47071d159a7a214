/*
 * Turns the command line of crvn-hostctl into an Arguments value, or answers it on the spot with
 * help, the version or a refusal. One table of subcommands feeds the name lookup, the usage lines
 * and the help texts, so these agree with each other. parseArguments finds the row, lets a request
 * for help win over other checks, and then parses what follows the name. Throughout, an empty
 * optional means that the caller should go on and carry out the command, while a number is the
 * exit status to end with. The arguments are to be used only in the first case, since a refusal
 * can leave them partly filled.
 */
#include "tools/hostctl/arguments.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/arguments.hpp"
#include "tools/hostctl/hostctl.hpp"
#include "tools/hostctl/json_value.hpp"

namespace hostctl {

namespace {

using platform::runtime::isHelpArgument;
using platform::runtime::isVersionArgument;
using platform::runtime::kExitUsage;

// One row of the table. A new subcommand needs a row here and a case in the switch of
// parseArguments.
struct Subcommand {
    // Compared whole and case-sensitively with the first argument.
    const char* name;
    Arguments::Command command;
    // What follows "usage: crvn-hostctl "; a second line lines up under the first.
    const char* synopsis;
    // Printed as it stands after the usage line and a blank line, so it has to bring its own line
    // breaks, the last one included. It is a std::string because some rows are assembled at run
    // time.
    std::string description;
};

// `text` as lines of at most kHelpWidth columns, broken between words, ending in a line break.
constexpr std::size_t kHelpWidth = 100;
// Splits at single spaces only. A line break inside `text` would count as an ordinary character
// and throw the column count off, so texts broken by hand must not pass through here.
std::string paragraph(std::string_view text)
{
    std::string out;
    std::size_t line = 0;
    while (!text.empty()) {
        const auto space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        // The 1 is the space before the word: at column 95 a word of 4 still fits (95 + 1 + 4 =
        // 100) and one of 5 moves down. A word longer than the limit is not cut but gets a line to
        // itself.
        if (line > 0 && line + 1 + word.size() > kHelpWidth) {
            out += '\n';
            line = 0;
        } else if (line > 0) {
            out += ' ';
            ++line;
        }
        out += word;
        line += word.size();
        // substr accepts npos as a length, so the last word is simply the rest; it must then empty
        // `text`, or the loop would not end.
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    return out + "\n";
}

// "5 s", "10 s".
std::string secondsText(double seconds)
{
    // Stream formatting drops trailing zeros, where std::to_string would print "5.000000".
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

// The exit statuses of a subcommand that asks host control something and waits at most `seconds` for
// the answer, after its own status 0 (`done`).
std::string callExits(const std::string& done, double seconds)
{
    // `done` stands between "0 " and a semicolon, so it is a phrase without a full stop. The wait
    // is passed in because it differs between subcommands.
    return paragraph("Exit status: 0 " + done +
                     "; 1 host control failed on the way (it closed the connection, saying why where it can: "
                     "tunnelext admits no peer, host control's included, while its crvn-looker is missing or "
                     "will not do); 2 a command line it does not take; 5 tunnelext not running (and, where a "
                     "killed one's routing still refuses traffic, which rules and what); 6 not run as root; 7 "
                     "tunnelext did not answer in " +
                     secondsText(seconds) +
                     " (saying why where the kernel tells: its process is stopped, its listen queue is full, or "
                     "another program holds its socket; and what to do).");
}

// The help of stop, sleep or wake: what it does (`says`), how long it waits for tunnelext's answer and
// what becomes of `what` when none came, and its exit statuses, 0 being `done`.
std::string requestHelp(const std::string& says, const std::string& what, const std::string& done, double seconds)
{
    // The three paragraphs are wrapped separately, so each starts on a new line. `what` must read
    // on after "became of", as "the stop" does.
    return paragraph(says + " With no tunnel running it says so.") +
           paragraph("It waits at most " + secondsText(seconds) + " for tunnelext's answer; past that it says what "
                     "became of " + what + ": one that never reached tunnelext is not carried out, one that did "
                     "is carried out when tunnelext reads it, whether or not anyone waits, unless reports of execs "
                     "were lost meanwhile (tunnelext's log then says so).") +
           callExits(done, seconds);
}

// The rows live until the program ends, so pointers and iterators into the table stay valid. Their
// order is the order of the usage lines.
const std::vector<Subcommand>& subcommands()
{
    // Built on the first call, because several descriptions are put together from functions and
    // constants. The rows for start, notify and console-user are broken by hand and carry their
    // numbers as plain text: a changed limit, such as the longest wait of start, has to be changed
    // there as well.
    static const std::vector<Subcommand> all{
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
         "  --wait SECONDS        wait at most SECONDS for the outcome (30 unless given; at most 86400)\n"
         "  --no-wait             return once the provider exists\n"
         "While it waits it prints each connection event as it comes (\"event: NAME: text\"), a failed\n"
         "attempt to reach the server (CONNECT_FAILED: where and why) too; a wait for the user's agent to\n"
         "link (WAIT_AGENT) is no outcome. It waits at most its wait plus 5 s (5 s with --no-wait) for\n"
         "tunnelext's answers, the connect included.\n"
         "Exit status: 0 connected; 1 failed (with the reason, the session's own words), or host control\n"
         "failed on the way; 2 a command line it does not take; 3 still trying when the wait ended (with what\n"
         "it waits for: the user's agent, or the server's answer, naming where it was sought; the last error\n"
         "and the last connection event); 4 waiting for the user (credentials); 5 tunnelext not running; 6\n"
         "not run as root; 7 tunnelext did not answer within the wait plus 5 s (5 s with --no-wait), saying\n"
         "what became of the start: one that never reached tunnelext is not carried out, one that did is\n"
         "carried out when tunnelext reads it (unless reports of execs were lost meanwhile: tunnelext's log\n"
         "then says so), and one whose outcome did not come in time was made (status shows it). The tunnel\n"
         "is left as it is: stop ends it. A file it cannot read makes no start, and it says so.\n"},
        {"stop", Arguments::Command::stop, "stop",
         requestHelp("Stops the tunnel as the user would; returns once the provider has stopped.", "the stop",
                     "stopped, or no tunnel was running", kStopSeconds)},
        {"sleep", Arguments::Command::sleep, "sleep",
         requestHelp("Tells the tunnel that the machine goes to sleep; returns once the provider lets it (its "
                     "session paused, its device without its addresses), at most 2 s after it was told.",
                     "the sleep", "the provider let the machine sleep, or no tunnel was running", kStopSeconds)},
        {"wake", Arguments::Command::wake, "wake",
         requestHelp("Tells the tunnel that the machine woke up: a session that the sleep paused connects again "
                     "3 s later.",
                     "the wake", "told, or no tunnel was running", kAnswerSeconds)},
        {"status", Arguments::Command::status, "status",
         "Prints the host's status as JSON, waiting at most " + secondsText(kAnswerSeconds) +
             " for tunnelext's answer. Its keys:\n"
             "  phase              \"idle\", \"starting\", \"started\", \"failed\" (a start that failed, until its\n"
             "                     provider has stopped: \"idle\" then) or \"stopping\"\n"
             "  reasserting        the session is connecting again, or paused\n"
             "  asleep             the machine's sleep reached the tunnel and no wake came since\n"
             "  parked             the start is held until the user acts\n"
             "  waitingFor         while a start waits: for whom (the user, when parked, or the user's agent)\n"
             "  interface          the tunnel's device (empty until the tunnel has set its settings)\n"
             "  eventCount         the connection events of the session so far\n"
             "  settings           while the tunnel has settings in force: as recorded (DNS and proxy settings\n"
             "                     are not applied), with what they lack of what was pushed (leftOut) and why\n"
             "  rulesAhead         while rules of another program placed ahead of the tunnel's send some of\n"
             "                     what it carries elsewhere, or refuse it: each rule and what it takes\n"
             "  rulesBeforeGuard   while rules between the tunnel's rule and its guard's take what the\n"
             "                     tunnel's table does not answer: each rule and what it takes\n"
             "  packetsElsewhere   where the kernel's own lookup sends a packet of what the tunnel carries\n"
             "                     elsewhere than into its device, where no rule above says it\n"
             "  claim              while anything stands ahead: what the host says after its claim that the\n"
             "                     tunnel carries its destinations (as the CONNECTED event says it)\n"
             "and, until the next start, how the session went:\n"
             "  start              which start all of this belongs to: its number (from 1 since tunnelext\n"
             "                     started) and when it was requested (requestedAt, UTC); a start refused\n"
             "                     before it reached tunnelext (a profile that cannot be read, say) changes\n"
             "                     none of these\n"
             "  startMilliseconds  from the start request to the start's completion\n"
             "  startError         how the start failed (domain, code, description)\n"
             "  lastError          the session's last error (\"NAME: text\")\n"
             "  lastEvent          its last connection event (\"NAME: text\")\n"
             "  stop               the last stop (reason, reasonName, the provider's error, supersededBy)\n"
             "  replaced           the devices of the sessions the start replaced\n"
             "A key without a value is left out.\n" +
             callExits("printed", kAnswerSeconds)},
        {"notify", Arguments::Command::notify, "notify NAME",
         "Posts the notification NAME (letters, digits, '.', '_' and '-', 128 at most, the first a letter\n"
         "or a digit), as the system posts the screen's lock and unlock (com.apple.screenIsLocked,\n"
         "com.apple.screenIsUnlocked). It waits on no other process.\n"
         "Exit status: 0 posted; 1 not posted (a name it does not take, a file it cannot write); 2 a command\n"
         "line it does not take; 6 not run as root.\n"},
        {"console-user", Arguments::Command::consoleUser, "console-user UID NAME | console-user none | console-user clear",
         "Says who sits at the console on a machine without a graphical seat: user UID, named NAME, or\n"
         "nobody (none); clear removes the override, and the seat decides again. It waits on no other\n"
         "process.\n"
         "Exit status: 0 set; 1 the override file cannot be changed; 2 a command line it does not take; 6\n"
         "not run as root.\n"},
    };
    return all;
}

std::string synopsisLines()
{
    std::string text;
    // Both prefixes are seven characters wide, so the program names line up. An empty `text` marks
    // the first row.
    for (const auto& s : subcommands())
        text += std::string(text.empty() ? "usage: " : "       ") + "crvn-hostctl " + s.synopsis + "\n";
    // The help and version forms have no row in the table, as parseArguments handles them before
    // the lookup.
    return text + "       crvn-hostctl help | --help | --version | SUBCOMMAND --help\n";
}

std::string programHelp()
{
    // The waits named here are literal text too, while the help of stop, sleep, wake and status
    // takes them from constants; the two have to be kept in step by hand.
    return synopsisLines() +
           "\nDrives the host control of tunnelext (root's alone), posts notifications and sets the console\n"
           "user; run it as root (else it exits 6). Host control without tunnelext running exits 5 (naming\n"
           "what a killed one's routing still refuses); a tunnelext that does not answer in time (status and\n"
           "wake 5 s, stop and sleep 10 s, start its wait plus 5 s) exits 7, saying so, why where the kernel\n"
           "tells, and what became of the request: one that never reached tunnelext is not carried out, one\n"
           "that did is carried out when tunnelext reads it, unless reports of execs were lost meanwhile\n"
           "(tunnelext's log then says so). Host control that fails on the way (it closed the connection:\n"
           "tunnelext admits no peer while its crvn-looker is missing, will not do or does not answer, which\n"
           "it names, having run it once itself) and a file that cannot be changed exit 1; a command line it\n"
           "does not take exits 2. start has outcomes of its own (1 failed, 3 still trying, 4 waiting for the\n"
           "user).\n"
           "`crvn-hostctl SUBCOMMAND --help` tells what a subcommand does and takes, and its exit statuses.\n";
}

std::string usageOf(const Subcommand& s)
{
    return std::string("usage: crvn-hostctl ") + s.synopsis + "\n";
}

// A line crvn-hostctl does not take: why, and the usage of the subcommand (or of the program).
int refuse(std::ostream& err, const Subcommand* subcommand, const std::string& why)
{
    // With no reason given, as for an empty command line, only the usage is printed.
    if (!why.empty())
        err << "crvn-hostctl: " << why << "\n";
    // A null `subcommand` means that none was recognised, so the usage of all of them is shown.
    err << (subcommand ? usageOf(*subcommand) : synopsisLines());
    return kExitUsage;
}

// A number of seconds above 0 and at most kMaxWaitSeconds.
std::optional<double> parseSeconds(const std::string& text)
{
    double seconds = 0;
    const char* end = text.data() + text.size();
    // from_chars ignores the locale and takes neither leading blanks nor a plus sign. It stops at
    // the first character that does not fit, so "5s" is caught by `at` falling short of `end`.
    const auto [at, ec] = std::from_chars(text.data(), end, seconds);
    // Written as !(seconds > 0) so that "nan", which from_chars accepts, is refused along with
    // zero and negative numbers. An infinite value fails the upper limit.
    if (ec != std::errc() || at != end || !(seconds > 0) || seconds > kMaxWaitSeconds)
        return std::nullopt;
    return seconds;
}

bool isDecimal(const std::string& s)
{
    // Ten digits are enough for a 32-bit uid (4294967295) and keep the later std::stoull from
    // overflowing. The lambda takes an unsigned char because std::isdigit is undefined for
    // negative values.
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A user name as the override file can hold it: one word of visible characters.
bool isUserName(const std::string& s)
{
    // Blanks, control characters and bytes beyond ASCII are refused, which leaves '!' to '~'.
    return !s.empty() && s.size() <= 256 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// The flags of `start` that take a value: the next argument is that value, whatever it looks like.
bool takesValue(const std::string& flag)
{
    // asksForHelp and parseStart both rely on this list to step over values. A new flag with a
    // value has to be added here, or parseStart refuses it as unknown and its value could be taken
    // for a request for help.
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
        // Only start has flags with values, so elsewhere a --help in any position counts. In
        // `start --wait --help` the word is the value of --wait, and parseStart then refuses it as
        // a number.
        if (sub.command == Arguments::Command::start && takesValue(rest[i]))
            ++i;
    }
    return false;
}

// Goes through the flags from left to right; a repeated flag overrides its earlier value. Flags
// that exclude each other are compared only after the loop, so their order on the line does not
// matter.
std::optional<int> parseStart(const Subcommand& sub, const std::vector<std::string>& flags, StartArguments& start,
                              std::ostream& err)
{
    // Kept apart from start.wait, whose content alone does not tell whether the user gave --wait.
    bool waitGiven = false;
    bool noWait = false;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const std::string& flag = flags[i];
        if (flag == "--no-wait") {
            noWait = true;
            // An empty wait stands for not waiting at all.
            start.wait.reset();
            continue;
        }
        // Stray words that are no flags end up here too, since start takes no positional
        // arguments.
        if (!takesValue(flag))
            return refuse(err, &sub, "unknown flag " + flag);
        if (i + 1 >= flags.size())
            return refuse(err, &sub, flag + " needs a value");
        // Moves the index onto the value, so the loop never examines it as a flag: `--profile
        // --no-wait` names a file.
        const std::string& value = flags[++i];
        if (flag == "--wait") {
            start.wait = parseSeconds(value);
            waitGiven = true;
            // An empty result here means a bad number, not --no-wait, so it must be refused before
            // it can be mistaken for one.
            if (!start.wait)
                return refuse(err, &sub,
                              "--wait takes seconds, a number above 0 and at most " + std::to_string(static_cast<long>(kMaxWaitSeconds)));
        } else if (flag == "--configuration" || flag == "--options") {
            std::string error;
            auto parsed = parseJSON(value, error);
            // Valid JSON that is not an object, such as [1] or 5, is refused as well; the parser's
            // own message is added only when there is one.
            if (!parsed || !parsed->asDictionary())
                return refuse(err, &sub, flag + " must be a JSON object" + (error.empty() ? "" : ": " + error));
            if (flag == "--configuration")
                start.configuration = std::move(*parsed);
            else
                start.options = std::move(*parsed);
        } else if (flag == "--options-file") {
            // Only the path is kept; the file is not opened during parsing, so one that cannot be
            // read is no usage error here.
            start.optionsFile = value;
        } else {
            start.profile = value;
        }
    }
    if (noWait && waitGiven)
        return refuse(err, &sub, "--wait and --no-wait exclude each other");
    // --profile is not part of this check and can go with either way of giving the options.
    if (start.options && start.optionsFile)
        return refuse(err, &sub, "--options and --options-file exclude each other: give the options one way");
    return std::nullopt;
}

std::optional<int> parseConsoleUser(const Subcommand& sub, const std::vector<std::string>& rest, Arguments& arguments,
                                    std::ostream& err)
{
    // These words count only when they stand alone. With a second argument the first has to be a
    // uid, so `none bob` is refused.
    if (rest.size() == 1 && (rest[0] == "clear" || rest[0] == "none")) {
        arguments.console = rest[0] == "clear" ? Arguments::Console::clear : Arguments::Console::none;
        return std::nullopt;
    }
    // The order of the tests matters: std::stoull throws on text that is not a number, and
    // isDecimal has ruled that out by then. The highest uid taken is 4294967294, because
    // 4294967295 is (uid_t)-1, which system calls read as "no user".
    if (rest.size() != 2 || !isDecimal(rest[0]) || std::stoull(rest[0]) > 0xfffffffeull || !isUserName(rest[1]))
        return refuse(err, &sub, "console-user takes a uid and a name, none or clear");
    arguments.console = Arguments::Console::user;
    // The cast loses nothing after the range check above.
    arguments.consoleUid = static_cast<std::uint32_t>(std::stoull(rest[0]));
    arguments.consoleName = rest[1];
    return std::nullopt;
}

}  // namespace

// Help and version go to `out` with status 0, refusals to `err` with the usage status.
std::optional<int> parseArguments(const std::vector<std::string>& args, Arguments& arguments, std::ostream& out,
                                  std::ostream& err)
{
    if (args.empty())
        return refuse(err, nullptr, "");
    // Counts only as the sole argument: `help stop` goes on to the lookup and is refused as an
    // unknown subcommand.
    if (args.size() == 1 && (isHelpArgument(args[0]) || args[0] == "help")) {
        out << programHelp();
        return 0;
    }
    if (args.size() == 1 && isVersionArgument(args[0])) {
        out << platform::runtime::versionLine("crvn-hostctl");
        return 0;
    }
    const auto& all = subcommands();
    const auto sub = std::find_if(all.begin(), all.end(), [&](const Subcommand& s) { return args[0] == s.name; });
    if (sub == all.end())
        return refuse(err, nullptr, "unknown subcommand " + args[0]);
    // What follows the subcommand's name; the parsers below do not see the name itself.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Checked before anything else about the line, so `stop now --help` prints the help although
    // `stop now` would be refused.
    if (asksForHelp(*sub, rest)) {
        out << usageOf(*sub) << "\n" << sub->description;
        return 0;
    }
    // Set only now, so a line answered with help or the version leaves `arguments` untouched.
    arguments.command = sub->command;
    switch (sub->command) {
    case Arguments::Command::start:
        return parseStart(*sub, rest, arguments.start, err);
    case Arguments::Command::stop:
    case Arguments::Command::sleep:
    case Arguments::Command::wake:
    case Arguments::Command::status:
        if (!rest.empty())
            return refuse(err, &*sub, std::string(sub->name) + " takes no arguments");
        return std::nullopt;
    case Arguments::Command::notify:
        if (rest.size() != 1)
            return refuse(err, &*sub, "notify takes one name");
        // The characters and length of the name are not checked here, so a bad name is not a usage
        // error; the help gives it status 1, not 2.
        arguments.notification = rest[0];
        return std::nullopt;
    case Arguments::Command::consoleUser:
        return parseConsoleUser(*sub, rest, arguments, err);
    }
    // Each case above returns, so this is reached only with a command that has no case; the usage
    // is then shown without a reason.
    return refuse(err, &*sub, "");
}

}  // namespace hostctl
