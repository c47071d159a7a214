// tunnelext: the packet-tunnel extension. It declares its provider class to the system and hands the
// main thread to the main queue; the system then makes a SystemTunnelProvider for each tunnel session.
//
// SIGTERM and SIGINT end it the way the system ends an extension that is disabled: host control
// closes, every provider is stopped (providerDisabled) and its stop awaited, each tunnel is closed
// (addresses, routes, rules, the device), the sockets and the announcement's file are removed, and it
// exits with status 0. A second signal during that stop ends it at once, the host still closing the
// tunnels it made (status 128 + the signal).
//
// One that cannot work ends at once with status 3 and the reason on standard error, having touched
// nothing: run by any user but root, or with host control served already (another tunnelext runs).

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "extension/ipc/core_log_tee.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/signal_source.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/foundation/autorelease_pool.hpp"
#include "platform/ne/host.hpp"
#include "platform/runtime/arguments.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/looker_program.hpp"

namespace {

namespace dispatch = platform::dispatch;

constexpr const char* kUsage =
    "usage: tunnelext [--help | --version]\n"
    "\n"
    "The packet-tunnel extension. It runs as root in the network namespace whose traffic it carries and\n"
    "serves, in /run/corvane/xpc, host control (root's alone: crvn-hostctl start, stop, sleep, wake and\n"
    "status) and the service that the user's application and agent (companiond) dial. It admits a peer,\n"
    "root's included, only once a look at its process holds: the look runs crvn-looker, which must lie\n"
    "beside tunnelext's own program file (installed with it, a regular file that only its owner, root or\n"
    "the owner of tunnelext's file, may write); and naming a process needs Linux 6.9 or later (by its\n"
    "process descriptor). While the looker is missing or will not do, tunnelext admits no peer, says why\n"
    "in its log and tries it again once a second (crvn-hostctl names the cause); on an older kernel it\n"
    "admits none.\n"
    "SIGTERM or SIGINT stops every tunnel, removes what it set up and ends it with status 0 (1 when its\n"
    "tunnels did not close in time); a second signal during that stop ends it at once (status 128 + the\n"
    "signal), the tunnels still removed. It ends at once with status 3, saying why and leaving nothing,\n"
    "when it cannot work: run by a user other than root, or with host control served already by another\n"
    "tunnelext. Killed (SIGKILL, a crash), it leaves its routing rules behind, which keep refusing what\n"
    "its tunnels carried (crvn-hostctl names them) until tunnelext starts again and clears them.\n"
    "Its log goes to standard error, one line per record (UTC time, subsystem, category, level, message);\n"
    "standard output carries only --help and --version.\n";

// The exit status of an extension that cannot work here.
constexpr int kExitCannotServe = 3;

// How long the providers' own stops may take before the host closes their tunnels itself, and how long
// closing the tunnels may take after that.
constexpr auto kProviderStopLimit = std::chrono::seconds(5);
constexpr auto kTunnelCloseLimit = std::chrono::seconds(3);

// How long the listeners may take to remove their sockets.
constexpr auto kSocketRemovalLimit = std::chrono::seconds(2);

// Ends the process once the tunnels are closed: the sockets and the announcement go, then the process,
// without the static destructors that the queue threads still running would race.
[[noreturn]] void finish(int status)
{
    XPCService::closeShared();
    // The listeners remove their sockets on the io loop.
    if (!dispatch::drainIoContext(dispatch::time(kSocketRemovalLimit)))
        providerLog().error("[signal] the sockets were not removed in time");
    providerLog().log("[signal] exiting with status %d", status);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// Runs on the main queue, which the providers' stops need too: the first signal only starts the stop.
void handleTerminationSignal(int signalNumber)
{
    static bool stopping = false;
    const auto host = platform::ne::Host::current();
    if (stopping) {
        providerLog().log("[signal] received signal %d again — closing the tunnels now", signalNumber);
        const auto closed = std::make_shared<dispatch::Semaphore>();
        host->closeTunnels([closed] { closed->signal(); });
        if (!closed->wait(dispatch::time(kTunnelCloseLimit)))
            providerLog().error("[signal] the tunnels did not close in time");
        finish(128 + signalNumber);
    }
    stopping = true;
    providerLog().log("[signal] received signal %d — stopping every tunnel", signalNumber);
    const auto deadline = dispatch::time(kProviderStopLimit);
    host->shutDown(platform::ne::ProviderStopReason::providerDisabled, deadline,
                   [] { dispatch::mainQueue()->async([] { finish(0); }); });
    // Should closing the tunnels itself hang, the process still ends.
    static const auto watchdog = dispatch::after(deadline + kTunnelCloseLimit, dispatch::mainQueue(), [] {
        providerLog().error("[signal] the tunnels did not close in time");
        finish(1);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    if (const auto status = platform::runtime::answerCommonArguments(
            "tunnelext", std::vector<std::string>(argv + 1, argv + argc), kUsage, std::cout, std::cerr))
        return *status;
    // Its devices, routes and root-only services are root's to make; as anyone else it would only sit
    // there, serving nothing.
    if (const uid_t uid = ::geteuid(); uid != platform::runtime::layout()->trustedUid) {
        std::cerr << "tunnelext: must run as root: it makes TUN devices, sets routes and serves host control in "
                  << platform::runtime::layout()->xpcSystemDirectory.string() << " (running as uid " << uid << ")\n";
        return kExitCannotServe;
    }

    const auto main = dispatch::mainQueue();
    // Kept until the process ends.
    static const dispatch::SignalSource terminate(SIGTERM, main, [] { handleTerminationSignal(SIGTERM); });
    static const dispatch::SignalSource interrupt(SIGINT, main, [] { handleTerminationSignal(SIGINT); });
    {
        [[maybe_unused]] platform::foundation::AutoreleasePool pool;
        // The provider's log handle exists before the first provider does.
        providerLog();
    }
    // The tunnel log and the core's lines reach the user agent's log spool.
    installCoreLogTee();
    // Every peer at its doors is looked at by the looker: whether it can be run is said now, not at the
    // first peer's refusal.
    platform::security::openLookerNow();
    if (const auto cannot = platform::ne::startSystemExtensionMode<SystemTunnelProvider>()) {
        std::cerr << "tunnelext: cannot start: " << *cannot << "\n";
        std::fflush(stderr);
        // Nothing else was started; the queue threads would race the static destructors.
        ::_exit(kExitCannotServe);
    }
    dispatch::main();
}
