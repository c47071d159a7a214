/*
 * Turns the core's calls into calls on the provider, locking the weak provider pointer anew for
 * each one. Packets and network settings go through synchronously, while events, failed attempts
 * and control messages are posted to the main queue. Certificate and signing requests take one of
 * two routes: the provider's router, or the user agent with at most one retry. Received packets
 * travel the other way, from the provider's read loop through a CallbackHolder that the loop
 * shares with the adapter, so the handler can change between batches.
 */
#include "extension/provider/system_tunnel_adapter.hpp"

#include <utility>

#include "core/corvane/foundation/exception.hpp"
#include "extension/ipc/dpc_router.hpp"
#include "extension/ipc/keychain_helper.hpp"
#include "extension/ipc/messages.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "extension/tun/network_settings_builder.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/foundation/autorelease_pool.hpp"
#include "platform/ne/constants.hpp"

namespace {

namespace fd = platform::foundation;
namespace ne = platform::ne;
using Pool = fd::AutoreleasePool;

// A packet the system read, kept alive by its Data (which shares the flow's buffer) and never copied.
class PacketImpl final : public ISystemInterface::IPacket {
public:
    explicit PacketImpl(fd::Data packet) : packet_(std::move(packet)) {}
    const std::uint8_t* data() const override { return packet_.bytes(); }
    std::int32_t size() const override { return static_cast<std::int32_t>(packet_.size()); }

private:
    const fd::Data packet_;
};

}  // namespace

// An empty function selects the provider's own XPC service. Both members capture the function, not
// a service object, so the service is looked up again for each request and each wait.
AgentConnectionSource AgentConnectionSource::of(std::function<std::shared_ptr<XPCService>()> service)
{
    if (!service)
        service = &SystemTunnelProvider::xpcService;
    AgentConnectionSource source;
    source.current = [service] { return service()->consoleValidatedUserAgentConnection(); };
    source.waitReplacing = [service](const Connection& previous, double seconds) {
        return service()->waitForUserAgentConnectionReplacing(previous, seconds);
    };
    return source;
}

// Blocks the calling thread for up to two requests and one wait between them. If the first
// connection is null and the request reports it as failed, the wait may bring a connection B, and
// the request runs again on B. If the first request fails with the flag still false, there is no
// wait and its error is final. Since the request can run twice, it must not consume its inputs.
std::optional<std::string> withAgentConnectionRetry(const AgentConnectionSource& agents, const AgentRequest& request,
                                                    std::string& error, std::string_view defaultError)
{
    const AgentConnectionSource::Connection first = agents.current();
    bool connectionFailed = false;
    std::string lastError;
    std::optional<std::string> result = request(first, &connectionFailed, &lastError);
    if (!result && connectionFailed) {
        // Only a connection that differs from the broken one is worth a second try; a time-out or an
        // answer of the agent would come out the same again.
        const AgentConnectionSource::Connection replacement = agents.waitReplacing(first, AgentConnectionSource::kReplacementWait);
        if (replacement && replacement != first) {
            // The second attempt starts with a clean flag and text; otherwise a second failure
            // without a text would be reported with the first one's.
            connectionFailed = false;
            lastError.clear();
            result = request(replacement, &connectionFailed, &lastError);
        }
    }
    // The caller's error is written only on failure, so after a success it keeps whatever it held
    // before.
    if (!result)
        error = lastError.empty() ? std::string(defaultError) : lastError;
    return result;
}

SystemTunnelAdapter::SystemTunnelAdapter(std::weak_ptr<SystemTunnelProvider> provider, AgentConnectionSource agents)
    : provider_(std::move(provider)), agents_(std::move(agents))
{
}

SystemTunnelAdapter::~SystemTunnelAdapter() = default;

bool SystemTunnelAdapter::sendPacket(const std::uint8_t* data, std::int32_t length, std::int32_t ipVersion)
{
    // The pool needs a name: an unnamed temporary would be destroyed at once instead of at the end
    // of the call. It releases what the call autoreleased, so nothing piles up on a thread that
    // does not drain a pool between calls.
    [[maybe_unused]] Pool pool;
    const auto provider = provider_.lock();
    // A negative length has to be stopped before the cast to size_t, where -1 would become the
    // largest possible size.
    if (!provider || length < 0)
        return false;
    // Lent for the write only: the flow hands the bytes to the system before it returns.
    return provider->tun_send(fd::Data::noCopy(data, static_cast<std::size_t>(length)),
                              static_cast<std::uint32_t>(ipVersion));
}

