#pragma once
// The base of a packet-tunnel provider: the object the system makes for one tunnel session and asks to
// start, stop, sleep and wake. A subclass overrides those calls and reaches the system through the rest.
//
// The host (host.hpp) makes providers with make_shared, one per start request, and calls `init()`
// right after, then the start; a provider may still live when the next one is made (the host then stops
// the older one as superseded). Every call the host makes (`init`, the overrides) runs on its serial
// queue "ne.host". Each provider is stopped once; the stop's completion ends the session: the system
// removes the provider's settings and closes its packet flow.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/data.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/value.hpp"
#include "platform/ne/constants.hpp"
#include "platform/ne/network_settings.hpp"
#include "platform/ne/packet_tunnel_flow.hpp"

namespace platform::ne {

namespace detail {
class ProviderSession;
}

// The configuration the tunnel was set up with.
struct TunnelProviderProtocol {
    // The provider's own settings; unset when the configuration has none.
    std::optional<foundation::Dictionary> providerConfiguration;
};

class PacketTunnelProvider : public std::enable_shared_from_this<PacketTunnelProvider> {
public:
    using Completion = std::function<void(std::optional<foundation::Error>)>;

    virtual ~PacketTunnelProvider();
    PacketTunnelProvider(const PacketTunnelProvider&) = delete;
    PacketTunnelProvider& operator=(const PacketTunnelProvider&) = delete;

    // Runs once, right after the object was made and before anything else: the place for set-up that
    // needs the object's own shared pointer.
    virtual void init() {}
    // Starts the tunnel with the options of the request (unset when it had none). The completion runs
    // at most once, at any later time and on any thread: with no error once the tunnel is up.
    virtual void startTunnelWithOptions(std::optional<foundation::Dictionary> options, Completion completionHandler) = 0;
    // Stops the tunnel. The completion runs exactly once, on any thread, when the provider is done.
    virtual void stopTunnelWithReason(ProviderStopReason reason, std::function<void()> completionHandler) = 0;
    // The machine is about to sleep; the completion lets it.
    virtual void sleepWithCompletionHandler(std::function<void()> completionHandler);
    virtual void wake() {}
    // A message from the configuring application. Nothing here sends one.
    virtual void handleAppMessage(foundation::Data messageData,
                                  std::function<void(std::optional<foundation::Data>)> completionHandler);

    // Asks the system to end the tunnel: it stops the provider (reason providerFailed when `error` is
    // given, else none) unless it is stopping it already. Returns at once; callable on any thread.
    void cancelTunnelWithError(std::optional<foundation::Error> error);
    // Applies the tunnel's settings (unset: removes them). The completion runs on "ne.settings", never
    // on the calling thread, so a caller may block until it comes.
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings, Completion completionHandler);
    // The system shows the tunnel as reconnecting while this is set. Atomic.
    bool reasserting() const;
    void setReasserting(bool reasserting);

    // What the configuring application learns over the provider's own channel, told to the system too,
    // so that host control (which stands in for that application's view of a start) can say it. Any
    // thread; nothing is shown to anyone else.
    // - The pending start waits for the user: `what` says for what ("credentials", ...). It holds
    //   until reasserting ends. Reasserting without it is a wait that ends by itself (the user's agent
    //   dialling in, a reconnect), and the start goes on.
    void setStartWaitingForUser(std::string what);
    // - The pending start waits for something that comes by itself (the user's agent linking): `what`
    //   says for what, until reasserting ends. The start goes on meanwhile; it is not held for the user.
    void setStartWaitingFor(std::string what);
    // - One connection event as the provider relays it, or the provider's own account of a failure
    //   (a refused profile): its name and the text the core or the server gave (never a secret:
    //   sign-in addresses and challenge cookies are left out). An error event becomes the session's
    //   last error until a later one.
    void reportConnectionEvent(std::string name, std::string text, bool isError);
    // - Why the host carries none of the IPv6 part of the settings in force (Linux takes no IPv6
    //   address on a device whose MTU is below 1280): "MTU 1000 is below 1280, ..."; empty when it
    //   carries all of them. Known once the settings' completion has run.
    std::string ipv6LeftOut() const;

    const TunnelProviderProtocol& protocolConfiguration() const;
    PacketTunnelFlow& packetFlow() const;

protected:
    // Only the host makes providers (startSystemExtensionMode): a provider made elsewhere throws
    // std::logic_error.
    PacketTunnelProvider();

private:
    friend class Host;
    const std::shared_ptr<detail::ProviderSession> session_;
};

}  // namespace platform::ne
