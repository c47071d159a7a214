#include "tools/hostctl/hostctl.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/foundation/data.hpp"
#include "platform/foundation/files.hpp"
#include "platform/log/display_text.hpp"
#include "platform/ne/host_control.hpp"
#include "platform/ne/stale_routing.hpp"
#include "platform/notify/constants.hpp"
#include "platform/notify/notify.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/looker_program.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/constants.hpp"
#include "tools/hostctl/arguments.hpp"
#include "tools/hostctl/json_value.hpp"
#include "tools/hostctl/listener_probe.hpp"

namespace hostctl {

namespace foundation = platform::foundation;
namespace ne = platform::ne;
namespace xpc = platform::xpc;
namespace runtime = platform::runtime;
namespace security = platform::security;

namespace {

// The line on a killed tunnelext's routing: each family names a few rules, destinations and packets.
constexpr std::size_t kStaleLineLimit = 8192;
// A profile is text of a few hundred KiB at most; this bounds what one start carries.
constexpr std::size_t kMaxProfileSize = 4 * 1024 * 1024;
// Start options are a handful of texts.
constexpr std::size_t kMaxOptionsFileSize = 1024 * 1024;
// The start options that hold a secret.
constexpr const char* kSecretKeys[] = {"crvn_password", "crvn_proxy_password", "crvn_private_key_password", "crvn_response",
                                       "crvn_dynamic_challenge_cookie"};

// The socket host control listens on: root's services have theirs in the system socket folder.
std::filesystem::path hostControlSocket()
{
    return platform::runtime::layout()->xpcSystemDirectory / (std::string(ne::kHostControlServiceName) + ".sock");
}

struct Unreachable {
    int status;
    std::string why;
};

// "a", "a and b", "a, b and c"; past `most` items, the rest counted ("a, b and 3 more").
std::string listed(const std::vector<std::string>& items, std::size_t most = 4)
{
    std::string text;
    const std::size_t shown = items.size() > most ? most : items.size();
    for (std::size_t i = 0; i < shown; ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    if (shown < items.size())
        text += " and " + std::to_string(items.size() - shown) + " more";
    return text;
}

// What the routing a killed tunnelext left does with what its tunnel carried, read from the kernel,
// as a line; empty where it left nothing that refuses. Its rules lead to `unreachable` routes (the
// guard's, in place of what the tunnel carried), and failing closed is meant: the next tunnelext clears
// them as it starts. But "refuses" is said only where the kernel's own lookup refused every packet it
// was asked about (the host's own, and, inside each prefix that a rule listed before the stale guard's
// takes, that rule's); where it sends one elsewhere, the line says which packet goes where, by which
// rule.
std::string staleRoutingLine()
{
    const auto stale = ne::findStaleTunnelRouting();
    std::string said;
    std::vector<std::string> refusals;
    bool refusesAll = true;
    for (const auto& [name, routing] : {std::pair{"IPv4", &stale.inet}, std::pair{"IPv6", &stale.inet6}}) {
        if (routing->refused.empty())
            continue;
        std::vector<std::string> rules, otherwise;
        for (const auto& rule : routing->rules)
            rules.push_back(std::to_string(rule.priority) + " (table " + std::to_string(rule.table) + ")");
        for (const auto& packet : routing->packets) {
            if (!packet.refusedWith) {
                otherwise.push_back(packet.packet + " " + packet.otherwise);
                continue;
            }
            const std::string refusal = "\"" + std::string(std::strerror(packet.refusedWith)) + "\"";
            if (std::find(refusals.begin(), refusals.end(), refusal) == refusals.end())
                refusals.push_back(refusal);
        }
        said += std::string(said.empty() ? "" : "; ") + name + (rules.size() == 1 ? " rule " : " rules ") + listed(rules) +
                (stale.unasked.empty() ? " refuse " : " are to refuse ") + listed(routing->refused);
        if (!otherwise.empty())
            said += " but for what other rules take: " + listed(otherwise);
        refusesAll = refusesAll && otherwise.empty();
    }
    if (said.empty())
        return said;
    std::string lead;
    if (!stale.unasked.empty())
        lead = "the routing of a killed tunnelext is still there, but the kernel could not be asked whether it refuses "
               "what its tunnel carried (" + stale.unasked + ")";
    else if (!refusesAll)
        lead = "the routing of a killed tunnelext does not refuse all its tunnel carried";
    else
        lead = "the routing of a killed tunnelext still refuses traffic" + (refusals.empty() ? "" : " (" + listed(refusals) + ")");
    // Device names and rules are other programs' text: shown escaped, within a bound that holds the
    // few packets and rules each family names.
    return platform::log::displayText(lead + ": " + said + "; starting tunnelext clears it", kStaleLineLimit);
}

// Why host control cannot be reached, where the operator can do something about it: no tunnelext (no
// socket, or one that nothing listens on), with the routing a killed one left where it still refuses
// traffic; nullopt when something listens. Never waits on a listener.
std::optional<Unreachable> whyUnreachable()
{
    const auto path = hostControlSocket();
    const auto withStaleRouting = [](std::string why) {
        const auto stale = staleRoutingLine();
        return Unreachable{kNotRunning, stale.empty() ? why : why + "\ncrvn-hostctl: " + stale};
    };
    switch (probeListener(path).state) {
    case ListenerProbe::State::noSocket:
        return withStaleRouting("tunnelext is not running: no host control socket at " + path.string() +
                                " (tunnelext serves it; start it as root, in this mount namespace)");
    case ListenerProbe::State::refused:
        return withStaleRouting("tunnelext is not running: nothing listens on " + path.string() +
                                " (the socket of a tunnelext that was killed)");
    case ListenerProbe::State::queueFull:
    case ListenerProbe::State::listening:
    case ListenerProbe::State::unknown:
        return std::nullopt;
    }
    return std::nullopt;
}

// What a call asked, for the lines that say what became of it when no answer came in time.
struct Asked {
    // "the stop", "the start", ...; empty for a question that changes nothing (status).
    std::string what;
    // The call waits for the outcome of a start that host control has made already.
    bool startMade = false;
};

// The lines that say tunnelext did not answer in N s (with what the kernel says of its listener), and
// what became of what was asked: a call that never went whole into host control's socket is never
// carried out (host control reads calls only from a connection it has taken, and a peer that has gone
// never gets one taken); one that did is tunnelext's to read and carry out, whether or not anyone
// waits for its answer, unless the kernel's reports of execs were lost before it read it: this
// program has ended by then, and whether an exec sent the call can no longer be told, so tunnelext
// drops it and its log says why (xpc's connection, security/peer_witness.hpp).
std::string noAnswer(double seconds, const Asked& asked, bool sent)
{
    const auto path = hostControlSocket();
    std::string text = noAnswerLine(probeListener(path), path, seconds);
    if (asked.startMade)
        text += "\ncrvn-hostctl: the start was made (tunnelext answered it), but its outcome did not come in time; "
                "crvn-hostctl status shows it";
    else if (!asked.what.empty() && sent)
        text += "\ncrvn-hostctl: " + asked.what + " reached tunnelext, which carries it out when it reads it, whether or "
                "not anyone waits, unless reports of execs were lost meanwhile (its log then says so); crvn-hostctl "
                "status shows whether it was";
    else if (!asked.what.empty())
        text += "\ncrvn-hostctl: not carried out: " + asked.what + " never reached tunnelext (it had not taken the "
                "connection, and never will now); run it again once tunnelext answers";
    return text;
}

// Why tunnelext's looker will not do, where it will not: tunnelext looks at every peer with it before
// it admits one, root included, so without one that answers host control closes every connection.
// Empty where it would do, or tunnelext cannot be found. Runs the looker, for up to its deadline.
std::string lookerProblem()
{
    const auto probe = probeListener(hostControlSocket());
    // The listener's own process, when it took the probe's connection.
    const pid_t pid = probe.state == ListenerProbe::State::listening && !probe.holders.empty() ? probe.holders.front().pid : 0;
    return pid > 0 ? security::lookerProblemOf(pid, runtime::layout()->trustedUid) : std::string();
}

// What a failed call on the link says, where the platform's words ("The connection to the service was
// invalidated.") would not tell an operator what happened.
std::string linkFailure(const foundation::Error& error)
{
    if (error.code == xpc::kConnectionInvalid) {
        if (const auto why = lookerProblem(); !why.empty())
            return "host control closed the connection: tunnelext admits no peer while " + why;
        return "host control closed the connection (is tunnelext starting or ending?)";
    }
    if (error.code == xpc::kConnectionInterrupted)
        return "host control went away before it answered (tunnelext ended?)";
    return error.description;
}

// A connection to host control whose calls each wait for their answer until the link's deadline,
// `seconds` after it was made (the connect counts against it too). A start and the wait for its outcome
// go over one link, so that host control follows that start even once another replaced it.
class HostControlLink {
public:
    explicit HostControlLink(double seconds)
        : seconds_(seconds),
          deadline_(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)))
    {
        xpc::Connection::Options options;
        options.flags = xpc::kConnectionPrivileged;
        connection_ = xpc::Connection::create(ne::kHostControlServiceName, options);
        connection_->setRemoteObjectInterface(xpc::Interface::of<ne::HostControl>());
        connection_->setInvalidationHandler([state = state_] { state->fail("host control refused the connection or is not running"); });
        connection_->setInterruptionHandler([state = state_] { state->fail("host control went away"); });
        connection_->resume();
    }
    ~HostControlLink() { connection_->invalidate(); }
    HostControlLink(const HostControlLink&) = delete;
    HostControlLink& operator=(const HostControlLink&) = delete;

