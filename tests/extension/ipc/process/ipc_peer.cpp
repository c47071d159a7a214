// A peer of the extension's XPC service for the end-to-end tests; the harness runs copies of it that
// the registry lists as the application, as the agent, or not at all. It prints what happens as lines
// on stdout.
//
//   app <command> [argument...] [--stay] [--hold] [--timed]
//       Sends one command and prints "result ok|failed <message>" (or "callerror <code>"); with --timed
//       then also "answered in <ms>", the milliseconds from the dial to the answer. With --stay
//       it keeps running: each event it gets is printed as "event <hex of its archive>" and
//       acknowledged (not with --hold); an info event whose protocol is "peer-command" makes it send the
//       command in its payload and print that result too.
//   agent [--now]
//       Waits for the extension's announcement (prints "watching"), or dials at once with --now; then
//       registers ("registered") and prints each core log send as "send <count>" and its lines as
//       "record <line with \n for line feeds>", answering YES.
//   save <profile> <name>=<value>...
//       Saves credentials through the user agent's own service, as the application does; prints "ok"
//       or "error <code> <description>" (or "callerror <code>").
//   extension
//       Hosts the extension's service (prints "listening") and makes the extension's requests to the
//       agent that dials it, one per line read from stdin, printing one line each:
//         wait                      -> "agent" once an agent connection is adopted
//         creds <profile>           -> "creds <result> <failed> [<name>=<value>...]"
//         body <profile>            -> "body <failed> <Base64 of the text, or ->"
//         tokencert|keychaincert <key id>
//         sign <key id> <Base64> <algorithm> <hash>
//                                   -> "text <failed> <Base64 of the answer, or -> <error text>"
//         notify                    -> the five banner notices, then "notified"
//   helper
//       Plays the privileged helper: listens on its service (prints "listening"), prints each request
//       as "json <text>" (a listing as "list") and answers a fixed text for each kind: a posture
//       answer that asks for the certificate check, the certificate "CERT" with the chain "CHAIN", the
//       signature "SIGNED", and two installed applications.
//   attack silent|closing|garbage|huge|hello <count>
//       Opens <count> connections to the extension's service with raw sockets, as whoever runs it, and
//       with each: says nothing, closes at once, sends a malformed frame, announces a frame of the
//       largest size and sends it, or sends hellos whose archives claim counts as large as their bytes
//       allow (every other one 32 MiB long, the rest 1 KiB). Prints "attacking <count>" once all are
//       open, then "closed <n> <ms>" as the extension closes the n-th of them (milliseconds since
//       "attacking"), and "all closed <ms>" once none is left; then stays until killed.
//   churn <count> <seconds>
//       Keeps <count> connections open for <seconds>, each dialled again as soon as the extension closes
//       it: every other one says nothing, the rest send a hostile hello of 4 KiB (as "attack hello").
//       Prints "churning <count>" once the first are open, then "churned <dials> <closed>" at the end.
//   impostor <program> [argument...]
//       Dials the extension's service with a socket that survives exec and forks: the parent execs
//       <program> (a copy the registry lists), while the child waits until it has, then answers the
//       service's challenge with a hello on the parent's socket, as the parent. Prints "impostor
//       <parent pid>", then "admitted" when the extension answers the hello, "refused" when it closes
//       the connection.
//   rawapp again|exec|child
//       Dials the extension's service with a raw socket that survives exec, answers its challenge and
//       prints "admitted" once the extension answers the hello ("refused" when it closes instead).
//       Then a call goes on the admitted socket: from this process (again), from the program it execs
//       (its own again, with the socket), or from a child it forks; that one prints "served" when an
//       answer comes, "ended" when the extension closes the connection instead.
//   speak <fd>
//       What an exec of rawapp runs: the call on the inherited socket <fd>, printed as above.
//   userns plain|preload <list>
//       Runs "app snapshot" in a user namespace of its own (with preload: and a mount namespace, where
//       the file <list> is mounted over /etc/ld.so.preload, which must exist).
//   stall <mountpoint>
//       Mounts a FUSE file system at <mountpoint> whose reads are never answered, maps its file over
//       the pages of its own stack that hold its exec's random bytes (AT_RANDOM), its arguments and its
//       environment, then dials the extension's service and answers its challenge (prints "stalling",
//       then "challenged" when the challenge came); each read of those pages that comes is printed as
//       "read waits". Stays until killed.
//   flood <seconds> [<mountpoint>]
//       Dials the extension's service as fast as it can for <seconds>, 16 connections at a time: each
//       answers the service's challenge with a hello and is dialled again once the service closes it
//       or answers. With <mountpoint>, it first holds its own memory-map lock: it mounts a FUSE file
//       system there whose reads are never answered and maps its file, reads that mapping through its
//       own /proc/self/mem on a thread of its own (which the kernel does holding the lock for reading,
//       until the FUSE connection is aborted), and asks for the lock for writing on another, so that
//       every look at its mappings that takes the lock waits; it prints "stalled" once the second
//       waits, and from then on allocates nothing. Prints "flooding" as the flood begins and, once it
//       has closed its connections at its end, "flooded <dials> <hellos>"; then stays until killed.
//   hellos <seconds>
//       For <seconds>, one connection at a time: dials the extension's service, answers its challenge
//       with a hello and hangs up at once, as fast as it can. Prints "hello loop" as it begins, then
//       "hellos <dials> <hellos>" (so far) every second and at its end; then stays until killed.
//   idle
//       Stays until killed.
// Commands: connect <profile>, disconnect, reconnect <seconds>, pause, resume, appcontrol <protocol>
// <message>, challenge <response>, snapshot, creds <username> <password>, dismiss, ack <profile>,
// ack2 <profile> 0|1.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane/foundation/hex.hpp"
#include "extension/ipc/agent_notifier.hpp"
#include "extension/ipc/command_protocol.hpp"
#include "extension/ipc/keychain_helper.hpp"
#include "extension/ipc/helper_client.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "platform/foundation/base64.hpp"
#include "platform/notify/notify.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/constants.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/listener.hpp"
#include "tests/extension/ipc/process/fuse_stall.hpp"
#include "tests/support/coded_archive.hpp"
#include "tests/support/recording_user_agent.hpp"

