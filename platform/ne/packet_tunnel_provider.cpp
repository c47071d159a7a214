/*
 * Forwards a provider's calls to its host through the session they share. The session is picked up
 * from a per-thread slot during construction, so the slot has to be filled on the constructing
 * thread beforehand. The host is locked anew for each call that needs it, and once it is gone most
 * calls do nothing, while a settings request still gets an error.
 */
#include "platform/ne/packet_tunnel_provider.hpp"

#include <stdexcept>

#include "platform/dispatch/queue.hpp"
#include "platform/ne/host.hpp"
#include "platform/ne/provider_session.hpp"

namespace platform::ne {

namespace detail {

// Returned by reference so that the slot can be filled as well as emptied.
std::shared_ptr<ProviderSession>& constructingSession()
{
    thread_local std::shared_ptr<ProviderSession> session;
    return session;
}

}  // namespace detail

namespace {

std::shared_ptr<detail::ProviderSession> takeConstructingSession()
{
    // Moving out leaves the slot empty, so one filling serves one provider and a second
    // construction without a new one throws.
    auto session = std::move(detail::constructingSession());
    if (!session)
        throw std::logic_error("a packet-tunnel provider is made by the host (startSystemExtensionMode)");
    return session;
}

}  // namespace

PacketTunnelProvider::PacketTunnelProvider() : session_(takeConstructingSession()) {}

PacketTunnelProvider::~PacketTunnelProvider() = default;

void PacketTunnelProvider::sleepWithCompletionHandler(std::function<void()> completionHandler)
{
    // Answers at once, so a subclass without sleep handling does not hold the sleep up. An empty
    // std::function would throw if called.
    if (completionHandler)
        completionHandler();
}

void PacketTunnelProvider::handleAppMessage(foundation::Data, std::function<void(std::optional<foundation::Data>)> completionHandler)
{
    if (completionHandler)
        completionHandler(std::nullopt);
}

void PacketTunnelProvider::cancelTunnelWithError(std::optional<foundation::Error> error)
{
    if (auto host = session_->host.lock())
        host->cancel(*this, std::move(error));
}

void PacketTunnelProvider::setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                                    Completion completionHandler)
{
    if (auto host = session_->host.lock()) {
        host->applySettings(*this, std::move(settings), std::move(completionHandler));
        return;
    }
    // Without a host the tunnel is gone; the answer still never comes on the caller's thread.
    if (completionHandler)
        dispatch::globalQueue()->async([completionHandler = std::move(completionHandler)] {
            completionHandler(foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsCanceled,
                                                "the tunnel is gone"});
        });
}

bool PacketTunnelProvider::reasserting() const
{
    return session_->reasserting.load();
}

void PacketTunnelProvider::setReasserting(bool reasserting)
{
    // The exchange is atomic: when two threads set the same new value, only one sees the change
    // and tells the host.
    if (session_->reasserting.exchange(reasserting) == reasserting)
        return;
    if (auto host = session_->host.lock())
        host->reassertingChanged(*this, reasserting);
}

void PacketTunnelProvider::setStartWaitingForUser(std::string what)
{
    // The flag tells the host that the wait is for the user; setStartWaitingFor passes false.
    if (auto host = session_->host.lock())
        host->waitingFor(*this, std::move(what), true);
}

void PacketTunnelProvider::setStartWaitingFor(std::string what)
{
    if (auto host = session_->host.lock())
        host->waitingFor(*this, std::move(what), false);
}

void PacketTunnelProvider::reportConnectionEvent(std::string name, std::string text, bool isError)
{
    if (auto host = session_->host.lock())
        host->connectionEvent(*this, std::move(name), std::move(text), isError);
}

std::string PacketTunnelProvider::ipv6LeftOut() const
{
    const auto host = session_->host.lock();
    // Empty also when the host is gone, so an empty answer alone does not prove that IPv6 is
    // carried.
    return host ? host->ipv6LeftOut(*this) : std::string();
}

const TunnelProviderProtocol& PacketTunnelProvider::protocolConfiguration() const
{
    return session_->configuration;
}

PacketTunnelFlow& PacketTunnelProvider::packetFlow() const
{
    return session_->tunnel->flow();
}

}  // namespace platform::ne