    // One call: `send` makes it with a reply that fulfils the answer; a failed call or a connection
    // that ends first fails it, `err` says why and failureStatus() gives the exit status that says it.
    template <typename T>
    std::optional<T> call(const std::function<void(ne::HostControl&, std::function<void(T)>)>& send, const Asked& asked,
                          std::ostream& err)
    {
        struct Answer {
            std::promise<std::optional<T>> promise;
            std::atomic<bool> done{false};
            // Why it failed, from whoever failed it first: the call's error, or the connection's words.
            std::optional<foundation::Error> error;
            std::string failure;
            void set(std::optional<T> value)
            {
                if (!done.exchange(true))
                    promise.set_value(std::move(value));
            }
            void fail(std::optional<foundation::Error> e, const std::string& why)
            {
                if (done.exchange(true))
                    return;
                error = std::move(e);
                failure = why;
                promise.set_value(std::nullopt);
            }
        };
        auto answer = std::make_shared<Answer>();
        {
            std::lock_guard lock(state_->mutex);
            state_->pending = [answer](const std::string& why) { answer->fail(std::nullopt, why); };
        }
        auto proxy = connection_->remoteObjectProxyWithErrorHandler<ne::HostControl>(
            [answer](const foundation::Error& e) { answer->fail(e, {}); });
        send(*proxy, [answer](T value) { answer->set(std::move(value)); });
        auto future = answer->promise.get_future();
        if (future.wait_until(deadline_) != std::future_status::ready) {
            // Ended first, so that nothing more goes out: whether the call went whole is then final.
            connection_->invalidate();
            failureStatus_ = kNoAnswer;
            err << "crvn-hostctl: " << noAnswer(seconds_, asked, connection_->everyCallSent()) << "\n";
            return std::nullopt;
        }
        auto result = future.get();
        if (!result) {
            // Said here, past the link's deadline: tunnelext answered (it closed the connection), and
            // what says why may run its looker, bounded by the looks' own deadline.
            const auto unreachable = whyUnreachable();
            failureStatus_ = unreachable ? unreachable->status : kFailed;
            err << "crvn-hostctl: "
                << (unreachable ? unreachable->why : answer->error ? linkFailure(*answer->error) : answer->failure) << "\n";
        }
        return result;
    }
    int failureStatus() const { return failureStatus_; }

private:
    // What the connection's handlers fail: the call under way.
    struct State {
        std::mutex mutex;
        std::function<void(const std::string&)> pending;
        void fail(const std::string& why)
        {
            std::function<void(const std::string&)> f;
            {
                std::lock_guard lock(mutex);
                f = pending;
            }
            if (f)
                f(why);
        }
    };
    const std::shared_ptr<State> state_ = std::make_shared<State>();
    const double seconds_;
    const std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<xpc::Connection> connection_;
    int failureStatus_ = kFailed;
};

// Stop, sleep or wake; says so when no tunnel runs (which is no failure).
int simpleCall(void (ne::HostControl::*method)(std::function<void(bool)>), const char* name, const char* command,
               double seconds, std::ostream& out, std::ostream& err)
{
    HostControlLink link(seconds);
    const auto done = link.call<bool>(
        [method](ne::HostControl& h, std::function<void(bool)> reply) { (h.*method)(std::move(reply)); },
        Asked{std::string("the ") + name}, err);
    if (!done)
        return link.failureStatus();
    if (!*done)
        out << "no tunnel is running: nothing to " << command << "\n";
    return kOK;
}

// The bytes of the file a flag of `start` names (at most `limit`), or nullopt once `err` says why not
// and that no start was made, so that status, which still tells of the last start made, is not read as
// this one's.
std::optional<foundation::Data> readArgumentFile(const std::string& path, std::size_t limit, std::ostream& err)
{
    foundation::Data bytes;
    if (auto error = foundation::readFile(path, bytes, limit)) {
        err << "crvn-hostctl: cannot read " << path << ": " << error->description
            << " (no start was made: status still tells of the last start made)\n";
        return std::nullopt;
    }
    return bytes;
}

// The text of a last error that names its event ("NAME: text"), or nothing where it names none.
std::string_view eventDetail(std::string_view lastError)
{
    const auto colon = lastError.find(": ");
    if (colon == std::string_view::npos || colon == 0)
        return {};
    for (const char c : lastError.substr(0, colon))
        if (!(c == '_' || (c >= 'A' && c <= 'Z')))
            return {};
    return lastError.substr(colon + 2);
}

// Why the start failed: in the provider's own words (the session's last error) where the provider ended
// it, else the start's error with the session's last error beside it when that adds something.
std::string failureReason(const foundation::Dictionary& status, const foundation::Dictionary& startError)
{
    const auto* description = startError.getString("description");
    const std::string text = description && !description->empty() ? *description : "no reason given";
    const auto* lastError = status.getString("lastError");
    if (!lastError)
        return text;
    const auto* domain = startError.getString("domain");
    const auto* stop = status.getDictionary("stop");
    const auto reason = stop && stop->get("reason") ? stop->get("reason")->int64Value() : -1;
    const bool providerEnded = domain && *domain == ne::kHostErrorDomain &&
                               (reason == static_cast<std::int64_t>(ne::ProviderStopReason::none) ||
                                reason == static_cast<std::int64_t>(ne::ProviderStopReason::providerFailed));
    if (providerEnded || text.find(*lastError) != std::string::npos)
        return providerEnded ? *lastError : text;
    // The host's own events keep the start error's text after their name ("DEVICE_LOST: why"): said once,
    // with the name.
    if (const auto detail = eventDetail(*lastError); !detail.empty() && text == detail)
        return *lastError;
    return text + " (" + *lastError + ")";
}

// Prints what the start came to (the host's status once its outcome was known, or at the end of the
// wait) and gives the exit status that says it. Connected is 0 also where something stands ahead of
// the tunnel for some of what it carries: the session is up and carries the rest, and what stands
// ahead (another program's rule, which the host does not remove) is said on the same line.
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
        err << "crvn-hostctl: start failed: " << failureReason(*status, *error) << "\n";
        return kFailed;
    }
    if (phaseText == "started") {
        const auto* ms = status->get("startMilliseconds");
        const auto* interface = status->getString("interface");
        // Connected, but something stands ahead of the tunnel's rule for some of what it carries: the
        // host's own words for it, as its CONNECTED event says them (host control words no claim).
        // They name other programs' rules and devices: shown escaped.
        const auto* claim = status->getString("claim");
        out << "connected in " << (ms ? ms->int64Value() : 0) << " ms on " << (interface ? *interface : std::string("?"))
            << (claim ? platform::log::displayText(*claim) : std::string()) << "\n";
        // The host may carry less than the settings ask (IPv6 on a device whose MTU is below its minimum),
        // and the tunnel less than the server pushed (DNS or proxy settings or routes it could not read or
        // carry).
        const auto* settings = status->getDictionary("settings");
        for (const auto& [part, title] : {std::pair{"ipv6", "IPv6 left out: "},
                                          std::pair{"dns", "pushed DNS settings left out: "},
                                          std::pair{"proxy", "pushed proxy settings left out: "},
                                          std::pair{"routes", "pushed routes left out: "}}) {
            const auto* dictionary = settings ? settings->getDictionary(part) : nullptr;
            if (const auto* leftOut = dictionary ? dictionary->getString("leftOut") : nullptr)
                out << title << *leftOut << "\n";
        }
        return kOK;
    }
    if (flag("parked")) {
        const auto* what = status->getString("waitingFor");
        out << "waiting for " << (what ? *what : std::string("the user")) << ": the provider holds the start until the user acts "
            << "(crvn-hostctl stop ends it)\n";
        return kWaitingForCredentials;
    }
    if (phaseText == "starting") {
        // What it waits for (the user's agent) or, failing that, that it has not completed; then why
        // the last attempt failed (where and how) and the last connection event.
        const auto* waitingFor = status->getString("waitingFor");
        const auto* lastError = status->getString("lastError");
        const auto* lastEvent = waitingFor ? nullptr : status->getString("lastEvent");
        // The last event a WAIT: the attempt under way reached out and no answer came yet; its text says
        // where (the server's address, port and protocol, or the proxy's).
        std::string latest = lastEvent ? "; the last connection event: " + *lastEvent : std::string();
        if (lastEvent && (*lastEvent == "WAIT" || lastEvent->starts_with("WAIT: ")))
            latest = "; waiting for an answer from " + (lastEvent->size() > 6 ? lastEvent->substr(6) : std::string("the server")) +
                     ": none came yet";
        err << "crvn-hostctl: still trying after " << waited << " s: "
            << (waitingFor ? "waiting for " + *waitingFor : std::string("the start has not completed"))
            << (lastError ? "; the last error: " + *lastError : std::string()) << latest << " "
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
        const auto* lastError = status->getString("lastError");
        err << "crvn-hostctl: the tunnel connected and has ended since (stop reason "
            << (stop->get("reason") ? stop->get("reason")->int64Value() : 0) << ", " << (name ? *name : std::string("?"))
            << (lastError ? "; the session's last error: " + *lastError : std::string()) << ")\n";
    } else {
        err << "crvn-hostctl: no tunnel is running\n";
    }
    return kFailed;
}