namespace {

namespace fd = platform::foundation;
namespace xpc = platform::xpc;
using Result = std::shared_ptr<CRVNCommandResult>;

std::mutex outputLock;
// Set once a command's answer (its result or the call's error) was printed.
std::atomic<bool> answered{false};

void say(const std::string& line)
{
    std::lock_guard<std::mutex> g(outputLock);
    std::cout << line << '\n' << std::flush;
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    return corvane::render_hex(bytes.data(), bytes.size());
}

void printResult(const Result& result)
{
    if (!result)
        say("result (nil)");
    else
        say(std::string("result ") + (result->success ? "ok " : "failed ") + result->errorMessage.value_or("(nil)"));
    answered = true;
}

// Sends the command `words` names; false when they name none.
bool sendCommand(CRVNCommandProtocol& app, const std::vector<std::string>& words)
{
    const auto reply = [](Result result) { printResult(result); };
    const auto arg = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
    const std::string& verb = words.at(0);
    if (verb == "connect") {
        app.connectWithCommand(std::make_shared<CRVNConnectCommand>(CRVNConnectCommand{arg(1)}), reply);
    } else if (verb == "disconnect") {
        app.disconnectWithReply(reply);
    } else if (verb == "reconnect") {
        app.reconnectWithCommand(std::make_shared<CRVNReconnectCommand>(CRVNReconnectCommand{std::stoll(arg(1))}), reply);
    } else if (verb == "pause") {
        app.pauseWithReply(reply);
    } else if (verb == "resume") {
        app.resumeWithReply(reply);
    } else if (verb == "appcontrol") {
        app.sendAppControl(std::make_shared<CRVNAppControlCommand>(CRVNAppControlCommand{arg(1), arg(2)}), reply);
    } else if (verb == "challenge") {
        auto command = std::make_shared<CRVNChallengeResponseCommand>();
        command->response = arg(1);
        app.sendChallengeResponse(command, reply);
    } else if (verb == "snapshot") {
        app.requestStateSnapshotWithReply(reply);
    } else if (verb == "creds") {
        auto command = std::make_shared<CRVNProvideCredsCommand>();
        command->username = arg(1);
        command->password = arg(2);
        app.provideCredentials(command, reply);
    } else if (verb == "dismiss") {
        app.dismissLastEventWithReply(reply);
    } else if (verb == "ack") {
        app.ackOptionsProcessedForProfile(arg(1), reply);
    } else if (verb == "ack2") {
        app.ackOptionsProcessedForProfile(arg(1), arg(2) == "1", reply);
    } else {
        return false;
    }
    return true;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto space = text.find(' ', at);
        out.push_back(text.substr(at, space - at));
        if (space == std::string::npos)
            break;
        at = space + 1;
    }
    return out;
}

class PrintingApp : public CRVNEventProtocol {
public:
    explicit PrintingApp(bool hold) : hold_(hold) {}
    std::weak_ptr<CRVNCommandProtocol> commands;

    void extensionEvent(std::shared_ptr<CRVNEvent> event, std::function<void()> reply) override
    {
        say("event " + (event ? hex(corvane::test::archiveOf(*event)) : std::string("(nil)")));
        if (event && event->infoEvent && event->infoEvent->protocol == "peer-command")
            if (const auto app = commands.lock())
                sendCommand(*app, words(event->infoEvent->payload.value_or("")));
        if (hold_) {
            std::lock_guard<std::mutex> g(outputLock);
            held_.push_back(std::move(reply));
        } else {
            reply();
        }
    }

private:
    const bool hold_;
    std::vector<std::function<void()>> held_;
};

std::shared_ptr<xpc::Connection> dial()
{
    xpc::Connection::Options options;
    options.flags = xpc::kConnectionPrivileged;
    return xpc::Connection::create(kExtensionServiceName, options);
}

const auto callError = [](const fd::Error& e) {
    say("callerror " + std::to_string(e.code));
    answered = true;
};

[[noreturn]] void runForever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

