// The statistics timer: while connected, once a second, the traffic counters of the core and the last
// minute of transport speed (one sample per second, upload and download) go to the application.
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "core/corvane/client/corvane_client.hpp"
#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "platform/dispatch/clock.hpp"

namespace {

namespace fd = platform::foundation;

// One minute of one-second samples.
constexpr std::size_t kSpeedSamples = 60;

fd::Array emptyRing()
{
    fd::Array ring;
    ring.reserve(kSpeedSamples + 1);
    return ring;
}

// Appends the bytes moved since the previous tick (0 when the counter went down, as it does when the
// core starts a new transport) and keeps the newest minute.
void appendSample(fd::Array& ring, std::int64_t bytes, std::int64_t& previous)
{
    const std::int64_t delta = bytes - previous;
    ring.emplace_back(delta > 0 ? delta : std::int64_t{0});
    previous = bytes;
    if (ring.size() > kSpeedSamples)
        ring.erase(ring.begin());
}

}  // namespace

void SystemTunnelProvider::startStatsTimer()
{
    stopStatsTimer();
    _connectionStarted = fd::Date(platform::dispatch::wallNow());
    _speedDownloadRing = emptyRing();
    _speedUploadRing = emptyRing();
    _prevBytesIn = 0;
    _prevBytesOut = 0;
    if (const auto client = coreSnapshot()) {
        const corvane::ClientAPI::TransportCounters counters = client->transport_statistics();
        _prevBytesIn = counters.bytes_in;
        _prevBytesOut = counters.bytes_out;
    }
    const auto second = std::chrono::seconds(1);
    auto timer = std::make_unique<platform::dispatch::Timer>(
        platform::dispatch::mainQueue(), platform::dispatch::time(second), second, std::chrono::milliseconds(100),
        [weak = weakSelf()] {
            if (const auto self = weak.lock())
                self->statsTimerFired();
        });
    {
        std::lock_guard<std::recursive_mutex> lock(objectLock_);
        _statsTimer = std::move(timer);
    }
    providerLog().log("[Stats] timer started");
}

void SystemTunnelProvider::stopStatsTimer()
{
    // The main queue stops the timer, and so does the session's teardown on the host's queue (a stop of
    // the tunnel): the timer is taken out under the lock, so that the two never cancel or free it twice.
    std::unique_ptr<platform::dispatch::Timer> timer;
    {
        std::lock_guard<std::recursive_mutex> lock(objectLock_);
        timer = std::move(_statsTimer);
    }
    if (!timer)
        return;
    timer->cancel();
    providerLog().log("[Stats] timer stopped");
}

void SystemTunnelProvider::statsTimerFired()
{
    const auto client = coreSnapshot();
    if (!client)
        return;
    // Both records come from the same client copy; the core thread may move the counters between the
    // two reads, which a once-a-second display tolerates.
    const corvane::ClientAPI::TransportCounters transport = client->transport_statistics();
    const corvane::ClientAPI::TunnelCounters tunnel = client->tunnel_statistics();

    if (!_speedDownloadRing)
        _speedDownloadRing = emptyRing();
    if (!_speedUploadRing)
        _speedUploadRing = emptyRing();
    appendSample(*_speedDownloadRing, transport.bytes_in, _prevBytesIn);
    appendSample(*_speedUploadRing, transport.bytes_out, _prevBytesOut);

    auto stats = std::make_shared<CRVNStats>();
    stats->bytesIn = transport.bytes_in;
    stats->bytesOut = transport.bytes_out;
    stats->packetsIn = transport.packets_in;
    stats->packetsOut = transport.packets_out;
    stats->tunBytesIn = tunnel.bytes_in;
    stats->tunBytesOut = tunnel.bytes_out;
    stats->tunPacketsIn = tunnel.packets_in;
    stats->tunPacketsOut = tunnel.packets_out;
    stats->lastPacketReceived = transport.last_packet_received;
    stats->speedDownload = *_speedDownloadRing;
    stats->speedUpload = *_speedUploadRing;
    const fd::Date now(platform::dispatch::wallNow());
    if (_connectionStarted) {
        stats->duration = std::chrono::duration<double>(now.timePoint() - _connectionStarted->timePoint()).count();
        stats->connectionStarted = _connectionStarted;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(objectLock_);
        _currentStats = stats;
    }
    xpcService()->sendEvent(stampEvent(CRVNEvent::eventWithStats(std::move(stats))), this);
}