// Sends the batch whole or not at all, since every packet is checked before the provider is
// called. With versions 4, 6 and 5, the first two are listed, the third returns zero counts, and
// none is written.
ISystemInterface::Sent SystemTunnelAdapter::sendPackets(std::span<const OutgoingPacket> packets)
{
    [[maybe_unused]] Pool pool;
    const auto provider = provider_.lock();
    if (!provider)
        return {};
    // Clearing on entry matters because a batch refused part-way returns with its earlier packets
    // still listed. clear() keeps the capacity, so later batches of similar size need no new
    // allocation.
    batchPackets_.clear();
    batchProtocols_.clear();
    for (const OutgoingPacket& p : packets) {
        // The tun client hands over IPv4 and IPv6 only.
        if (p.length < 0 || (p.ipVersion != 4 && p.ipVersion != 6))
            return {};
        batchPackets_.push_back(fd::Data::noCopy(p.data, static_cast<std::size_t>(p.length)));
        // Pushed in step with the packet above, so that entry i of both lists describes the same
        // packet.
        batchProtocols_.push_back(p.ipVersion == 4 ? ne::kProtocolIPv4 : ne::kProtocolIPv6);
    }
    const auto taken = provider->tun_sendPackets(batchPackets_, batchProtocols_);
    batchPackets_.clear();  // the bytes were lent for the call only
    return {taken.packets, taken.bytes};
}

std::uint64_t SystemTunnelAdapter::refusedReads()
{
    const auto provider = provider_.lock();
    return provider ? provider->tun_refusedReads() : 0;
}

// Static, and given the holder instead of the adapter, so that a batch arriving on the flow's
// thread touches no adapter member that the core's thread may be changing.
bool SystemTunnelAdapter::deliverBatch(CallbackHolder& holder, const std::vector<fd::Data>& packets)
{
    [[maybe_unused]] Pool pool;
    std::shared_ptr<const PacketHandler> handler;
    {
        std::lock_guard<std::mutex> lock(holder.mutex);
        // Only the pointer is copied under the lock. Calling the handler there would make
        // stopReceivingPackets wait for the whole batch, and would deadlock if the handler itself
        // started or stopped receiving.
        handler = holder.handler;
    }
    // stopReceivingPackets only empties the holder and does not tell the provider, so the loop may
    // still deliver. Answering true keeps it reading, and the packets are discarded.
    if (!handler)
        return true;
    PacketList list;
    list.reserve(packets.size());
    for (const fd::Data& packet : packets)
        list.push_back(std::make_shared<PacketImpl>(packet));
    return (*handler)(std::move(list));
}

// The counterpart of a handler that answered false in deliverBatch: the loop then waits to be told
// to go on.
void SystemTunnelAdapter::resumeReceivingPackets()
{
    [[maybe_unused]] Pool pool;
    if (const auto provider = provider_.lock())
        provider->resumeReceivingPackets();
}

void SystemTunnelAdapter::startReceivingPackets(PacketHandler handler)
{
    [[maybe_unused]] Pool pool;
    // Created once and then reused, so a read loop started earlier sees a handler installed later.
    if (!callbacks_)
        callbacks_ = std::make_shared<CallbackHolder>();
    auto fresh = std::make_shared<const PacketHandler>(std::move(handler));
    std::shared_ptr<const PacketHandler> previous;
    {
        std::lock_guard<std::mutex> lock(callbacks_->mutex);
        // The handler is in place before the provider is asked to read, so the first batch already
        // finds it. The old one is moved out because destroying its captures can run code that
        // should not run under the lock.
        previous = std::exchange(callbacks_->handler, std::move(fresh));
    }
    previous.reset();  // outside the lock: a batch being handled keeps its own copy
    // The block shares ownership of the holder and does not capture the adapter, so the mutex
    // stays valid for a batch that arrives after the adapter is destroyed.
    if (const auto provider = provider_.lock())
        provider->startReceivingPacketsWithHandler(
            [holder = callbacks_](const std::vector<fd::Data>& packets) { return deliverBatch(*holder, packets); });
}