int app(std::vector<std::string> args)
{
    bool stay = false, hold = false, timed = false;
    std::erase_if(args, [&](const std::string& a) {
        if (a == "--stay")
            return stay = true;
        if (a == "--hold")
            return hold = true;
        if (a == "--timed")
            return timed = true;
        return false;
    });
    if (args.empty())
        return 2;
    auto connection = dial();
    connection->setRemoteObjectInterface(commandInterface());
    auto printer = std::make_shared<PrintingApp>(hold);
    connection->setExportedInterface(eventInterface());
    connection->setExportedObject<CRVNEventProtocol>(printer);
    const auto dialed = std::chrono::steady_clock::now();
    connection->resume();
    auto commands = connection->remoteObjectProxyWithErrorHandler<CRVNCommandProtocol>(callError);
    printer->commands = commands;
    if (!sendCommand(*commands, args))
        return 2;
    if (stay)
        runForever();
    // One answer, then leave.
    for (int i = 0; i < 20000 && !answered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (answered && timed)
        say("answered in " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - dialed)
                                                .count()));
    return answered ? 0 : 3;
}

class PrintingAgent : public corvane::test::RecordingUserAgent {
public:
    PrintingAgent()
    {
        onSend = [](const Send& send) {
            std::string text = "send " + std::to_string(send.size());
            for (const auto& line : send) {
                std::string escaped;
                for (const char c : line)
                    escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
                text += "\nrecord " + escaped;
            }
            say(text);
        };
    }
};

void dialAsAgent(const std::shared_ptr<PrintingAgent>& agent)
{
    static std::shared_ptr<xpc::Connection> connection;
    connection = dial();
    connection->setRemoteObjectInterface(xpc::Interface::of<CRVNAgentLinkProtocol>());
    connection->setExportedInterface(xpc::Interface::of<CRVNUserAgentXPC>());
    connection->setExportedObject<CRVNUserAgentXPC>(agent);
    connection->setInvalidationHandler([] { say("invalidated"); });
    connection->setInterruptionHandler([] { say("interrupted"); });
    connection->resume();
    connection->remoteObjectProxyWithErrorHandler<CRVNAgentLinkProtocol>(callError)->registerUserAgentWithReply(
        [] { say("registered"); });
}

int agent(const std::vector<std::string>& args)
{
    auto agent = std::make_shared<PrintingAgent>();
    if (!args.empty() && args[0] == "--now") {
        dialAsAgent(agent);
        runForever();
    }
    const auto queue = platform::dispatch::Queue::createSerial("peer.notify");
    int token = 0;
    const auto status = platform::notify::notify_register_dispatch(kSysextUpNotification, &token, queue,
                                                                   [agent](int) { dialAsAgent(agent); });
    if (status != platform::notify::NOTIFY_STATUS_OK)
        return 4;
    say("watching");
    runForever();
}

int save(const std::vector<std::string>& args)
{
    if (args.empty())
        return 2;
    fd::Dictionary payload;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto eq = args[i].find('=');
        payload.set(args[i].substr(0, eq), fd::Value(args[i].substr(eq + 1)));
    }
    auto connection = xpc::Connection::create(kAgentServiceName);
    connection->setRemoteObjectInterface(xpc::Interface::of<CRVNUserAgentXPC>());
    connection->resume();
    connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>(callError)
        ->saveCredsForProfile(args[0], fd::Value(payload), [](CRVNUserAgentXPC::Error error) {
            say(error ? "error " + std::to_string(error->code) + " " + error->description : std::string("ok"));
            answered = true;
        });
    for (int i = 0; i < 20000 && !answered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return answered ? 0 : 3;
}

std::string textLine(const std::optional<std::string>& answer, bool failed, const std::string& error)
{
    return std::string("text ") + (failed ? "1 " : "0 ") + (answer ? fd::base64Encode(*answer) : std::string("-")) + " " +
           error;
}

