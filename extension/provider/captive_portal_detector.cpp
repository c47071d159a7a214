/*
 * Turns changes of the default network path into captive-portal probes, and the pages found into
 * notifications. A path report passes through handlePath and scheduleProbe on the monitor queue,
 * then through checkNow to the main queue, where runProbe sends the request and handleProbeResult
 * decides whether to notify. The state is split by owner: monitorMutex_ guards the monitor, the
 * monitor queue holds the debounce fields, and the main queue holds the probe and notification
 * fields.
 */
#include "extension/provider/captive_portal_detector.hpp"

#include <exception>
#include <utility>

#include "extension/ipc/agent_notifier.hpp"
#include "extension/provider/captive_portal_probe.hpp"
#include "platform/dispatch/timer.hpp"

#ifndef CRVN_CAPTIVE_PROBE_URL
#error "CRVN_CAPTIVE_PROBE_URL (the connectivity-check URL) is a build setting"
#endif

platform::foundation::URL CaptivePortalDetector::defaultProbeURL()
{
    static const auto url = platform::foundation::URL::parse(CRVN_CAPTIVE_PROBE_URL);
    return url.value();
}

const platform::log::Logger& CaptivePortalDetector::log()
{
    static const auto& log = platform::log::Logger::get("corvane.client.app", "captive");
    return log;
}

std::shared_ptr<CaptivePortalDetector> CaptivePortalDetector::create()
{
    return create(defaultProbeURL(), &AgentNotifier::notifyCaptivePortal);
}

std::shared_ptr<CaptivePortalDetector> CaptivePortalDetector::create(platform::foundation::URL probeURL, Notify notify)
{
    // The constructor is private, so std::make_shared cannot reach it; the shared_ptr made here is
    // also what makes weak_from_this work.
    return std::shared_ptr<CaptivePortalDetector>(new CaptivePortalDetector(std::move(probeURL), std::move(notify)));
}

CaptivePortalDetector::CaptivePortalDetector(platform::foundation::URL probeURL, Notify notify)
    : probeURL_(std::move(probeURL)),
      notify_(std::move(notify)),
      pathMonitorQueue_(platform::dispatch::Queue::createSerial("corvane.client.app.tunnelext.captive.pathmon"))
{
}

CaptivePortalDetector::~CaptivePortalDetector()
{
    // Cancels without a sync on the monitor queue: a handler there may release the last reference,
    // and would then wait for itself.
    std::lock_guard<std::mutex> g(monitorMutex_);
    if (pathMonitor_)
        pathMonitor_->cancel();
}

void CaptivePortalDetector::start()
{
    std::lock_guard<std::mutex> g(monitorMutex_);
    if (pathMonitor_)
        return;
    // These fields belong to the monitor queue, so they are reset there; sync completes the reset
    // before the new monitor can report.
    pathMonitorQueue_->sync([this] {
        primed_ = false;
        ++generation_;
    });
    pathMonitor_ = std::make_unique<platform::net::PathMonitor>();
    pathMonitor_->setQueue(pathMonitorQueue_);
    pathMonitor_->setUpdateHandler([weak = weak_from_this()](const platform::net::Path& path) {
        if (auto self = weak.lock())
            self->handlePath(path);
    });
    pathMonitor_->start();
    log().log("[Captive] default-path monitor started");
}

void CaptivePortalDetector::stop()
{
    std::lock_guard<std::mutex> g(monitorMutex_);
    if (!pathMonitor_)
        return;
    pathMonitor_->cancel();
    pathMonitor_.reset();
    // Queued behind a report already being handled, so a check that report scheduled is outdated
    // too.
    pathMonitorQueue_->sync([this] { ++generation_; });
    log().log("[Captive] default-path monitor stopped");
}

void CaptivePortalDetector::checkNow()
{
    platform::dispatch::mainQueue()->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->runProbe();
    });
}

void CaptivePortalDetector::handlePath(const platform::net::Path& path)
{
    const int status = static_cast<int>(path.status);
    if (!primed_) {
        primed_ = true;
        log().log("[Captive] path monitor primed (status=%d) — ignoring initial path", status);
        return;
    }
    log().log("[Captive] default path changed (status=%d)", status);
    if (path.status == platform::net::PathStatus::satisfied)
        scheduleProbe();
}

void CaptivePortalDetector::scheduleProbe()
{
    // With changes at 0, 50 and 120 ms taking generations 5, 6 and 7, the blocks due at 200 and
    // 250 ms find 7 and do nothing; the one at 320 ms matches and checks.
    const auto generation = ++generation_;
    platform::dispatch::after(kDebounce, pathMonitorQueue_, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (self && self->generation_ == generation)
            self->checkNow();
    });
}

void CaptivePortalDetector::runProbe()
{
    log().log("[Captive] check (inFlight=%{public}s)", probeInFlight_ ? "YES" : "NO");
    if (probeInFlight_)
        return;
    // Stays set until handleProbeResult clears it. The completion runs on the request's queue, so
    // the result moves to the main queue before it touches any state.
    probeInFlight_ = true;
    CaptivePortalProbe::probeWithCompletion(probeURL_, [weak = weak_from_this()](std::optional<std::string> portal) {
        platform::dispatch::mainQueue()->async([weak, portal = std::move(portal)]() mutable {
            if (auto self = weak.lock())
                self->handleProbeResult(std::move(portal));
        });
    });
}

void CaptivePortalDetector::handleProbeResult(std::optional<std::string> portalURL)
{
    probeInFlight_ = false;
    // A failed request also arrives as no portal, so it re-arms the notification just as an open
    // network does.
    if (!portalURL) {
        if (portalNotified_)
            log().log("[Captive] portal cleared — re-arming notification");
        portalNotified_ = false;
        lastPortalURL_.reset();
        return;
    }
    // A different page passes this test and is announced, even while the earlier one counts as
    // notified.
    if (portalNotified_ && portalURL == lastPortalURL_) {
        log().log("[Captive] portal still active — suppressing duplicate notification");
        return;
    }
    portalNotified_ = true;
    lastPortalURL_ = portalURL;
    if (!notify_)
        return;
    // A failure to reach the user agent must not take the main queue down with it.
    try {
        notify_(*portalURL, log());
    } catch (const std::exception& e) {
        log().error("[Captive] portal notification failed: %{public}s", e.what());
    }
}
