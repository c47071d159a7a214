#include "tools/hostctl/hostctl.hpp"

#include <atomic>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <future>
#include <map>

#include "platform/foundation/data.hpp"
#include "platform/foundation/files.hpp"
#include "platform/ne/host_control.hpp"
#include "platform/notify/constants.hpp"
#include "platform/notify/notify.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/constants.hpp"
#include "tools/hostctl/json_value.hpp"

namespace hostctl {

namespace foundation = platform::foundation;
namespace ne = platform::ne;
namespace xpc = platform::xpc;

namespace {

// A profile is text of a few hundred KiB at most; this bounds what one start carries.
constexpr std::size_t kMaxProfileSize = 4 * 1024 * 1024;
// Start options are a handful of texts.
constexpr std::size_t kMaxOptionsFileSize = 1024 * 1024;
// How long `start` waits for the outcome unless told otherwise, and at most.
constexpr double kDefaultWaitSeconds = 30;
constexpr double kMaxWaitSeconds = 24 * 3600;

const char* const kUsageText =
    "usage: crvn-hostctl start [--configuration JSON] [--options JSON | --options-file FILE] [--profile FILE]\n"
    "                          [--wait SECONDS | --no-wait]\n"
    "       crvn-hostctl stop | sleep | wake | status\n"
    "       crvn-hostctl notify NAME\n"
    "       crvn-hostctl console-user UID NAME | console-user none | console-user clear\n";

int usage(std::ostream& err)
{
    err << kUsageText;
    return kUsage;
}

// One call to host control: `send` makes the call with a reply that fulfils the answer; a failed call
// or a connection that ends first fails it.
template <typename T>
std::optional<T> callHostControl(const std::function<void(ne::HostControl&, std::function<void(T)>)>& send, std::ostream& err)
{
    struct Answer {
        std::promise<std::optional<T>> promise;
        std::atomic<bool> done{false};
        std::string failure;
        void set(std::optional<T> value)
        {
            if (!done.exchange(true))
                promise.set_value(std::move(value));
        }
    };
    auto answer = std::make_shared<Answer>();
    auto failed = [answer](const std::string& why) {
        if (!answer->done.load())
            answer->failure = why;
        answer->set(std::nullopt);
    };
    xpc::Connection::Options options;
    options.flags = xpc::kConnectionPrivileged;
    auto connection = xpc::Connection::create(ne::kHostControlServiceName, options);
    connection->setRemoteObjectInterface(xpc::Interface::of<ne::HostControl>());
    connection->setInvalidationHandler([failed] { failed("host control refused the connection or is not running"); });
    connection->setInterruptionHandler([failed] { failed("host control went away"); });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler<ne::HostControl>(
        [failed](const foundation::Error& e) { failed(e.description); });
    send(*proxy, [answer](T value) { answer->set(std::move(value)); });
    auto result = answer->promise.get_future().get();
    connection->invalidate();
    if (!result)
        err << "crvn-hostctl: " << answer->failure << "\n";
    return result;
}

int simpleCall(void (ne::HostControl::*method)(std::function<void(bool)>), std::ostream& err)
{
    const auto done = callHostControl<bool>([method](ne::HostControl& h, std::function<void(bool)> reply) { (h.*method)(std::move(reply)); }, err);
    return done ? kOK : kFailed;
}

// The bytes of the file a flag names (at most `limit`), or nullopt once `err` says why not.
std::optional<foundation::Data> readArgumentFile(const std::string& path, std::size_t limit, std::ostream& err)
{
    foundation::Data bytes;
    if (auto error = foundation::readFile(path, bytes, limit)) {
        err << "crvn-hostctl: cannot read " << path << ": " << error->description << "\n";
        return std::nullopt;
    }
    return bytes;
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

std::string describeError(const foundation::Dictionary& error)
{
    const auto* description = error.getString("description");
    const auto* domain = error.getString("domain");
    const auto* code = error.get("code");
    return (description && !description->empty() ? *description : std::string("no description")) + " (" +
           (domain ? *domain : std::string("?")) + " " + std::to_string(code ? code->int64Value() : 0) + ")";
}

// Prints what the start came to (the host's status once its outcome was known, or at the end of the
// wait) and gives the exit status that says it.
int reportStart(const foundation::Value& answer, double waited, std::ostream& out, std::ostream& err)
{
    const auto* status = answer.asDictionary();
    if (!status) {
        err << "crvn-hostctl: host control sent no status\n";
        return kFailed;
    }
    const auto flag = [&](std::string_view key) {
        const auto* v = status->get(key);
        return v && v->boolValue();
    };
    const auto* phase = status->getString("phase");
    const std::string phaseText = phase ? *phase : "";
    if (const auto* error = status->getDictionary("startError")) {
        err << "crvn-hostctl: start failed: " << describeError(*error);
        const auto* stop = status->getDictionary("stop");
        if (stop && !stop->contains("error") && stop->get("reason") &&
            stop->get("reason")->int64Value() == static_cast<std::int64_t>(ne::ProviderStopReason::none))
            err << "; the provider gave no reason to the system, its log says why";
        err << "\n";
        return kFailed;
    }
    if (phaseText == "started") {
        const auto* ms = status->get("startMilliseconds");
        const auto* interface = status->getString("interface");
        out << "connected in " << (ms ? ms->int64Value() : 0) << " ms on " << (interface ? *interface : std::string("?"))
            << "\n";
        return kOK;
    }
    if (flag("parked")) {
        out << "waiting for credentials: the provider holds the start until the user supplies them "
               "(crvn-hostctl stop ends it)\n";
        return kWaitingForCredentials;
    }
    if (phaseText == "starting") {
        err << "crvn-hostctl: still trying after " << waited << " s: the start has not completed "
            << "(the tunnel keeps trying; crvn-hostctl stop ends it)\n";
        return kStillTrying;
    }
    if (phaseText == "stopping") {
        err << "crvn-hostctl: start failed: the tunnel is being stopped before its start completed\n";
        return kFailed;
    }
    // Idle and no start error: the session connected and has ended since, or a start began elsewhere
    // and took this one's place.
    if (const auto* stop = status->getDictionary("stop")) {
        const auto* name = stop->getString("reasonName");
        err << "crvn-hostctl: the tunnel connected and has ended since (stop reason "
            << (stop->get("reason") ? stop->get("reason")->int64Value() : 0) << ", " << (name ? *name : std::string("?"))
            << ")\n";
    } else {
        err << "crvn-hostctl: no tunnel is running\n";
    }
    return kFailed;
}

int start(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    foundation::Value configuration;
    foundation::Value options;
    std::optional<foundation::Data> profile;
    std::optional<double> wait = kDefaultWaitSeconds;
    bool waitGiven = false;
    bool noWait = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--no-wait") {
            noWait = true;
            wait.reset();
            continue;
        }
        if (i + 1 >= args.size()) {
            err << "crvn-hostctl: " << flag << " needs a value\n";
            return usage(err);
        }
        const std::string& value = args[++i];
        if (flag == "--wait") {
            wait = parseSeconds(value);
            waitGiven = true;
            if (!wait) {
                err << "crvn-hostctl: --wait takes seconds, a number above 0 and at most " << kMaxWaitSeconds << "\n";
                return kUsage;
            }
        } else if (flag == "--configuration" || flag == "--options" || flag == "--options-file") {
            std::string text = value;
            if (flag == "--options-file") {
                const auto bytes = readArgumentFile(value, kMaxOptionsFileSize, err);
                if (!bytes)
                    return kFailed;
                text = bytes->toString();
            }
            std::string error;
            auto parsed = parseJSON(text, error);
            if (!parsed || !parsed->asDictionary()) {
                err << "crvn-hostctl: " << flag << " must be a JSON object" << (error.empty() ? "" : ": " + error) << "\n";
                return kUsage;
            }
            (flag == "--configuration" ? configuration : options) = std::move(*parsed);
        } else if (flag == "--profile") {
            profile = readArgumentFile(value, kMaxProfileSize, err);
            if (!profile)
                return kFailed;
        } else {
            err << "crvn-hostctl: unknown flag " << flag << "\n";
            return usage(err);
        }
    }
    if (noWait && waitGiven) {
        err << "crvn-hostctl: --wait and --no-wait exclude each other\n";
        return kUsage;
    }
    if (profile) {
        foundation::Dictionary withProfile = options.asDictionary() ? *options.asDictionary() : foundation::Dictionary{};
        withProfile.set("crvn_profile_body", *profile);
        options = foundation::Value(std::move(withProfile));
    }
    const auto error = callHostControl<std::optional<foundation::Error>>(
        [&](ne::HostControl& h, std::function<void(std::optional<foundation::Error>)> reply) {
            h.startTunnelWithConfiguration(configuration, options, std::move(reply));
        },
        err);
    if (!error)
        return kFailed;
    if (*error) {
        err << "crvn-hostctl: start failed: " << (*error)->description << "\n";
        return kFailed;
    }
    if (!wait)
        return kOK;
    const auto outcome = callHostControl<foundation::Value>(
        [&](ne::HostControl& h, std::function<void(foundation::Value)> reply) { h.waitForStartWithin(*wait, std::move(reply)); },
        err);
    return outcome ? reportStart(*outcome, *wait, out, err) : kFailed;
}

int status(std::ostream& out, std::ostream& err)
{
    const auto value = callHostControl<foundation::Value>(
        [](ne::HostControl& h, std::function<void(foundation::Value)> reply) { h.statusWithReply(std::move(reply)); }, err);
    if (!value)
        return kFailed;
    out << toJSON(*value) << "\n";
    return kOK;
}

int notify(const std::vector<std::string>& args, std::ostream& err)
{
    if (args.size() != 2)
        return usage(err);
    const std::uint32_t status = platform::notify::notify_post(args[1].c_str());
    if (status != platform::notify::NOTIFY_STATUS_OK) {
        err << "crvn-hostctl: cannot post " << args[1] << " (status " << status << ")\n";
        return kFailed;
    }
    return kOK;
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

int consoleUser(const std::vector<std::string>& args, std::ostream& err)
{
    const auto path = platform::runtime::layout()->consoleUserOverride;
    std::optional<foundation::Error> error;
    if (args.size() == 2 && args[1] == "clear") {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec)
            error = foundation::Error::posix(ec.value());
    } else {
        std::string content;
        if (args.size() == 3 && isDecimal(args[1]) && std::stoull(args[1]) <= 0xfffffffeull && isUserName(args[2]))
            content = args[1] + " " + args[2] + "\n";
        else if (!(args.size() == 2 && args[1] == "none"))
            return usage(err);
        error = foundation::createDirectory(path.parent_path(), true, 0755);
        if (!error)
            error = foundation::writeAtomically(path, content, 0644);
    }
    if (error) {
        err << "crvn-hostctl: cannot change " << path.string() << ": " << error->description << "\n";
        return kFailed;
    }
    return kOK;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.empty())
        return usage(err);
    const std::string& command = args[0];
    if (command == "start")
        return start(args, out, err);
    if (args.size() == 1 && command == "stop")
        return simpleCall(&ne::HostControl::stopTunnelWithReply, err);
    if (args.size() == 1 && command == "sleep")
        return simpleCall(&ne::HostControl::sleepWithReply, err);
    if (args.size() == 1 && command == "wake")
        return simpleCall(&ne::HostControl::wakeWithReply, err);
    if (args.size() == 1 && command == "status")
        return status(out, err);
    if (command == "notify")
        return notify(args, err);
    if (command == "console-user")
        return consoleUser(args, err);
    return usage(err);
}

}  // namespace hostctl