int extension()
{
    XPCService::Options options;
    options.requestCoreLogFlush = [] {};
    const auto service = XPCService::create(options);
    AgentNotifier::setConnectionSource([service] { return service->consoleValidatedUserAgentConnection(); });
    say("listening");
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto w = words(line);
        if (w.empty())
            continue;
        const auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
        bool failed = false;
        std::string error;
        if (w[0] == "wait") {
            for (int i = 0; i < 30000 && !service->userAgentConnection(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            say(service->userAgentConnection() ? "agent" : "noagent");
        } else if (w[0] == "creds") {
            std::int64_t result = -1;
            const auto fields =
                CRVNKeychainHelper::loadCredentialsForProfile(arg(1), service->userAgentConnection(), &result, &failed);
            std::string text = "creds " + std::to_string(result) + (failed ? " 1" : " 0");
            if (fields)
                for (const auto& [name, value] : *fields)
                    text += " " + name + "=" + (value.asString() ? *value.asString() : std::string("?"));
            say(text);
        } else if (w[0] == "body") {
            const auto body = CRVNKeychainHelper::loadProfileBodyForProfile(arg(1), service->userAgentConnection(), &failed);
            say(std::string("body ") + (failed ? "1 " : "0 ") + (body ? fd::base64Encode(*body) : std::string("-")));
        } else if (w[0] == "tokencert") {
            const auto pem = CRVNKeychainHelper::tokenCertForKeyid(arg(1), service->userAgentConnection(), &failed, &error);
            say(textLine(pem, failed, error));
        } else if (w[0] == "keychaincert") {
            const auto pem =
                CRVNKeychainHelper::keychainCertForAlias(arg(1), service->userAgentConnection(), &failed, &error);
            say(textLine(pem, failed, error));
        } else if (w[0] == "sign") {
            const auto signature = CRVNKeychainHelper::signTokenForKeyid(
                arg(1), arg(2), arg(3), arg(4), service->userAgentConnection(), &failed, &error);
            say(textLine(signature, failed, error));
        } else if (w[0] == "notify") {
            const auto& log = platform::log::Logger::get("corvane.connect", "ne.tunnel");
            AgentNotifier::notifyConnectedWithServer("vpn.example.net", log);
            AgentNotifier::notifyConnectionEndedWithLog(log);
            AgentNotifier::notifyDisconnectedWithLog(log);
            AgentNotifier::notifyConnectionFailed("AUTH_FAILED", "bad password", log);
            AgentNotifier::notifyCaptivePortal("http://portal.example/", log);
            say("notified");
        }
    }
    return 0;
}

class PrintingHelper : public CRVNHelperXPCProtocol, public xpc::ListenerDelegate,
                       public std::enable_shared_from_this<PrintingHelper> {
public:
    void processDpcRequestJSON(std::string json, Reply reply) override
    {
        say("json " + json);
        if (json.find("\"epki_certificate\"") != std::string::npos)
            reply(R"({"dpc_response":{"epki_certificate":{"cert":"CERT","chain":"CHAIN"}}})", std::nullopt);
        else if (json.find("\"epki_signature\"") != std::string::npos)
            reply(R"({"dpc_response":{"epki_signature":{"result":"SIGNED"}}})", std::nullopt);
        else
            reply(R"({"dpc_response":{"certificate":{"status":true},"errors":[],"posture":"ok"}})", std::nullopt);
    }
    void listInstalledAppsWithReply(Reply reply) override
    {
        say("list");
        reply(R"({"list":{"Microsoft Word":"16.80","zoom.us":"5.17.11"}})", std::nullopt);
    }
    bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> connection) override
    {
        connection->setExportedInterface(xpc::Interface::of<CRVNHelperXPCProtocol>());
        connection->setExportedObject<CRVNHelperXPCProtocol>(shared_from_this());
        connection->resume();
        return true;
    }
};

int helper()
{
    auto helper = std::make_shared<PrintingHelper>();
    static std::shared_ptr<xpc::Listener> listener;
    listener = xpc::Listener::create(kHelperServiceName);
    listener->setDelegate(helper);
    listener->resume();
    say("listening");
    runForever();
}

// One attacking connection: the bytes it still has to send (a prefix, then zeros).
struct Attacker {
    int fd = -1;
    std::vector<std::uint8_t> prefix;
    std::size_t zeros = 0;
    std::size_t sent = 0;  // of the prefix and the zeros
    bool closed = false;

    std::size_t total() const { return prefix.size() + zeros; }
};

// The frame header: length of the rest, kind, call id 0, empty selector.
std::vector<std::uint8_t> frameHeader(std::size_t frameBytes, xpc::FrameKind kind)
{
    const auto length = static_cast<std::uint32_t>(frameBytes - 4);
    std::vector<std::uint8_t> out(4 + 1 + 8 + 2, 0);
    out[0] = static_cast<std::uint8_t>(length >> 24);
    out[1] = static_cast<std::uint8_t>(length >> 16);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    out[4] = static_cast<std::uint8_t>(kind);
    return out;
}

// A hello of `frameBytes` whose archive nests arrays as deep as allowed, each claiming as many
// elements as there are bytes after it; nils fill the rest.
Attacker hostileHello(std::size_t frameBytes)
{
    Attacker a;
    a.prefix = frameHeader(frameBytes, xpc::FrameKind::Hello);
    for (std::size_t level = 0; level < xpc::kMaxArchiveDepth; ++level) {
        const auto left = static_cast<std::uint32_t>(frameBytes - a.prefix.size() - 5);
        a.prefix.insert(a.prefix.end(), {static_cast<std::uint8_t>(xpc::Tag::Array), static_cast<std::uint8_t>(left >> 24),
                                         static_cast<std::uint8_t>(left >> 16), static_cast<std::uint8_t>(left >> 8),
                                         static_cast<std::uint8_t>(left)});
    }
    a.zeros = frameBytes - a.prefix.size();
    return a;
}

// The extension's service socket.
sockaddr_un serviceAddress()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path =
        (platform::runtime::layout()->xpcSystemDirectory / (std::string(kExtensionServiceName) + ".sock")).string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

