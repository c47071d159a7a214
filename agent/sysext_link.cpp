/*
 * Keeps one connection to the extension while the agent's user is at the console, and registers
 * the agent over it so that the extension can call the exported service. Starting sets up two
 * watches and dials; a drop schedules another dial after a growing delay, while a console change
 * or an announcement from the extension resets that delay and dials at once. The working state
 * belongs to the serial queue q_, where the methods ending in _locked must run. Connection
 * callbacks hop onto that queue and name their connection, so late ones from an abandoned
 * connection are ignored.
 */
#include "agent/sysext_link.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "agent/agent_log.hpp"
#include "agent/user_agent_service.hpp"
#include "platform/foundation/core_foundation.hpp"
#include "platform/notify/notify.hpp"
#include "platform/xpc/constants.hpp"
#include "shared/code_requirement.hpp"
#include "shared/user_agent_xpc.hpp"

namespace companion {

namespace fd = platform::foundation;
namespace sc = platform::sysconfig;
using platform::xpc::Connection;

namespace {

// The longest wait between two dials, in seconds.
constexpr double kMaxBackoff = 5.0;

void consoleChanged(sc::SCDynamicStoreRef, fd::CFArrayRef, void* info)
{
    // Delivered on the link's queue, and never after `stop` detached the store.
    runLogged("[link]", "console change", [&] { static_cast<SysextLink*>(info)->handleConsoleChange(); });
}

}  // namespace

std::shared_ptr<SysextLink> SysextLink::create(std::shared_ptr<UserAgentService> service)
{
    return std::make_shared<SysextLink>(Private{}, std::move(service));
}

SysextLink::SysextLink(Private, std::shared_ptr<UserAgentService> service)
    : service_(std::move(service)), q_(platform::dispatch::Queue::createSerial("corvane.useragent.sysextlink"))
{
}

SysextLink::~SysextLink()
{
    // Only the store holds a plain pointer to the link; everything else holds it weakly.
    if (scStore_) {
        sc::SCDynamicStoreSetDispatchQueue(scStore_, nullptr);
        fd::CFRelease(scStore_);
    }
}

void SysextLink::start()
{
    q_->async([self = shared_from_this()] {
        runLogged("[link]", "start", [&] {
            // Allows a start after a stop. The two setup calls return early when their watch
            // exists, so a repeated start does not register twice.
            self->stopped_ = false;
            self->setupConsoleWatch_locked();
            self->setupSysextUpWatch_locked();
            self->dial_locked();
        });
    });
}

void SysextLink::stop()
{
    // A synchronous call onto the queue from the queue itself would deadlock, so there the
    // teardown runs directly. From elsewhere the call waits until the teardown is done.
    if (q_->isCurrent()) {
        stop_locked();
        return;
    }
    q_->sync([&] { runLogged("[link]", "stop", [&] { stop_locked(); }); });
}

void SysextLink::stop_locked()
{
    // Set first: drops, redials and watch events still queued behind this call then find the link
    // stopped and do not dial.
    stopped_ = true;
    if (redial_) {
        redial_->cancel();
        redial_.reset();
    }
    if (sysextUpToken_ != 0) {
        platform::notify::notify_cancel(sysextUpToken_);
        sysextUpToken_ = 0;
    }
    if (scStore_) {
        sc::SCDynamicStoreSetDispatchQueue(scStore_, nullptr);
        fd::CFRelease(scStore_);
        scStore_ = nullptr;
    }
    if (conn_) {
        // Without handlers, the invalidation below is not reported back as a drop.
        conn_->setInterruptionHandler(nullptr);
        conn_->setInvalidationHandler(nullptr);
        conn_->invalidate();
        conn_.reset();
    }
}

bool SysextLink::isConsoleUser()
{
    uid_t uid = 0;
    // A null name means nobody is at the console. The name is needed just for that test, but as a
    // copy it must be released; the uid makes the decision.
    fd::CFStringRef name = sc::SCDynamicStoreCopyConsoleUser(nullptr, &uid, nullptr);
    if (!name)
        return false;
    fd::CFRelease(name);
    return uid == ::getuid();
}

void SysextLink::setupConsoleWatch_locked()
{
    if (scStore_)
        return;
    sc::SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
    sc::SCDynamicStoreRef store = sc::SCDynamicStoreCreate(
        nullptr, CRVN_CFSTR("corvane.client.app.companiond.sysextlink"), &consoleChanged, &context);
    if (!store) {
        serviceLogger().error("[link] SCDynamicStoreCreate failed — FUS prompt re-dial disabled");
        return;
    }
    sc::SCDynamicStoreWatchConsoleUser(store);
    sc::SCDynamicStoreSetDispatchQueue(store, q_);
    scStore_ = store;
    serviceLogger().log("[link] watching console-user changes for prompt re-dial");
}

void SysextLink::setupSysextUpWatch_locked()
{
    if (sysextUpToken_ != 0)
        return;
    int token = 0;
    const std::uint32_t status = platform::notify::notify_register_dispatch(
        kSysextUpNotification, &token, q_, [weak = weak_from_this()](int) {
            if (auto self = weak.lock())
                runLogged("[link]", "sysext-up", [&] { self->handleSysextUp(); });
        });
    // On failure the stored token stays 0, so a later start tries to register again.
    if (status != platform::notify::NOTIFY_STATUS_OK) {
        serviceLogger().error("[link] notify_register_dispatch(%{public}s) failed status=%d — falling back to backoff-only redial",
                       kSysextUpNotification, static_cast<int>(status));
        return;
    }
    sysextUpToken_ = token;
    serviceLogger().log("[link] watching for sysext-up announcements");
}

void SysextLink::handleConsoleChange()
{
    // conn_ is set as soon as a dial begins, so this also leaves alone a dial still waiting for
    // its answer.
    if (stopped_ || conn_)
        return;
    if (isConsoleUser()) {
        serviceLogger().log("[link] became console user — dialing sysext");
        backoff_ = 1.0;
        dial_locked();
    } else {
        serviceLogger().log("[link] console changed but we are not the console user — not dialing");
    }
}

void SysextLink::handleSysextUp()
{
    if (stopped_)
        return;
    // Reset even when a connection exists: if that one is about to drop, its redial comes after 1
    // second instead of up to 5.
    backoff_ = 1.0;
    if (conn_)
        return;
    serviceLogger().log("[link] sysext announced itself — dialing now");
    dial_locked();
}

void SysextLink::dial_locked()
{
    if (stopped_ || conn_)
        return;
    // A dial made now replaces the one that was waiting.
    if (redial_) {
        redial_->cancel();
        redial_.reset();
    }
    // No redial is scheduled here; the watches bring the next attempt, so an agent in a background
    // session does not keep polling.
    if (!isConsoleUser()) {
        serviceLogger().log("[link] not the console user — deferring dial until console-change");
        return;
    }
    std::shared_ptr<Connection> connection = Connection::create(kSysextServiceName);
    if (!connection) {
        serviceLogger().error("[link] could not create connection to sysext — backing off");
        scheduleRedial_locked();
        return;
    }
    connection->setExportedInterface(platform::xpc::Interface::of<CRVNUserAgentXPC>());
    connection->setExportedObject<CRVNUserAgentXPC>(service_);
    connection->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNAgentLinkProtocol>());
    // The system refuses a peer that is not our extension before anything crosses either way.
    connection->setCodeSigningRequirement(crvn_shared::requirementText(crvn_shared::kExtensionIdentifier));