// Waits over `link` for the outcome of the start made on it, at most `seconds`, printing each connection
// event the session reports meanwhile as it comes, one line each; then reports the outcome.
int waitForOutcome(HostControlLink& link, double seconds, std::ostream& out, std::ostream& err)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::int64_t seen = 0;
    for (bool first = true;; first = false) {
        const double left = std::max(0.0, std::chrono::duration<double>(end - Clock::now()).count());
        const auto answer = link.call<foundation::Value>(
            [&](ne::HostControl& h, std::function<void(foundation::Value)> reply) {
                h.waitForStartWithin(left, seen, std::move(reply));
            },
            Asked{{}, true}, err);
        if (!answer)
            return link.failureStatus();
        const auto* status = answer->asDictionary();
        if (!status)
            return reportStart(*answer, seconds, out, err);
        // A start that took the place of running sessions says so first, whatever comes of it.
        if (const auto* replaced = status->get("replaced"); first && replaced && replaced->asArray())
            for (const auto& name : *replaced->asArray())
                if (name.asString())
                    out << "replaced the tunnel on " << *name.asString() << "\n";
        const auto* events = status->get("events");
        if (events && events->asArray())
            for (const auto& event : *events->asArray())
                if (const auto* text = event.asString())
                    out << "event: " << *text << std::endl;
        if (const auto* count = status->get("eventCount"))
            seen = std::max(seen, count->int64Value());
        // A start that is being stopped ends once the stop has completed, with the reason; one that has
        // ended (its error is known) needs no more waiting, whatever its stop still does.
        const auto* phase = status->getString("phase");
        const auto* parked = status->get("parked");
        const bool pending = phase && (*phase == "starting" || *phase == "stopping") &&
                             !(parked && parked->boolValue()) && !status->getDictionary("startError");
        if (!pending || Clock::now() >= end)
            return reportStart(*answer, seconds, out, err);
    }
}

