#pragma once
// Captive-portal detection: watches the default network path and, whenever it becomes usable again,
// sends one probe (captive_portal_probe.hpp). When the probe finds a sign-in page, the user agent is
// asked to show the portal banner with that page; the same page found again shows no second banner
// until a probe has found the network open.
//
// - Path reports arrive on the serial queue "corvane.client.app.tunnelext.captive.pathmon". The first
//   report after `start` only primes the detector; every later one logs, and a satisfied one schedules a
//   check 200 ms later, so that a burst of changes leads to one probe, 200 ms after the last.
// - Checks and probe results run on the main queue; at most one probe runs at a time, and a check while
//   one runs is dropped.
// - Delayed blocks and results hold the detector weakly and do nothing once it is gone.
//
// `start` and `stop` may be called from any thread but the two queues above. Log lines go to subsystem
// "corvane.client.app", category "captive".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/queue.hpp"
#include "platform/foundation/url.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/path_monitor.hpp"

class CaptivePortalDetector : public std::enable_shared_from_this<CaptivePortalDetector> {
public:
    // Shows the portal banner for `url` (the extension passes the agent notifier's captive-portal notice),
    // logging to `log`. Called on the main queue.
    using Notify = std::function<void(const std::string& url, const platform::log::Logger& log)>;

    static constexpr auto kDebounce = std::chrono::milliseconds(200);

    // The probe URL the build was configured with (a plain-http "/generate_204" endpoint).
    static platform::foundation::URL defaultProbeURL();
    static const platform::log::Logger& log();

    // The extension's detector: probes the build's URL and notifies through the user agent's
    // captive-portal banner (AgentNotifier::notifyCaptivePortal).
    static std::shared_ptr<CaptivePortalDetector> create();
    static std::shared_ptr<CaptivePortalDetector> create(platform::foundation::URL probeURL, Notify notify);
    ~CaptivePortalDetector();
    CaptivePortalDetector(const CaptivePortalDetector&) = delete;
    CaptivePortalDetector& operator=(const CaptivePortalDetector&) = delete;

    // Begins watching; nothing when already watching.
    void start();
    // Ends watching (a check still scheduled is dropped); nothing when not watching. The portal
    // notification state is kept.
    void stop();
    // Queues a check on the main queue.
    void checkNow();

private:
    CaptivePortalDetector(platform::foundation::URL probeURL, Notify notify);

    // On the monitor's queue.
    void handlePath(const platform::net::Path& path);
    void scheduleProbe();
    // On the main queue.
    void runProbe();
    void handleProbeResult(std::optional<std::string> portalURL);

    const platform::foundation::URL probeURL_;
    const Notify notify_;
    const std::shared_ptr<platform::dispatch::Queue> pathMonitorQueue_;

    std::mutex monitorMutex_;
    std::unique_ptr<platform::net::PathMonitor> pathMonitor_;  // guarded by monitorMutex_

    // Monitor queue only. The generation only grows, also across stop and start, so that a check
    // scheduled before a stop never matches a later one.
    std::uint64_t generation_ = 0;
    bool primed_ = false;

    // Main queue only.
    bool probeInFlight_ = false;
    bool portalNotified_ = false;
    std::optional<std::string> lastPortalURL_;
};