    // Weak on both sides: the connection stores these handlers, so a strong reference to it would
    // be a cycle, and one to the link would keep the link alive.
    const std::weak_ptr<SysextLink> weakLink = weak_from_this();
    const std::weak_ptr<Connection> weakConnection = connection;
    const auto dropWith = [weakLink, weakConnection](const char* reason) {
        return [weakLink, weakConnection, reason] {
            auto link = weakLink.lock();
            auto dropped = weakConnection.lock();
            if (link && dropped)
                link->handleDropForConnection(dropped, reason);
        };
    };
    connection->setInterruptionHandler(dropWith("interrupted"));
    connection->setInvalidationHandler(dropWith("invalidated"));

    connection->resume();
    // Handlers may fire as soon as the connection resumes, but the drop they report is queued on
    // q_, behind this method, and so finds conn_ already set.
    conn_ = connection;
    registered_ = false;
    serviceLogger().log("[link] dialing sysext %{public}@", connection->serviceName());

    auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNAgentLinkProtocol>(
        [weakLink, weakConnection](const fd::Error& error) {
            auto link = weakLink.lock();
            if (link)
                link->handleRegisterFailure(error);
            // The invalidation handler may report the same connection as well. Whichever drop runs
            // first clears conn_, and the second is ignored.
            auto dropped = weakConnection.lock();
            if (link && dropped)
                link->handleDropForConnection(dropped, "its registration call failed");
        });
    proxy->registerUserAgentWithReply([weakLink, weakConnection] {
        auto link = weakLink.lock();
        auto connection = weakConnection.lock();
        if (!link || !connection)
            return;
        link->q_->async([link, connection] {
            runLogged("[link]", "registration", [&] {
                // A reply that arrives after its connection was dropped must not mark a newer one
                // as registered.
                if (connection != link->conn_)
                    return;
                // The delay is reset by the reply and not by the dial, so a peer that takes
                // connections but never answers still sees the delay grow.
                link->backoff_ = 1.0;
                link->registered_ = true;
                serviceLogger().log("[link] registered with sysext");
            });
        });
    });
}

