// A peer of the extension's XPC service for the end-to-end tests; the harness runs copies of it that
// the registry lists as the application, as the agent, or not at all. It prints what happens as lines
// on stdout.
//
//   app <command> [argument...] [--stay] [--hold]
//       Sends one command and prints "result ok|failed <message>" (or "callerror <code>"). With --stay
//       it keeps running: each event it gets is printed as "event <hex of its archive>" and
//       acknowledged (not with --hold); an info event whose protocol is "peer-command" makes it send the
//       command in its payload and print that result too.
//   agent [--now]
//       Waits for the extension's announcement (prints "watching"), or dials at once with --now; then
//       registers ("registered") and prints each core log send as "send <count>" and its lines as
//       "record <line with \n for line feeds>", answering YES.
//
// Commands: connect <profile>, disconnect, reconnect <seconds>, pause, resume, appcontrol <protocol>
// <message>, challenge <response>, snapshot, creds <username> <password>, dismiss, ack <profile>,
// ack2 <profile> 0|1.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane/foundation/hex.hpp"
#include "extension/ipc/command_protocol.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "platform/notify/notify.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/constants.hpp"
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
    bool stay = false, hold = false;
    std::erase_if(args, [&](const std::string& a) {
        if (a == "--stay")
            return stay = true;
        if (a == "--hold")
            return hold = true;
        return false;
    });
    if (args.empty())
        return 2;
    auto connection = dial();
    connection->setRemoteObjectInterface(commandInterface());
    auto printer = std::make_shared<PrintingApp>(hold);
    connection->setExportedInterface(eventInterface());
    connection->setExportedObject<CRVNEventProtocol>(printer);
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
    return 2;
}
