// The provider's side of the packet path and of the network settings: applying and clearing the tunnel's
// settings for the system interface (blocking the core's thread), the reconnecting signal, the packet
// read loop and single-packet writes; the system's sleep, wake and provider messages; and the
// device-posture router's way to the core.

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "extension/ipc/dpc_router.hpp"
#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/power_event_coordinator.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "platform/dispatch/semaphore.hpp"

namespace {

namespace fd = platform::foundation;
namespace ne = platform::ne;
namespace dispatch = platform::dispatch;

// How long a final or transient clear waits for the system before it gives up on the answer.
constexpr auto kClearSettingsWait = std::chrono::seconds(5);

}  // namespace

std::optional<fd::Error> SystemTunnelProvider::applyNetworkSettingsSync(
    std::optional<ne::PacketTunnelNetworkSettings> settings)
{
    // Shared with the completion, which may come after a waiter would have gone (it never goes here,
    // but a late answer must not write into a dead frame).
    struct Answer {
        dispatch::Semaphore done;
        std::optional<fd::Error> error;
    };
    const auto answer = std::make_shared<Answer>();
    const bool applying = settings.has_value();
    setTunnelNetworkSettings(std::move(settings), [answer](std::optional<fd::Error> error) {
        answer->error = std::move(error);
        answer->done.signal();
    });
    answer->done.wait();
    if (applying && !answer->error) {
        _network_settings_applied = true;
        setReasserting(false);
    }
    return answer->error;
}

void SystemTunnelProvider::clearNetworkSettingsTransient(bool transient)
{
    if (!_network_settings_applied)
        return;
    if (transient)
        beginReasserting();
    if (!transient && cancelIssued()) {
        _network_settings_applied = false;
        providerLog().log("skipping tun deconfigure — tunnel already cancelled, NE drops the settings with the session");
        return;
    }
    _network_settings_applied = false;
    const auto done = std::make_shared<dispatch::Semaphore>();
    setTunnelNetworkSettings(std::nullopt, [done](std::optional<fd::Error> error) {
        if (error)
            providerLog().error("clearNetworkSettings failed: %{public}@", *error);
        done->signal();
    });
    if (!done->wait(dispatch::time(kClearSettingsWait)))
        providerLog().error("clearNetworkSettings timed out waiting for the OS (transient=%d)", transient ? 1 : 0);
    else
        providerLog().log("tun deconfigured — traffic falls back to the physical interface");
}

void SystemTunnelProvider::beginReasserting()
{
    if (_network_settings_applied)
        setReasserting(true);
}

bool SystemTunnelProvider::read_loop_started() const
{
    std::lock_guard<std::recursive_mutex> lock(objectLock_);
    return _read_loop_started;
}

void SystemTunnelProvider::startReceivingPacketsWithHandler(PacketBatchHandler handler)
{
    bool alreadyRunning;
    {
        std::lock_guard<std::recursive_mutex> lock(objectLock_);
        alreadyRunning = std::exchange(_read_loop_started, true);
    }
    if (alreadyRunning) {
        providerLog().log("packet read loop already running — not re-arming");
        return;
    }
    readPacketsRepeatedlyWithHandler(std::make_shared<const PacketBatchHandler>(std::move(handler)));
}

void SystemTunnelProvider::readPacketsRepeatedlyWithHandler(std::shared_ptr<const PacketBatchHandler> handler)
{
    packetFlow().readPacketsWithCompletionHandler(
        [weak = weakSelf(), handler = std::move(handler)](const std::vector<fd::Data>& packets,
                                                                       const std::vector<std::int32_t>& protocols) {
            const auto self = weak.lock();
            if (!self)
                return;
            bool readOn = true;
            try {
                if (self->blockIPv6() && !packets.empty()) {
                    std::vector<fd::Data> kept;
                    kept.reserve(packets.size());
                    for (std::size_t i = 0; i < packets.size(); ++i)
                        if (i >= protocols.size() || protocols[i] != ne::kProtocolIPv6)
                            kept.push_back(packets[i]);
                    readOn = (*handler)(kept);
                } else {
                    readOn = (*handler)(packets);
                }
            } catch (...) {
                // Out of memory while wrapping or handing over: this batch is lost, the loop must go on.
            }
            if (!readOn) {
                // The packets that follow wait in the device until the handler's side resumes the loop,
                // which may have happened already.
                std::lock_guard<std::recursive_mutex> lock(self->objectLock_);
                if (!std::exchange(self->_read_resume_early, false)) {
                    self->_held_read_handler = handler;
                    return;
                }
            }
            self->readPacketsRepeatedlyWithHandler(handler);
        });
}

