// tunnelext: the packet-tunnel extension. It declares its provider class to the system and hands the
// main thread to the main queue; the system then makes a SystemTunnelProvider for each tunnel session.

#include "extension/ipc/core_log_tee.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/foundation/autorelease_pool.hpp"
#include "platform/ne/host.hpp"

int main()
{
    {
        [[maybe_unused]] platform::foundation::AutoreleasePool pool;
        // The provider's log handle exists before the first provider does.
        providerLog();
    }
    // The tunnel log and the core's lines reach the user agent's log spool.
    installCoreLogTee();
    platform::ne::startSystemExtensionMode<SystemTunnelProvider>();
    platform::dispatch::main();
}