int dialRaw(int flags)
{
    const sockaddr_un address = serviceAddress();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

int churn(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return 2;
    const int count = std::stoi(args[0]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args[1]));
    std::vector<Attacker> attackers(static_cast<std::size_t>(count));
    long dials = 0, closed = 0;
    const auto dialAgain = [&](std::size_t i) {
        Attacker& a = attackers[i];
        if (a.fd >= 0)
            ::close(a.fd);
        a = i % 2 == 0 ? Attacker{} : hostileHello(4u << 10);
        a.fd = dialRaw(SOCK_CLOEXEC | SOCK_NONBLOCK);
        ++dials;
        return a.fd >= 0;
    };
    for (std::size_t i = 0; i < attackers.size(); ++i)
        if (!dialAgain(i)) {
            say("connect failed: " + std::string(std::strerror(errno)));
            return 4;
        }
    say("churning " + std::to_string(count));
    std::vector<pollfd> fds(attackers.size());
    while (std::chrono::steady_clock::now() < end) {
        for (std::size_t i = 0; i < attackers.size(); ++i) {
            const bool more = attackers[i].sent < attackers[i].total();
            fds[i] = {attackers[i].fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0};
        }
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            return 5;
        for (std::size_t i = 0; i < attackers.size(); ++i) {
            Attacker& a = attackers[i];
            bool gone = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[256];
                const ssize_t r = ::recv(a.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                gone = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (!gone && (fds[i].revents & POLLOUT) && a.sent < a.total()) {
                static const std::vector<std::uint8_t> zeros(4u << 10, 0);
                const bool inPrefix = a.sent < a.prefix.size();
                const std::uint8_t* from = inPrefix ? a.prefix.data() + a.sent : zeros.data();
                const std::size_t size = inPrefix ? a.prefix.size() - a.sent : std::min(zeros.size(), a.total() - a.sent);
                const ssize_t n = ::send(a.fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    a.sent += static_cast<std::size_t>(n);
                gone = n < 0 && errno != EAGAIN && errno != EINTR;
            }
            if (gone) {
                ++closed;
                // Dialled again at once; a full backlog is waited out.
                while (!dialAgain(i) && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    say("churned " + std::to_string(dials) + " " + std::to_string(closed));
    return 0;
}

// The identity of the program `pid` runs (device and inode of its exe link); {0, 0} when unknown.
std::pair<dev_t, ino_t> programOf(pid_t pid)
{
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0)
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

int impostor(const std::vector<std::string>& args)
{
    if (args.empty())
        return 2;
    // No close-on-exec: the socket stays open in the program the parent becomes, as a careless
    // program's would, and the child keeps its copy.
    const int fd = dialRaw(0);
    if (fd < 0) {
        say("connect failed: " + std::string(std::strerror(errno)));
        return 4;
    }
    const pid_t parent = ::getpid();
    say("impostor " + std::to_string(parent));
    const pid_t child = ::fork();
    if (child < 0)
        return 5;
    if (child > 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The child: once the parent runs the other program, it speaks for it.
    const auto mine = programOf(::getpid());
    for (int i = 0; i < 10000 && programOf(parent) == mine; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The service's challenge came when it accepted the connection: the hello must answer it.
    xpc::FrameReader reader;
    std::vector<xpc::Frame> frames;
    pollfd p{fd, POLLIN, 0};
    while (frames.empty() && ::poll(&p, 1, 20000) > 0) {
        std::uint8_t byte;
        if (::recv(fd, &byte, 1, 0) != 1 || !reader.feed(&byte, 1, frames))
            break;
    }
    if (frames.empty() || frames[0].kind != xpc::FrameKind::Challenge) {
        say("no challenge");
        ::_exit(0);
    }
    const auto bytes = xpc::helloFrame(xpc::Hello{frames[0].callId, 0}).flatten();
    [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::uint8_t answer[64];
    p = {fd, POLLIN, 0};
    const ssize_t n = ::poll(&p, 1, 20000) > 0 ? ::recv(fd, answer, sizeof answer, 0) : -1;
    say(n > 0 ? "admitted" : n == 0 ? "refused" : "no verdict");
    ::_exit(0);
}

// Reads one frame from `fd` within `timeout`; nullopt at the end of the stream or the deadline.
std::optional<xpc::Frame> readFrame(int fd, int timeoutMs = 20000)
{
    xpc::FrameReader reader;
    std::vector<xpc::Frame> frames;
    pollfd p{fd, POLLIN, 0};
    while (frames.empty() && ::poll(&p, 1, timeoutMs) > 0) {
        std::uint8_t byte;
        if (::recv(fd, &byte, 1, 0) != 1 || !reader.feed(&byte, 1, frames))
            return std::nullopt;
    }
    if (frames.empty())
        return std::nullopt;
    return frames[0];
}

// Answers the service's challenge on `fd` with a hello; false when no challenge came.
bool answerChallenge(int fd)
{
    const auto challenge = readFrame(fd);
    if (!challenge || challenge->kind != xpc::FrameKind::Challenge)
        return false;
    const auto bytes = xpc::helloFrame(xpc::Hello{challenge->callId, 0}).flatten();
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One call on the admitted socket `fd`: "served" when any answer comes, "ended" when the connection
// ends instead.
std::string speak(int fd)
{
    constexpr std::uint64_t kCallId = 1;
    const auto bytes = xpc::FrameBuilder(xpc::FrameKind::Call, kCallId, "requestStateSnapshotWithReply:").finish().flatten();
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return "ended";
    // The extension's own calls (events for the application) may come first.
    xpc::FrameReader reader;
    std::vector<xpc::Frame> frames;
    for (;;) {
        for (const auto& frame : frames)
            if (frame.callId == kCallId && (frame.kind == xpc::FrameKind::Reply || frame.kind == xpc::FrameKind::Failure))
                return "served";
        frames.clear();
        std::uint8_t chunk[4096];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return "no answer";
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0 || !reader.feed(chunk, static_cast<std::size_t>(n), frames))
            return "ended";
    }
}

int rawApp(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return 2;
    // No close-on-exec: the program this one execs gets the socket.
    const int fd = dialRaw(0);
    if (fd < 0 || !answerChallenge(fd)) {
        say("no challenge");
        return 4;
    }
    const auto answer = readFrame(fd);
    if (!answer || answer->kind != xpc::FrameKind::Hello) {
        say("refused");
        return 0;
    }
    say("admitted");
    if (args[0] == "again") {
        say(speak(fd));
    } else if (args[0] == "exec") {
        char self[PATH_MAX] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            return 5;
        const std::string number = std::to_string(fd);
        const char* argv[] = {self, "speak", number.c_str(), nullptr};
        ::execv(self, const_cast<char* const*>(argv));
        return 127;
    } else if (args[0] == "child") {
        const pid_t child = ::fork();
        if (child == 0) {
            say(speak(fd));
            ::_exit(0);
        }
        ::waitpid(child, nullptr, 0);
    } else {
        return 2;
    }
    runForever();
}

int speakOn(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return 2;
    say(speak(std::stoi(args[0])));
    runForever();
}

bool writeFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        ::close(fd);
    return written;
}

int inUserNamespace(const std::vector<std::string>& args)
{
    const bool preload = !args.empty() && args[0] == "preload";
    if (args.empty() || (preload && args.size() != 2))
        return 2;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | (preload ? CLONE_NEWNS : 0)) != 0 || !writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        say("unshare failed: " + std::string(std::strerror(errno)));
        return 4;
    }
    if (preload && ::mount(args[1].c_str(), "/etc/ld.so.preload", nullptr, MS_BIND, nullptr) != 0) {
        say("mount failed: " + std::string(std::strerror(errno)));
        return 4;
    }
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 5;
    const char* argv[] = {self, "app", "snapshot", nullptr};
    ::execv(self, const_cast<char* const*>(argv));
    return 127;
}

void readWaits()
{
    say("read waits");
}

// The rest of `stall`, far enough down the stack that none of its frames lies in the pages that go.
// Once they go, everything runs on a thread of its own: the sanitizer's allocator walks the stack of
// whoever allocates up to its top, which on the main thread lies in those pages.
[[noreturn]] __attribute__((noinline)) void stallBelow(const std::string& mountpointAbove, const sockaddr_un& addressAbove,
                                                       std::uintptr_t from, std::uintptr_t to)
{
    // The arguments lie in the caller's frame: copied down here before the pages go.
    const std::string mountpoint = mountpointAbove;
    const sockaddr_un address = addressAbove;
    if (!corvane::test::serveStallingFiles(mountpoint, readWaits)) {
        say("cannot mount");
        ::_exit(4);
    }
    // Said before the pages go: the output's first use reads the environment (its locale).
    say("mounted");
    const int file = ::open((mountpoint + "/" + corvane::test::kStallingFile).c_str(), O_RDONLY | O_CLOEXEC);
    std::thread([file, address, from, to] {
        if (file < 0 ||
            ::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ, MAP_PRIVATE | MAP_FIXED, file, 0) == MAP_FAILED) {
            say("cannot map");
            ::_exit(4);
        }
        // Closed while the file system still answers (a close asks it to flush): a process that still
        // held the file at its end would wait there for its own server, which its end has stopped.
        ::close(file);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            say("connect failed: " + std::string(std::strerror(errno)));
            ::_exit(4);
        }
        say("stalling");
        if (answerChallenge(fd))
            say("challenged");
        runForever();
    }).join();
    ::_exit(0);
}

int stall(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return 2;
    // Everything this process needs later is at hand before its stack's top pages become the file's.
    std::string stat;
    {
        std::ifstream in("/proc/self/stat");
        std::getline(in, stat);
    }
    // The end of the environment's strings: field 51, counted after the command.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    std::uintptr_t environmentEnd = 0;
    for (int i = 3; i <= 51 && fields >> field; ++i)
        if (i == 51)
            environmentEnd = std::stoull(field);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = ::getauxval(AT_RANDOM) & ~(page - 1);
    const std::uintptr_t to = (environmentEnd + page - 1) & ~(page - 1);
    if (from == 0 || to <= from || to - from > static_cast<std::uintptr_t>(corvane::test::kStallingFileBytes))
        return 5;
    // This frame and main's may lie in those pages (the arguments and the auxiliary vector sit just
    // below the random bytes): the rest runs 64 KiB further down, and never returns.
    const std::string mountpoint = args[0];
    const sockaddr_un address = serviceAddress();
    char below[64 << 10];
    // Kept, as if something read it: the call below must come after all of it.
    asm volatile("" : : "r"(below) : "memory");
    stallBelow(mountpoint, address, from, to);
}

// Output without allocating, for a process that holds its own memory-map lock: `text`, then the
// decimal numbers in `values`, separated by blanks, and a line feed.
void sayRaw(const char* text, std::initializer_list<unsigned long> values = {})
{
    char line[128];
    std::size_t at = 0;
    for (const char* c = text; *c && at < 64; ++c)
        line[at++] = *c;
    for (unsigned long value : values) {
        char digits[24];
        int count = 0;
        do
            digits[count++] = static_cast<char>('0' + value % 10);
        while ((value /= 10) != 0);
        line[at++] = ' ';
        while (count > 0)
            line[at++] = digits[--count];
    }
    line[at++] = '\n';
    std::lock_guard<std::mutex> g(outputLock);
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line, at);
}

std::atomic<bool> fileRead{false};
std::atomic<pid_t> lockWriter{0};

void noteRead()
{
    fileRead = true;
}

// The state ('R', 'S', 'D', ...) of this process's thread `tid`; 0 when it cannot be read.
char threadState(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    char text[512];
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' ? close[2] : 0;
}

// Holds this process's memory-map lock (see "flood"); false when the FUSE file system cannot be set up
// or the lock is not held within 20 s.
bool holdMapLock(const std::string& mountpoint)
{
    if (!corvane::test::serveStallingFiles(mountpoint, noteRead))
        return false;
    const int file = ::open((mountpoint + "/" + corvane::test::kStallingFile).c_str(), O_RDONLY | O_CLOEXEC);
    void* const mapped = file >= 0 ? ::mmap(nullptr, 1 << 20, PROT_READ, MAP_PRIVATE, file, 0) : MAP_FAILED;
    if (mapped == MAP_FAILED)
        return false;
    // Closed while the file system still answers (a close asks it to flush).
    ::close(file);
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return false;
    // Both threads start before the lock is held (a thread's stack is mapped, which takes it). Readers
    // that come after a writer waits for the lock wait behind it.
    std::thread([] {
        lockWriter = static_cast<pid_t>(::gettid());
        while (!fileRead)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }).detach();
    // The kernel reads another address space's pages (this one's, through its memory file) holding its
    // lock for reading, and waits for the page without letting go of it.
    std::thread([memory, mapped] {
        char byte;
        [[maybe_unused]] const ssize_t n =
            ::pread(memory, &byte, 1, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(mapped)));
    }).detach();
    // Bounded, so that a lock that cannot be had is said (with how far it came) instead of hanging the
    // test: the states print as numbers (68 is 'D', waiting; 0, the writer is gone).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fileRead || lockWriter == 0 || threadState(lockWriter) != 'D') {
        if (std::chrono::steady_clock::now() > deadline) {
            sayRaw("the lock was not had in 20 s: file read, writer state",
                   {fileRead ? 1ul : 0ul, lockWriter == 0 ? 0ul : static_cast<unsigned long>(threadState(lockWriter))});
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Touches the stack below the caller's frame, where the calls it makes later run: a page first touched
// while the lock is held would be faulted in under it.
__attribute__((noinline)) void touchStackBelow()
{
    volatile char below[256 << 10];
    for (std::size_t i = 0; i < sizeof below; i += 4096)
        below[i] = 0;
}

int flood(const std::vector<std::string>& args)
{
    if (args.empty() || args.size() > 2)
        return 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args[0]));
    // Everything the flood uses is made, and its memory touched, before any lock is held.
    const sockaddr_un address = serviceAddress();
    std::vector<std::uint8_t> hello = xpc::helloFrame(xpc::Hello{0, 0}).flatten();
    constexpr std::size_t kLines = 16;
    struct Line {
        int fd = -1;
        std::uint8_t challenge[xpc::kChallengeFrameBytes];
        std::size_t have = 0;
        bool said = false;
    };
    std::array<Line, kLines> lines{};
    std::array<pollfd, kLines> fds{};
    touchStackBelow();
    unsigned long dials = 0, hellos = 0;
    const auto close = [&](Line& line) {
        ::close(line.fd);
        line = Line{};
    };
    // One round as the flood makes them, before the lock is held: whatever the calls set up on their
    // first use is set up now.
    if (const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::poll(&p, 1, 1000) > 0) {
            [[maybe_unused]] const ssize_t n = ::recv(fd, lines[0].challenge, sizeof lines[0].challenge, MSG_DONTWAIT);
        }
        ::close(fd);
    }
    if (args.size() == 2) {
        if (!holdMapLock(args[1])) {
            say("cannot hold the lock");
            return 4;
        }
        sayRaw("stalled");
    }
    sayRaw("flooding");
    while (std::chrono::steady_clock::now() < end) {
        for (std::size_t i = 0; i < kLines; ++i) {
            Line& line = lines[i];
            if (line.fd < 0) {
                line.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (line.fd >= 0 && ::connect(line.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    close(line);
                dials += line.fd >= 0 ? 1 : 0;
            }
            fds[i] = {line.fd, POLLIN, 0};
        }
        if (::poll(fds.data(), kLines, 50) <= 0)
            continue;
        for (std::size_t i = 0; i < kLines; ++i) {
            Line& line = lines[i];
            if (line.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (line.said) {
                // Its verdict: the service's hello, or its close.
                close(line);
                continue;
            }
            const ssize_t n = ::recv(line.fd, line.challenge + line.have, sizeof line.challenge - line.have, MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    close(line);
                continue;
            }
            line.have += static_cast<std::size_t>(n);
            if (line.have < sizeof line.challenge)
                continue;
            // The challenge's number (big-endian, after the length and the kind) goes back in the hello.
            std::memcpy(hello.data() + 5, line.challenge + 5, 8);
            line.said = ::send(line.fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
            hellos += line.said ? 1 : 0;
            if (!line.said)
                close(line);
        }
    }
    for (auto& line : lines)
        if (line.fd >= 0)
            close(line);
    sayRaw("flooded", {dials, hellos});
    runForever();
}

// One connection at a time for `seconds`: dials, takes the challenge, says a hello that answers it and
// hangs up at once, as fast as it can (see the modes above).
int helloLoop(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(args[0]));
    const sockaddr_un address = serviceAddress();
    std::vector<std::uint8_t> hello = xpc::helloFrame(xpc::Hello{0, 0}).flatten();
    unsigned long dials = 0, hellos = 0;
    sayRaw("hello loop");
    auto said = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        if (std::chrono::steady_clock::now() - said >= std::chrono::seconds(1)) {
            said = std::chrono::steady_clock::now();
            sayRaw("hellos", {dials, hellos});
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        ++dials;
        std::uint8_t challenge[xpc::kChallengeFrameBytes];
        std::size_t have = 0;
        pollfd p{fd, POLLIN, 0};
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            while (have < sizeof challenge && ::poll(&p, 1, 1000) > 0) {
                const ssize_t n = ::recv(fd, challenge + have, sizeof challenge - have, 0);
                if (n <= 0)
                    break;
                have += static_cast<std::size_t>(n);
            }
        }
        if (have == sizeof challenge) {
            // The challenge's number (big-endian, after the length and the kind) goes back in the hello.
            std::memcpy(hello.data() + 5, challenge + 5, 8);
            hellos += ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()) ? 1 : 0;
        }
        ::close(fd);
    }
    sayRaw("hellos", {dials, hellos});
    runForever();
}

int attack(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return 2;
    const std::string& mode = args[0];
    const int count = std::stoi(args[1]);

    std::vector<Attacker> attackers;
    for (int i = 0; i < count; ++i) {
        Attacker a;
        if (mode == "garbage") {
            a.prefix = frameHeader(15, xpc::FrameKind::Hello);
            a.prefix[4] = 9;  // no such kind
        } else if (mode == "huge") {
            a.prefix = frameHeader(xpc::kMaxFrameBytes, xpc::FrameKind::Call);
            a.zeros = xpc::kMaxFrameBytes - a.prefix.size();
        } else if (mode == "hello") {
            a = hostileHello(i % 2 == 0 ? xpc::kMaxFrameBytes : std::size_t{1024});
        } else if (mode != "silent" && mode != "closing") {
            return 2;
        }
        a.fd = dialRaw(SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (a.fd < 0) {
            say("connect failed: " + std::string(std::strerror(errno)));
            return 4;
        }
        if (mode == "closing") {
            ::close(a.fd);
            a.closed = true;
        }
        attackers.push_back(std::move(a));
    }
    const auto start = std::chrono::steady_clock::now();
    say("attacking " + std::to_string(count));
    const auto ms = [&] {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    int closed = 0;
    const auto close = [&](Attacker& a) {
        ::close(a.fd);
        a.closed = true;
        say("closed " + std::to_string(++closed) + " " + ms());
    };
    if (mode == "closing")
        closed = count;
    static const std::vector<std::uint8_t> zeros(1u << 20, 0);
    while (closed < count) {
        std::vector<pollfd> fds;
        std::vector<Attacker*> owners;
        for (auto& a : attackers)
            if (!a.closed) {
                fds.push_back({a.fd, static_cast<short>(POLLIN | (a.sent < a.total() ? POLLOUT : 0)), 0});
                owners.push_back(&a);
            }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return 5;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Attacker& a = *owners[i];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                // The extension sends nothing to a peer it has not admitted: this is its end.
                char byte;
                const ssize_t r = ::recv(a.fd, &byte, 1, MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    close(a);
                    continue;
                }
            }
            if ((fds[i].revents & POLLOUT) && a.sent < a.total()) {
                const bool inPrefix = a.sent < a.prefix.size();
                const std::uint8_t* from = inPrefix ? a.prefix.data() + a.sent : zeros.data();
                const std::size_t size =
                    inPrefix ? a.prefix.size() - a.sent : std::min(zeros.size(), a.total() - a.sent);
                const ssize_t n = ::send(a.fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    a.sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    close(a);
            }
        }
    }
    say("all closed " + ms());
    runForever();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return 2;
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // The connection's threads still run when a mode returns: leave without static destructors.
    if (args[0] == "app")
        ::_exit(app(rest));
    if (args[0] == "agent")
        ::_exit(agent(rest));
    if (args[0] == "save")
        ::_exit(save(rest));
    if (args[0] == "helper")
        ::_exit(helper());
    if (args[0] == "extension")
        ::_exit(extension());
    if (args[0] == "attack")
        ::_exit(attack(rest));
    if (args[0] == "churn")
        ::_exit(churn(rest));
    if (args[0] == "impostor")
        ::_exit(impostor(rest));
    if (args[0] == "rawapp")
        ::_exit(rawApp(rest));
    if (args[0] == "speak")
        ::_exit(speakOn(rest));
    if (args[0] == "userns")
        ::_exit(inUserNamespace(rest));
    if (args[0] == "stall")
        ::_exit(stall(rest));
    if (args[0] == "flood")
        ::_exit(flood(rest));
    if (args[0] == "hellos")
        ::_exit(helloLoop(rest));
    if (args[0] == "idle")
        runForever();
    return 2;
}