void SystemTunnelProvider::resumeReceivingPackets()
{
    std::shared_ptr<const PacketBatchHandler> handler;
    {
        std::lock_guard<std::recursive_mutex> lock(objectLock_);
        handler = std::exchange(_held_read_handler, nullptr);
        if (!handler) {
            _read_resume_early = true;
            return;
        }
    }
    readPacketsRepeatedlyWithHandler(std::move(handler));
}

bool SystemTunnelProvider::tun_send(const fd::Data& packet, std::uint32_t ipVersion)
{
    std::int32_t protocol;
    switch (ipVersion) {
    case 4:
        protocol = ne::kProtocolIPv4;
        break;
    case 6:
        protocol = ne::kProtocolIPv6;
        break;
    default:
        // Dropped rather than thrown: a stray packet must not end the core's loop.
        providerLog().log("Unexpected protocol type for packet passed to TUN interface");
        return false;
    }
    return packetFlow().writePackets(std::span<const fd::Data>(&packet, 1), std::span<const std::int32_t>(&protocol, 1));
}

ne::PacketTunnelFlow::WriteCount SystemTunnelProvider::tun_sendPackets(std::span<const fd::Data> packets,
                                                                       std::span<const std::int32_t> protocols)
{
    return packetFlow().writePacketsCounting(packets, protocols);
}

std::uint64_t SystemTunnelProvider::tun_refusedReads() const
{
    return packetFlow().refusedReads();
}

void SystemTunnelProvider::sleepWithCompletionHandler(std::function<void()> completionHandler)
{
    providerLog().log("SystemTunnelProvider sleepWithCompletionHandler");
    if (const auto coordinator = power())
        coordinator->onSystemWillSleepWithAck(std::move(completionHandler));
    else if (completionHandler)
        completionHandler();
}

void SystemTunnelProvider::wake()
{
    providerLog().log("SystemTunnelProvider wake");
    if (const auto coordinator = power())
        coordinator->onSystemDidWake();
}

void SystemTunnelProvider::handleAppMessage(fd::Data,
                                            std::function<void(std::optional<fd::Data>)> completionHandler)
{
    // Nothing is sent this way; answering at once lets the sender go on instead of waiting forever.
    if (completionHandler)
        completionHandler(std::nullopt);
}

std::shared_ptr<DpcRouter> SystemTunnelProvider::dpcRouter()
{
    std::lock_guard<std::recursive_mutex> lock(objectLock_);
    if (!_dpcRouter)
        _dpcRouter = DpcRouter::initWithDelegate(weakSelf());
    return _dpcRouter;
}

void SystemTunnelProvider::sendAppControlProtocol(DpcRouter&, const std::string& protocol, const std::string& message)
{
    const auto client = coreSnapshot();
    if (!client) {
        providerLog().error("[DPC] sendAppControl skipped — no core client");
        return;
    }
    client->send_app_control_channel_msg(protocol, message);
}

void SystemTunnelProvider::dpcRouterStartEpkiCertCheck(DpcRouter&)
{
    const auto client = coreSnapshot();
    if (!client) {
        providerLog().error("[DPC] startEpkiCertCheck skipped — no core client");
        return;
    }
    try {
        client->start_cert_check_epki("dpc-epki",
                                      _vpnCa.empty() ? std::nullopt : std::optional<std::string>(_vpnCa));
    } catch (const std::exception& e) {
        providerLog().error("[DPC] start_cert_check_epki threw: %{public}s", e.what());
    } catch (...) {
        providerLog().error("[DPC] start_cert_check_epki threw unknown");
    }
}