int start(const StartArguments& arguments, std::ostream& out, std::ostream& err)
{
    foundation::Value options = arguments.options.value_or(foundation::Value());
    // A secret on the command line is for every local user to read.
    if (arguments.options && options.asDictionary())
        for (const char* key : kSecretKeys)
            if (options.asDictionary()->contains(key))
                err << "crvn-hostctl: warning: --options holds " << key << ", which every local user can read on the "
                    << "command line; give secrets with --options-file FILE (mode 0600) instead\n";
    if (arguments.optionsFile) {
        const auto bytes = readArgumentFile(*arguments.optionsFile, kMaxOptionsFileSize, err);
        if (!bytes)
            return kFailed;
        std::string error;
        auto parsed = parseJSON(bytes->toString(), error);
        if (!parsed || !parsed->asDictionary()) {
            err << "crvn-hostctl: --options-file must hold a JSON object" << (error.empty() ? "" : ": " + error) << "\n";
            return kUsage;
        }
        options = std::move(*parsed);
    }
    if (arguments.profile) {
        const auto profile = readArgumentFile(*arguments.profile, kMaxProfileSize, err);
        if (!profile)
            return kFailed;
        foundation::Dictionary withProfile = options.asDictionary() ? *options.asDictionary() : foundation::Dictionary{};
        withProfile.set("crvn_profile_body", *profile);
        options = foundation::Value(std::move(withProfile));
    }
    HostControlLink link(arguments.wait ? *arguments.wait + kStartMarginSeconds : kAnswerSeconds);
    const auto error = link.call<std::optional<foundation::Error>>(
        [&](ne::HostControl& h, std::function<void(std::optional<foundation::Error>)> reply) {
            h.startTunnelWithConfiguration(arguments.configuration, options, std::move(reply));
        },
        Asked{"the start"}, err);
    if (!error)
        return link.failureStatus();
    if (*error) {
        err << "crvn-hostctl: start failed: " << (*error)->description << "\n";
        return kFailed;
    }
    if (!arguments.wait)
        return kOK;
    return waitForOutcome(link, *arguments.wait, out, err);
}

