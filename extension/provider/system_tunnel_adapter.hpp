#pragma once
// The provider's side of the tunnel glue: the system interface through which the core's tun client and
// the provider's core client reach the operating system. Each call, made on the core's thread, becomes
// a message to the SystemTunnelProvider that owns the adapter (packets, network settings, the start and
// stop completions, events), to its device-posture router, to the XPC service (application-control
// messages for the application) or to the user agent (certificates and signatures of keys the process
// does not hold).
//
// Packets are never copied here. Outbound, each packet the system read is wrapped as it is (one wrapper
// per packet, one list per batch) and handed to the current packet handler; inbound, the core's bytes are
// lent to the packet flow for the one write.
//
// The adapter holds its provider weakly: no operation keeps the provider alive past its own run, and
// once the provider is gone the operations do nothing, answer false, or fail with a text saying so.
//
// Thread safety: every operation is called on the core's thread, except the packet-batch delivery,
// which runs on the packet flow's thread; the handler is swapped and cleared under the holder's mutex
// and called outside it, on a copy that stays alive until the call returns.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/tun/system_interface.hpp"
#include "platform/foundation/data.hpp"
#include "platform/xpc/connection.hpp"

class SystemTunnelProvider;
class XPCService;

// Where agent-backed requests find the user agent: the console-validated connection, and a wait of up
// to `seconds` for a connection other than `previous` (which announces the extension so that the agent
// dials again). By default those of the provider's XPC service (SystemTunnelProvider::xpcService()).
struct AgentConnectionSource {
    using Connection = std::shared_ptr<platform::xpc::Connection>;
    // Seconds a request whose connection failed waits for the agent to dial again.
    static constexpr double kReplacementWait = 6.0;

    std::function<Connection()> current;
    std::function<Connection(const Connection& previous, double seconds)> waitReplacing;

    static AgentConnectionSource of(std::function<std::shared_ptr<XPCService>()> service);
};

// One request to the agent on `connection`: its result, or nullopt with `connectionFailed` set when the
// connection was missing or broke and `error` set when it knows why.
using AgentRequest = std::function<std::optional<std::string>(const AgentConnectionSource::Connection& connection,
                                                              bool* connectionFailed, std::string* error)>;

// Runs `request` on the current agent connection; when it failed for want of a working connection,
// waits up to AgentConnectionSource::kReplacementWait for another connection and runs it once more
// there. Without a result, `error` holds the last attempt's text, or `defaultError` when that attempt
// gave none.
std::optional<std::string> withAgentConnectionRetry(const AgentConnectionSource& agents, const AgentRequest& request,
                                                    std::string& error, std::string_view defaultError);

class SystemTunnelAdapter final : public ISystemInterface {
public:
    // The current packet handler; the read loop's block holds this, not the handler, so every batch
    // finds whichever handler is installed when it arrives.
    struct CallbackHolder {
        std::mutex mutex;
        std::shared_ptr<const PacketHandler> handler;  // empty while none is installed
    };

    explicit SystemTunnelAdapter(std::weak_ptr<SystemTunnelProvider> provider,
                                 AgentConnectionSource agents = AgentConnectionSource::of(nullptr));
    ~SystemTunnelAdapter() override;

    bool sendPacket(const std::uint8_t* data, std::int32_t length, std::int32_t ipVersion) override;
    void startReceivingPackets(PacketHandler handler) override;
    void stopReceivingPackets() override;
    bool applyNetworkConfig(const TunConfigBuilder::PendingConfig& config, const std::string& remoteAddress) override;
    void clearNetworkConfig(bool transient) override;
    void onTunnelStarted() override;
    void onTunnelStopped() override;
    void beginReasserting() override;
    void onEvent(const VpnEvent& event) override;
    void onAppControlMessage(const std::string& protocol, const std::string& message) override;
    std::string keychainSign(const std::string& alias, const std::string& dataB64, const std::string& algorithm,
                             const std::string& hashalg, std::string& error) override;
    bool dpcEpkiCert(std::string& cert, std::string& chain, std::string& error) override;
    std::string dpcEpkiSign(const std::string& dataB64, const std::string& algorithm, const std::string& hashalg,
                            const std::string& saltlen, std::string& error) override;
    std::string tokenCert(const std::string& keyid, std::string& error) override;
    std::string tokenSign(const std::string& keyid, const std::string& dataB64, const std::string& algorithm,
                          const std::string& hashalg, std::string& error) override;
    std::string keychainCert(const std::string& alias, std::string& error) override;
    void runInAutoreleasePool(const std::function<void()>& work) override;
    // One write of the flow for the whole batch; a version other than 4 or 6 fails it (nothing sent).
    Sent sendPackets(std::span<const OutgoingPacket> packets) override;
    // The provider's packet flow's count; 0 once the provider is gone.
    std::uint64_t refusedReads() override;
    std::string ipv6LeftOut() override;
    // The error of the last refused apply (core thread).
    std::string lastApplyFailure() override { return lastApplyFailure_; }

    // The provider's read loop reads on.
    void resumeReceivingPackets() override;
    // Told to the system on the provider's main queue, in order with the events.
    void onConnectAttemptFailed(const std::string& reason) override;

    // Hands one batch that the read loop delivered to the holder's current handler: every packet
    // wrapped in order, the handler called once (also for an empty batch); dropped without a handler.
    // The handler's answer, true without one: whether the read loop reads on.
    static bool deliverBatch(CallbackHolder& holder, const std::vector<platform::foundation::Data>& packets);

private:
    std::string agentRequest(const AgentRequest& request, std::string& error, std::string_view defaultError) const;

    const std::weak_ptr<SystemTunnelProvider> provider_;
    std::shared_ptr<CallbackHolder> callbacks_;  // core thread; set by the first startReceivingPackets
    // The flow's view of a write batch, kept for the next one (core thread).
    std::vector<platform::foundation::Data> batchPackets_;
    std::vector<std::int32_t> batchProtocols_;
    std::string lastApplyFailure_;  // core thread
    const AgentConnectionSource agents_;
};
