#include "tools/hostctl/hostctl.hpp"

#include <atomic>
#include <algorithm>
#include <cctype>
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

const char* const kUsageText =
    "usage: crvn-hostctl start [--configuration JSON] [--options JSON | --options-file FILE] [--profile FILE]\n"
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

int start(const std::vector<std::string>& args, std::ostream& err)
{
    foundation::Value configuration;
    foundation::Value options;
    std::optional<foundation::Data> profile;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return usage(err);
        const std::string& flag = args[i];
        const std::string& value = args[i + 1];
        if (flag == "--configuration" || flag == "--options" || flag == "--options-file") {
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
            return usage(err);
        }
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
    return kOK;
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
        return start(args, err);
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