int status(std::ostream& out, std::ostream& err)
{
    HostControlLink link(kAnswerSeconds);
    const auto value = link.call<foundation::Value>(
        [](ne::HostControl& h, std::function<void(foundation::Value)> reply) { h.statusWithReply(std::move(reply)); },
        Asked{}, err);
    if (!value)
        return link.failureStatus();
    out << toJSON(*value) << "\n";
    return kOK;
}

int notify(const std::string& name, std::ostream& err)
{
    const std::uint32_t status = platform::notify::notify_post(name.c_str());
    if (status != platform::notify::NOTIFY_STATUS_OK) {
        err << "crvn-hostctl: cannot post " << name << " (status " << status << ")\n";
        return kFailed;
    }
    return kOK;
}

int consoleUser(const Arguments& arguments, std::ostream& err)
{
    const auto path = platform::runtime::layout()->consoleUserOverride;
    std::optional<foundation::Error> error;
    if (arguments.console == Arguments::Console::clear) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec)
            error = foundation::Error::posix(ec.value());
    } else {
        const std::string content = arguments.console == Arguments::Console::user
                                        ? std::to_string(arguments.consoleUid) + " " + arguments.consoleName + "\n"
                                        : std::string();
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
    Arguments arguments;
    if (const auto answered = parseArguments(args, arguments, out, err))
        return *answered;
    if (const uid_t uid = ::geteuid(); uid != platform::runtime::layout()->trustedUid) {
        err << "crvn-hostctl: run it as root: host control, notifications and the console user are root's "
            << "(running as uid " << uid << ")\n";
        return kNotRoot;
    }
    switch (arguments.command) {
    case Arguments::Command::start:
        return start(arguments.start, out, err);
    case Arguments::Command::stop:
        return simpleCall(&ne::HostControl::stopTunnelWithReply, "stop", "stop", kStopSeconds, out, err);
    case Arguments::Command::sleep:
        return simpleCall(&ne::HostControl::sleepWithReply, "sleep", "put to sleep", kStopSeconds, out, err);
    case Arguments::Command::wake:
        return simpleCall(&ne::HostControl::wakeWithReply, "wake", "wake", kAnswerSeconds, out, err);
    case Arguments::Command::status:
        return status(out, err);
    case Arguments::Command::notify:
        return notify(arguments.notification, err);
    case Arguments::Command::consoleUser:
        return consoleUser(arguments, err);
    }
    return kFailed;
}

}  // namespace hostctl