void SystemTunnelAdapter::stopReceivingPackets()
{
    [[maybe_unused]] Pool pool;
    if (!callbacks_)
        return;
    // Declared outside the locked scope, so the handler is destroyed after the mutex is released,
    // unless a batch in progress still holds its copy.
    std::shared_ptr<const PacketHandler> previous;
    {
        std::lock_guard<std::mutex> lock(callbacks_->mutex);
        previous = std::move(callbacks_->handler);
        callbacks_->handler.reset();
    }
}

// Waits for the system's answer and sorts failures into three kinds. Invalid settings throw
// SettingsRefused, lost settings throw a TUN_SETUP_FAILED error, and any other error returns false
// with its text kept for lastApplyFailure(). The two thrown kinds carry their text in the
// exception and leave lastApplyFailure_ as it was.
bool SystemTunnelAdapter::applyNetworkConfig(const TunConfigBuilder::PendingConfig& config,
                                             const std::string& remoteAddress)
{
    [[maybe_unused]] Pool pool;
    const auto provider = provider_.lock();
    if (!provider)
        return false;
    auto settings = NetworkSettingsBuilder::buildFromPendingConfig(config, remoteAddress);
    if (const auto error = provider->applyNetworkSettingsSync(std::move(settings))) {
        logTunnel(TunnelLogLevel::Default, "applyConfig failed: " + error->description);
        // Error codes are unique only within their domain, so both must match.
        if (error->domain == ne::kTunnelProviderErrorDomain && error->code == ne::kTunnelProviderErrorNetworkSettingsInvalid)
            throw SettingsRefused(error->description);
        if (error->domain == ne::kHostErrorDomain && error->code == ne::kHostErrorSettingsLost)
            throw corvane::ErrorCode(corvane::Error::TUN_SETUP_FAILED, true, "network settings lost: " + error->description);
        lastApplyFailure_ = error->description;
        return false;
    }
    // A refused update leaves the blocking of the settings in force.
    provider->setBlockIPv6(config.block_ipv6);
    return true;
}

std::string SystemTunnelAdapter::ipv6LeftOut()
{
    const auto provider = provider_.lock();
    return provider ? provider->ipv6LeftOut() : std::string();
}

void SystemTunnelAdapter::clearNetworkConfig(bool transient)
{
    [[maybe_unused]] Pool pool;
    if (const auto provider = provider_.lock())
        provider->clearNetworkSettingsTransient(transient);
}

void SystemTunnelAdapter::onTunnelStarted()
{
    [[maybe_unused]] Pool pool;
    if (const auto provider = provider_.lock())
        provider->executePendingStartCompletion();
}

void SystemTunnelAdapter::onTunnelStopped()
{
    [[maybe_unused]] Pool pool;
    if (const auto provider = provider_.lock())
        provider->executePendingStopCompletion();
}

void SystemTunnelAdapter::beginReasserting()
{
    [[maybe_unused]] Pool pool;
    if (const auto provider = provider_.lock())
        provider->beginReasserting();
}

// The block copies the event's fields, because the referenced event may be gone by the time the
// main queue runs it. It also holds the provider strongly until then, so a queued event is still
// handled if the last other owner lets go.
void SystemTunnelAdapter::onEvent(const VpnEvent& event)
{
    [[maybe_unused]] Pool pool;
    auto provider = provider_.lock();
    if (!provider)
        return;
    platform::dispatch::mainQueue()->async(
        [provider = std::move(provider), name = event.name, info = event.info, error = event.error,
         fatal = event.fatal] { provider->handleVpnEventWithName(name, info, error, fatal); });
}

void SystemTunnelAdapter::onConnectAttemptFailed(const std::string& reason)
{
    auto provider = provider_.lock();
    if (!provider)
        return;
    // Goes through the same serial queue as onEvent, so a failure reported between two events is
    // handled between them.
    platform::dispatch::mainQueue()->async([provider = std::move(provider), reason] {
        providerLog().log("[Connect] attempt failed: %{public}s", reason);
        provider->reportConnectionEvent("CONNECT_FAILED", reason, true);
    });
}