void SysextLink::handleDropForConnection(const std::shared_ptr<Connection>& connection, std::string reason)
{
    if (!connection)
        return;
    q_->async([self = shared_from_this(), connection, reason = std::move(reason)] {
        runLogged("[link]", "drop", [&] {
            if (connection != self->conn_)
                return;
            // Cleared before invalidating, so that ending this connection does not queue another
            // drop for it.
            connection->setInterruptionHandler(nullptr);
            connection->setInvalidationHandler(nullptr);
            // Nothing calls an abandoned connection again; invalidating it lets it go now instead of
            // keeping itself alive until its peer closes.
            connection->invalidate();
            self->conn_.reset();
            // What was dialled and what answered, or what ended a link that was up: the platform's
            // words where it has them, else how the connection ended.
            std::string why = connection->failure();
            if (why.empty())
                why = reason;
            const double delay = self->scheduleRedial_locked();
            // Tells a link that was up from a dial that never got registered, and clears the flag
            // for the next connection.
            if (std::exchange(self->registered_, false))
                serviceLogger().log("[link] the link to tunnelext ended (%{public}@) — re-dialing in %.0f s", why, delay);
            else
                serviceLogger().log("[link] could not link to tunnelext: dialed %{public}@: %{public}@ — re-dialing in %.0f s",
                                    connection->serviceName(), why, delay);
        });
    });
}

void SysextLink::handleRegisterFailure(fd::Error error)
{
    // A connection that failed or ended says so as it is dropped (handleDropForConnection).
    if (error.code == platform::xpc::kConnectionInvalid || error.code == platform::xpc::kConnectionInterrupted)
        return;
    q_->async([error = std::move(error)] {
        runLogged("[link]", "registration failure", [&] { serviceLogger().error("[link] register proxy error: %{public}@", error); });
    });
}

double SysextLink::scheduleRedial_locked()
{
    // Nothing is scheduled after a stop; the 0 is not a delay.
    if (stopped_)
        return 0;
    // The current delay is used and the next one doubled up to the cap: from 1.0, successive
    // failures wait 1, 2, 4, 5 and 5 seconds.
    const double delay = backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    if (redial_)
        redial_->cancel();
    // Held weakly, so a waiting redial does not keep the link alive.
    redial_ = platform::dispatch::after(platform::dispatch::seconds(delay), q_, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            runLogged("[link]", "redial", [&] {
                // This timer has fired; clearing it first keeps dial_locked from cancelling it as
                // if it were still waiting.
                self->redial_.reset();
                self->dial_locked();
            });
    });
    return delay;
}

}  // namespace companion
