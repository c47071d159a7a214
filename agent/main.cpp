// companiond: the per-user agent. It serves the application (credentials, certificates, signatures,
// profile text, banners) on its own XPC service and the extension on the link it dials, and ends on
// SIGTERM or SIGINT with status 0, its socket removed and its files whole (the writes under way get a
// few seconds to end). One that cannot serve, since another companiond of the same user serves
// already, ends at once with status 3 and the reason, having touched nothing.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/notification_presenter.hpp"
#include "agent/sysext_link.hpp"
#include "agent/user_agent_service.hpp"
#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/signal_source.hpp"
#include "platform/foundation/application.hpp"
#include "platform/foundation/autorelease_pool.hpp"
#include "platform/foundation/bundle.hpp"
#include "platform/log/logger.hpp"
#include "platform/runtime/arguments.hpp"
#include "platform/xpc/listener.hpp"
#include "shared/code_requirement.hpp"

namespace {

constexpr const char* kUsage =
    "usage: companiond [--help | --version]\n"
    "\n"
    "The user's agent. It runs as the user and serves the user's application on its service in\n"
    "/run/user/UID/corvane/xpc: the user's saved credentials (kept in ~/Library/Keychains, a file only\n"
    "the user may read), certificates and signatures, profiles and banners. While the user is the console\n"
    "user it links to tunnelext, dialing its service in /run/corvane/xpc (at once when tunnelext\n"
    "announces itself, else again after 1, 2, 4 and then every 5 s; its log says what each failed dial\n"
    "reached), and serves the tunnel the same, spooling the core's log to ~/Library/Application\n"
    "Support/Corvane Connect/log. It looks at each peer, tunnelext included, with crvn-looker, which must\n"
    "lie beside its own program file (installed with it); and naming a process needs Linux 6.9 or later\n"
    "(by its process descriptor). Without either, it admits no peer and links to nothing.\n"
    "SIGTERM or SIGINT ends it with status 0. It ends at once with status 3, saying why, when it cannot\n"
    "serve: another companiond serves the same user already, or its socket folder is not the user's alone.\n"
    "Its own log goes to standard error, one line per record (UTC time, subsystem, category, level, message);\n"
    "standard output carries only --help and --version.\n";

// The exit status of an agent that cannot serve.
constexpr int kExitCannotServe = 3;
// How long the listener may take to remove its socket.
constexpr auto kSocketRemovalLimit = std::chrono::seconds(2);
// How long the work queued before a signal (keychain writes, log lines) may take to end.
constexpr auto kDrainLimit = std::chrono::seconds(5);

const platform::log::Logger& logger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "agent.main");
    return log;
}

// Kept from start-up until the process ends.
struct Agent {
    std::unique_ptr<platform::dispatch::SignalSource> terminate;
    std::unique_ptr<platform::dispatch::SignalSource> interrupt;
    std::shared_ptr<companion::UserAgentService> service;
    std::shared_ptr<platform::xpc::Listener> listener;
    std::shared_ptr<companion::SysextLink> link;
};

Agent& agent()
{
    static Agent* const instance = new Agent;  // never destroyed: the process ends by _exit
    return *instance;
}

void handleTerminationSignal(int signalNumber)
{
    logger().log("[useragent] received signal %d — shutting down", signalNumber);
    Agent& a = agent();
    if (a.listener) {
        a.listener->invalidate();
        a.listener.reset();
    }
    if (a.link) {
        // Returns once the link is stopped: a pending redial finds it stopped and does nothing.
        a.link->stop();
        a.link.reset();
    }
    if (a.service) {
        // What was queued before the signal is written whole, unless it is stuck.
        if (!a.service->drain(platform::dispatch::time(kDrainLimit)))
            logger().error("[useragent] queued work still under way after %lld s — ending anyway",
                           static_cast<long long>(kDrainLimit.count()));
        a.service.reset();
    }
    // The listener removes its socket on the io loop.
    if (!platform::dispatch::drainIoContext(platform::dispatch::time(kSocketRemovalLimit)))
        logger().error("[useragent] the socket was not removed in time");
    std::fflush(stdout);
    std::fflush(stderr);
    // Static destructors would race the queue threads that still run; nothing is left to save.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto status = platform::runtime::answerCommonArguments(
            "companiond", std::vector<std::string>(argv + 1, argv + argc), kUsage, std::cout, std::cerr))
        return *status;
    [[maybe_unused]] platform::foundation::AutoreleasePool pool;
    logger().log("[useragent] starting uid=%u", ::getuid());
    platform::foundation::Bundle::addMainInfo(
        {{"CFBundleIdentifier", platform::foundation::Value(std::string(crvn_shared::kAgentIdentifier))}});

    Agent& a = agent();
    const auto main = platform::dispatch::mainQueue();
    a.terminate = std::make_unique<platform::dispatch::SignalSource>(SIGTERM, main, [] { handleTerminationSignal(SIGTERM); });
    a.interrupt = std::make_unique<platform::dispatch::SignalSource>(SIGINT, main, [] { handleTerminationSignal(SIGINT); });

    a.service = std::make_shared<companion::UserAgentService>();
    a.listener = platform::xpc::Listener::create(kAgentServiceName);
    a.listener->setDelegate(a.service);
    a.listener->resume();
    if (!a.listener->isListening()) {
        std::cerr << "companiond: cannot start: "
                  << (a.listener->nameTaken() ? "another companiond serves this user already (" + a.listener->failure() + ")"
                                              : "cannot serve " + a.listener->serviceName() + ": " + a.listener->failure())
                  << "\n";
        std::fflush(stderr);
        // Nothing else was started; the queue threads would race the static destructors.
        ::_exit(kExitCannotServe);
    }
    logger().log("[useragent] listener resumed on %{public}@", a.listener->serviceName());

    a.link = companion::SysextLink::create(a.service);
    a.link->start();

    auto& application = platform::foundation::Application::shared();
    application.setActivationPolicy(platform::foundation::ApplicationActivationPolicy::accessory);
    companion::NotificationPresenter::shared();
    application.run();
}