// Routes by protocol: the router's own protocol stays in the extension, and any other is wrapped
// in an info event and sent over XPC.
void SystemTunnelAdapter::onAppControlMessage(const std::string& protocol, const std::string& message)
{
    [[maybe_unused]] Pool pool;
    auto provider = provider_.lock();
    if (!provider)
        return;
    if (protocol == DpcRouter::kProtocol) {
        platform::dispatch::mainQueue()->async([provider = std::move(provider), message] {
            // The router is fetched when the block runs, not when it is queued, so the one in
            // place at that moment gets the payload. Without a router the message is dropped.
            if (const auto router = provider->dpcRouter())
                router->handleDpc1Payload(message);
        });
        return;
    }
    platform::dispatch::mainQueue()->async([provider = std::move(provider), protocol, message] {
        auto info = std::make_shared<CRVNInfoEvent>();
        info->protocol = protocol;
        info->payload = message;
        auto event = CRVNEvent::eventWithInfoEvent(std::move(info));
        // The event is stamped by the provider that received the message, captured above, not by
        // whichever is newest when the block runs.
        SystemTunnelProvider::xpcService()->sendEvent(provider->stampEvent(std::move(event)));
    });
}

// Flattens "no result" into an empty string. Callers can tell a failure by the error text, which
// is not empty then because each of them passes a default text.
std::string SystemTunnelAdapter::agentRequest(const AgentRequest& request, std::string& error,
                                              std::string_view defaultError) const
{
    return withAgentConnectionRetry(agents_, request, error, defaultError).value_or(std::string());
}

std::string SystemTunnelAdapter::keychainSign(const std::string& alias, const std::string& dataB64,
                                              const std::string& algorithm, const std::string& hashalg,
                                              std::string& error)
{
    [[maybe_unused]] Pool pool;
    // Capturing by reference is enough, since the request runs, and is repeated if need be, before
    // this call returns. The token and certificate requests below rely on the same.
    return agentRequest(
        [&](const auto& connection, bool* failed, std::string* text) {
            return CRVNKeychainHelper::keychainSignForAlias(alias, dataB64, algorithm, hashalg, connection, failed,
                                                            text);
        },
        error, "keychain sign failed");
}

// Asks the provider's router directly, so neither the agent retry nor a default error text applies
// here; the router fills in the certificate, the chain and the error through the pointers.
bool SystemTunnelAdapter::dpcEpkiCert(std::string& cert, std::string& chain, std::string& error)
{
    [[maybe_unused]] Pool pool;
    const auto provider = provider_.lock();
    if (!provider) {
        error = "dpc epki cert: provider deallocated";
        return false;
    }
    const auto router = provider->dpcRouter();
    return router && router->processEpkiCert(&cert, &chain, &error);
}

std::string SystemTunnelAdapter::dpcEpkiSign(const std::string& dataB64, const std::string& algorithm,
                                             const std::string& hashalg, const std::string& saltlen,
                                             std::string& error)
{
    [[maybe_unused]] Pool pool;
    const auto provider = provider_.lock();
    if (!provider) {
        error = "dpc epki sign: provider deallocated";
        return {};
    }
    const auto router = provider->dpcRouter();
    if (!router)
        return {};
    return router->processEpkiSignDigestB64(dataB64, algorithm, hashalg, saltlen, &error);
}

std::string SystemTunnelAdapter::tokenCert(const std::string& keyid, std::string& error)
{
    [[maybe_unused]] Pool pool;
    return agentRequest(
        [&](const auto& connection, bool* failed, std::string* text) {
            return CRVNKeychainHelper::tokenCertForKeyid(keyid, connection, failed, text);
        },
        error, "token cert failed");
}

std::string SystemTunnelAdapter::tokenSign(const std::string& keyid, const std::string& dataB64,
                                           const std::string& algorithm, const std::string& hashalg,
                                           std::string& error)
{
    [[maybe_unused]] Pool pool;
    return agentRequest(
        [&](const auto& connection, bool* failed, std::string* text) {
            return CRVNKeychainHelper::signTokenForKeyid(keyid, dataB64, algorithm, hashalg, connection, failed, text);
        },
        error, "token sign failed");
}

std::string SystemTunnelAdapter::keychainCert(const std::string& alias, std::string& error)
{
    [[maybe_unused]] Pool pool;
    return agentRequest(
        [&](const auto& connection, bool* failed, std::string* text) {
            return CRVNKeychainHelper::keychainCertForAlias(alias, connection, failed, text);
        },
        error, "keychain cert failed");
}

void SystemTunnelAdapter::runInAutoreleasePool(const std::function<void()>& work)
{
    [[maybe_unused]] Pool pool;
    // The pool is drained when the work returns and also when it throws, because its destructor
    // runs during unwinding.
    work();
}
