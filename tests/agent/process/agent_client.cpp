// A client of the agent for the end-to-end tests: makes one call named by its arguments and prints
// the reply as lines on stdout. The harness runs copies of it that the registry lists as the
// application, as the extension, or not at all.
//
//   save <profile> <name>=<value>...   load <profile>   has <profile>   delete <profile>
//   save <profile> -   (the fields as <name>=<value> lines on stdin, kept out of the arguments, which
//                       every user can read)
//   body <profile>   state <text>   cert token|keychain <key id>
//   sign token|keychain <key id> <base64> <algorithm> <hash>
//   launch -   log <record>...   pause 0|1   clear -
//
// Replies: "ok", "error <domain> <code> <description>", "callerror <code>" when the call failed, and
// the values of the reply before them.
//
// `link -` plays the extension instead: it listens on the extension's service, answers the agent's
// registration ("registered" on stdout) and takes commands on stdin, one per line:
//   append <record>   calls appendCoreLogLines: back on the agent's link ("appended 1")
//   body <profile>    calls loadProfileBodyForProfile: ("body <size> <code>", 0 when it succeeded)
//   close             stops listening and cuts every link ("closed")
//   listen            listens again ("listening")

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"
#include "shared/user_agent_xpc.hpp"
#include "tests/agent/fake_extension.hpp"

namespace {

namespace fd = platform::foundation;
using Error = CRVNUserAgentXPC::Error;

std::promise<void> done;

void finish(const std::string& text)
{
    static std::once_flag once;
    std::call_once(once, [&] {
        std::cout << text << std::flush;
        done.set_value();
    });
}

std::string describe(const Error& error)
{
    if (!error)
        return "ok\n";
    return "error " + error->domain + " " + std::to_string(error->code) + " " + error->description + "\n";
}

std::mutex outMutex;

void say(const std::string& line)
{
    std::lock_guard lock(outMutex);
    std::cout << line << "\n" << std::flush;
}

[[noreturn]] void serveLink()
{
    auto extension = std::make_shared<companion::test::FakeExtension>([] { say("registered"); });
    std::shared_ptr<platform::xpc::Listener> listener;
    const auto listen = [&] {
        listener = platform::xpc::Listener::create("group.corvane.client.app.xpc");
        listener->setDelegate(extension);
        listener->resume();
        say("listening");
    };
    listen();
    for (std::string line; std::getline(std::cin, line);) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "close") {
            listener->invalidate();
            extension->closeAll();
            say("closed");
        } else if (verb == "listen") {
            listen();
        } else if (auto agent = extension->agent([](const fd::Error& e) { say("callerror " + std::to_string(e.code)); }); !agent) {
            say("nolink");
        } else if (verb == "append") {
            agent->appendCoreLogLines(fd::Value(fd::Array{fd::Value(rest)}),
                                      [](bool ok, Error) { say(std::string("appended ") + (ok ? "1" : "0")); });
        } else if (verb == "body") {
            agent->loadProfileBodyForProfile(rest, [](fd::Data text, Error e) {
                say("body " + std::to_string(text.size()) + " " + std::to_string(e ? e->code : 0));
            });
        }
    }
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2)
        return 2;
    if (args[0] == "link")
        serveLink();
    auto connection = platform::xpc::Connection::create(kAgentServiceName);
    connection->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNUserAgentXPC>());
    connection->resume();
    auto agent = connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>(
        [](const fd::Error& e) { finish("callerror " + std::to_string(e.code) + "\n"); });

    const std::string& verb = args[0];
    const std::string& target = args[1];
    const auto errorReply = [](Error e) { finish(describe(e)); };
    const auto textReply = [](std::optional<std::string> text, Error e) { finish(text.value_or("") + describe(e)); };
    if (verb == "save") {
        std::vector<std::string> fields(args.begin() + 2, args.end());
        if (fields.size() == 1 && fields[0] == "-") {
            fields.clear();
            for (std::string line; std::getline(std::cin, line);)
                fields.push_back(line);
        }
        fd::Dictionary payload;
        for (const auto& field : fields) {
            const auto eq = field.find('=');
            payload.set(field.substr(0, eq), fd::Value(field.substr(eq + 1)));
        }
        agent->saveCredsForProfile(target, fd::Value(payload), errorReply);
    } else if (verb == "load") {
        agent->loadCredsForProfile(target, [](fd::Value fields, std::int64_t result, Error e) {
            std::string text = "result " + std::to_string(result) + "\n";
            if (const auto* dictionary = fields.asDictionary())
                for (const auto& [name, value] : *dictionary)
                    text += "field " + name + "=" + (value.asString() ? *value.asString() : "?") + "\n";
            finish(text + describe(e));
        });
    } else if (verb == "has") {
        agent->hasCredsForProfile(target, [](bool found, Error e) {
            finish(std::string("found ") + (found ? "1" : "0") + "\n" + describe(e));
        });
    } else if (verb == "delete") {
        agent->deleteCredsForProfile(target, errorReply);
    } else if (verb == "body") {
        agent->loadProfileBodyForProfile(target, [](fd::Data text, Error e) {
            finish("size " + std::to_string(text.size()) + "\n" + describe(e));
        });
    } else if (verb == "state") {
        agent->persistLastEventJSON(target == "-" ? std::string() : target, errorReply);
    } else if (verb == "cert" && args.size() == 3) {
        if (target == "token")
            agent->getCertToken(args[2], textReply);
        else
            agent->getCertSystemStorage(args[2], textReply);
    } else if (verb == "sign" && args.size() == 6) {
        const auto signReply = [](std::optional<std::string> text, Error e) {
            finish((text ? "signature " + *text + "\n" : std::string()) + describe(e));
        };
        if (target == "token")
            agent->signWithToken(args[2], args[3], args[4], args[5], signReply);
        else
            agent->signWithSystemStorage(args[2], args[3], args[4], args[5], signReply);
    } else if (verb == "launch") {
        agent->launchAppWithReply(errorReply);
    } else if (verb == "log") {
        fd::Array records;
        for (std::size_t i = 1; i < args.size(); ++i)
            records.emplace_back(args[i]);
        agent->appendCoreLogLines(fd::Value(records), [](bool ok, Error e) { finish(std::string("appended ") + (ok ? "1" : "0") + "\n" + describe(e)); });
    } else if (verb == "pause") {
        agent->setCoreLogPaused(target == "1", errorReply);
    } else if (verb == "clear") {
        agent->clearCoreLogWithReply(errorReply);
    } else {
        return 2;
    }
    // A bound that only catches a hang: on a machine whose every core runs several sanitized programs,
    // the agent's answer with a profile of 20 MiB (read, sent, decoded here) took longer than the 20 s
    // this once waited, and the client then said nothing (status 3).
    const bool answered = done.get_future().wait_for(std::chrono::seconds(240)) == std::future_status::ready;
    std::fflush(stdout);
    // The connection's threads still run; leave without static destructors.
    ::_exit(answered ? 0 : 3);
}
