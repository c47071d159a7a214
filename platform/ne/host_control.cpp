/*
 * Opens an XPC listener through which another process can start, stop, sleep, wake, query and wait
 * on a tunnel host. The listener's delegate checks a peer's uid, then gives the connection its own
 * service object, which remembers the start made there. The host is held weakly throughout, so a
 * request locks it first and has a fallback answer for when it has gone. Stop, sleep and wake hop
 * to the host's queue before looking at its phase, while start, status and wait call the host
 * directly. Host state travels back as a dictionary built by statusDictionary, whose optional keys
 * are absent when there is nothing to tell.
 */
#include "platform/ne/host_control.hpp"

#include <algorithm>
#include <atomic>

#include "platform/dispatch/clock.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/sink.hpp"
#include "platform/ne/network_settings_text.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/xpc/connection.hpp"

namespace platform::ne {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "hostctl");
}

// The calling side of the protocol. An override names its method by the same member pointer that
// xpcProtocol pairs with a selector string, so a method added to HostControl needs both an
// override here and an entry there.
class HostControlProxy final : public xpc::Proxy<HostControl> {
public:
    using Proxy::Proxy;
    void startTunnelWithConfiguration(foundation::Value configuration, foundation::Value options,
                                      std::function<void(std::optional<foundation::Error>)> reply) override
    {
        call<&HostControl::startTunnelWithConfiguration>(configuration, options, std::move(reply));
    }
    void stopTunnelWithReply(std::function<void(bool)> reply) override { call<&HostControl::stopTunnelWithReply>(std::move(reply)); }
    void sleepWithReply(std::function<void(bool)> reply) override { call<&HostControl::sleepWithReply>(std::move(reply)); }
    void wakeWithReply(std::function<void(bool)> reply) override { call<&HostControl::wakeWithReply>(std::move(reply)); }
    void statusWithReply(std::function<void(foundation::Value)> reply) override { call<&HostControl::statusWithReply>(std::move(reply)); }
    void waitForStartWithin(double seconds, std::int64_t afterEvent, std::function<void(foundation::Value)> reply) override
    {
        call<&HostControl::waitForStartWithin>(seconds, afterEvent, std::move(reply));
    }
};

foundation::Dictionary errorDictionary(const foundation::Error& error)
{
    return {{"domain", error.domain}, {"code", error.code}, {"description", error.description}};
}

// A dictionary value, or unset for null; anything else is refused.
bool asDictionary(const foundation::Value& value, std::optional<foundation::Dictionary>& out)
{
    // Null succeeds without touching `out`, so the caller's optional stays unset: "not given"
    // remains distinct from an empty dictionary.
    if (value.isNull())
        return true;
    const auto* dictionary = value.asDictionary();
    if (!dictionary)
        return false;
    out = *dictionary;
    return true;
}

// One per connection: a wait on the connection that made a start follows that start, even once another
// start has replaced it.
class HostControlService final : public HostControl {
public:
    explicit HostControlService(std::weak_ptr<Host> host) : host_(std::move(host)) {}

    void startTunnelWithConfiguration(foundation::Value configuration, foundation::Value options,
                                      std::function<void(std::optional<foundation::Error>)> reply) override
    {
        TunnelProviderProtocol protocol;
        std::optional<foundation::Dictionary> startOptions;
        // Checked before the reply is wrapped by answering, so a malformed request gets its error
        // directly and leaves no "requested by pid" line in the log.
        if (!asDictionary(configuration, protocol.providerConfiguration) || !asDictionary(options, startOptions))
            return reply(foundation::Error{kHostControlErrorDomain, kHostControlErrorInvalidArgument,
                                           "the configuration and the options must be dictionaries"});
        auto answer = answering("start", std::move(reply), [](const std::optional<foundation::Error>& error) {
            return error ? "was refused: " + error->description : std::string("was made");
        });
        const auto host = host_.lock();
        if (!host)
            return answer(gone());
        // The returned number is kept so that a later waitForStartWithin on this connection asks
        // about this start. The callback passes on only the error; an unset error tells the caller
        // that the start was made, and the provider itself stays in this process.
        start_ = host->startTunnel(std::move(protocol), std::move(startOptions),
                                   [answer](std::shared_ptr<PacketTunnelProvider>, std::optional<foundation::Error> error) {
                                       answer(error);
                                   });
    }
    void stopTunnelWithReply(std::function<void(bool)> reply) override
    {
        // Wrapped before whenRunning sees it, so the "nothing to stop" answer passes through the
        // same logging as a completed stop. The true answer is sent from the host's completion
        // callback, not when the stop is issued.
        reply = answering("stop", std::move(reply), carriedOut);
        whenRunning(reply, [reply](Host& host) { host.stopTunnel(ProviderStopReason::userInitiated, [reply] { reply(true); }); });
    }
    void sleepWithReply(std::function<void(bool)> reply) override
    {
        reply = answering("sleep", std::move(reply), carriedOut);
        whenRunning(reply, [reply](Host& host) { host.sleep([reply] { reply(true); }); });
    }
    void wakeWithReply(std::function<void(bool)> reply) override
    {
        reply = answering("wake", std::move(reply), carriedOut);
        whenRunning(reply, [reply](Host& host) {
            // wake takes no completion callback, unlike stopTunnel and sleep, so the answer
            // follows as soon as the call returns.
            host.wake();
            reply(true);
        });
    }
    void statusWithReply(std::function<void(foundation::Value)> reply) override
    {
        const auto host = host_.lock();
        // With the host gone this answers a default HostStatus instead of an error. No event
        // number is passed, so the dictionary has a "lastEvent" at most and no "events" list.
        reply(foundation::Value(statusDictionary(host ? host->status() : HostStatus{})));
    }
    void waitForStartWithin(double seconds, std::int64_t afterEvent, std::function<void(foundation::Value)> reply) override
    {
        // A negative afterEvent means no event bound for the host, but the listing still needs a
        // number. For -1 the host gets nullopt and events above 0 are listed; for 0 the same
        // events are listed but the host gets 0; for 5 the host gets 5 and the list begins above
        // 5.
        const std::int64_t after = std::max<std::int64_t>(afterEvent, 0);
        const auto host = host_.lock();
        if (!host)
            return reply(foundation::Value(statusDictionary(HostStatus{}, after)));
        // start_ is read once here, so a start made later on this connection does not redirect a
        // wait already under way. The relative seconds become a fixed deadline on the dispatch
        // clock at the same moment.
        host->waitForStartOutcome(
            start_.load(), dispatch::clock()->now() + dispatch::seconds(seconds),
            [reply, after](HostStatus status) { reply(foundation::Value(statusDictionary(status, after))); },
            afterEvent < 0 ? std::nullopt : std::optional<std::int64_t>(afterEvent));
    }

private:
    // Only a start reports a missing host as an error; stop, sleep and wake answer false, and the
    // status calls answer a default status.
    static foundation::Error gone() { return {kHostControlErrorDomain, kHostControlErrorNoHost, "the tunnel host has ended"}; }
    // Completes the sentence logged by answering, as in "the stop asked by pid 412 was carried
    // out, though its connection had ended before the answer".
    static std::string carriedOut(bool done) { return done ? "was carried out" : "found no tunnel"; }

    // Logs request `name` with its caller's pid, and wraps its reply: a request read is carried out
    // whether or not its caller still waits (crvn-hostctl tells a caller whose deadline passed so), and
    // one whose connection had ended by its answer (its caller gone) is logged with what became of it
    // (`outcome`).
    template <typename T, typename Outcome>
    static std::function<void(T)> answering(const char* name, std::function<void(T)> reply, Outcome outcome)
    {
        // Read while the request is being handled, not inside the returned function, which may run
        // later from a host callback. Call answering at the start of a request for that reason.
        const auto connection = xpc::Connection::currentConnection();
        const int pid = connection ? static_cast<int>(connection->processIdentifier()) : 0;
        logger().log("%{public}s requested by pid %d", name, pid);
        // The connection is held weakly because a strong hold would keep it alive until the answer
        // and hide that it had ended. `known` is needed since a weak pointer made from null also
        // reads as expired. `name` is kept as a bare pointer, so it must be a literal or otherwise
        // outlive the reply.
        return [name, pid, outcome, reply = std::move(reply), weak = std::weak_ptr<xpc::Connection>(connection),
                known = connection != nullptr](T value) {
            if (known && weak.expired())
                logger().log("the %{public}s asked by pid %d %{public}s, though its connection had ended before the answer", name,
                             pid, outcome(value));
            // Runs even when the connection has ended, and after the logging, because `outcome`
            // has to read the value before it is moved away.
            reply(std::move(value));
        };
    }
    // Runs `act` with the host while a tunnel runs on it (a provider that has not finished stopping),
    // else answers false. Decided on the host's queue, behind every start queued before: a start
    // that is queued but not yet made is a tunnel that runs, not "nothing to stop".
    void whenRunning(const std::function<void(bool)>& reply, std::function<void(Host&)> act) const
    {
        const auto host = host_.lock();
        if (!host)
            return reply(false);
        // The block holds the host weakly and locks it again when it runs, so queued work does not
        // prolong the host's life. A host that ended in between is answered false, just like an
        // idle one.
        host->hostQueue()->async([weak = host_, reply, act = std::move(act)] {
            const auto host = weak.lock();
            if (host && host->status().phase != HostStatus::Phase::idle)
                act(*host);
            else
                reply(false);
        });
    }

    // The host owns host control, not the other way round.
    const std::weak_ptr<Host> host_;
    // The number of the last start made on this connection; 0 (the current start) before one.
    std::atomic<std::uint64_t> start_{0};
};

class Delegate final : public xpc::ListenerDelegate {
public:
    explicit Delegate(std::weak_ptr<Host> host) : host_(std::move(host)) {}

    bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> connection) override
    {
        const uid_t uid = connection->effectiveUserIdentifier();
        // Compared before anything is exported, so a refused peer never gets a service object.
        if (uid != runtime::layout()->trustedUid) {
            logger().error("refused a peer running as uid %u (pid %d)", static_cast<unsigned>(uid),
                           static_cast<int>(connection->processIdentifier()));
            return false;
        }
        connection->setExportedInterface(xpc::Interface::of<HostControl>());
        // A new object for each accepted connection keeps start_ separate between callers. It is
        // set before resume, so that requests find it in place once they begin to arrive.
        connection->setExportedObject<HostControl>(std::make_shared<HostControlService>(host_));
        connection->resume();
        return true;
    }

private:
    const std::weak_ptr<Host> host_;
};

}  // namespace

// The pointer argument is never read; its type alone selects this overload for HostControl.
const xpc::Protocol& xpcProtocol(HostControl*)
{
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The selector strings are what both ends must agree on, with one colon per
    // argument, the reply included.
    static const auto protocol = xpc::Protocol::make<HostControl, HostControlProxy>({
        xpc::method<&HostControl::startTunnelWithConfiguration>("startTunnelWithConfiguration:options:reply:"),
        xpc::method<&HostControl::stopTunnelWithReply>("stopTunnelWithReply:"),
        xpc::method<&HostControl::sleepWithReply>("sleepWithReply:"),
        xpc::method<&HostControl::wakeWithReply>("wakeWithReply:"),
        xpc::method<&HostControl::statusWithReply>("statusWithReply:"),
        xpc::method<&HostControl::waitForStartWithin>("waitForStartWithin:afterEvent:reply:"),
    });
    return protocol;
}

foundation::Dictionary statusDictionary(const HostStatus& status, std::optional<std::int64_t> eventsAfter)
{
    // The number of the newest event, not the length of the list: with events 4, 5 and 6 held,
    // this is 6. It relies on the list being in ascending order. Passed back as afterEvent, it
    // limits the next listing to events from 7 on.
    const std::int64_t eventCount = status.events.empty() ? 0 : status.events.back().number;
    foundation::Dictionary d{{"phase", phaseName(status.phase)},
                             {"reasserting", status.reasserting},
                             {"asleep", status.asleep},
                             {"parked", status.parked},
                             {"interface", status.interfaceName},
                             {"eventCount", eventCount}};
    if (status.start)
        d.set("start", foundation::Dictionary{{"number", static_cast<std::int64_t>(status.start->number)},
                                              {"requestedAt", log::utcText(status.start->requestedAt)}});
    if (!status.waitingFor.empty())
        d.set("waitingFor", status.waitingFor);
    if (status.lastError)
        d.set("lastError", *status.lastError);
    if (!status.events.empty())
        d.set("lastEvent", describeEvent(status.events.back().name, status.events.back().text));
    // Set even when no event is newer, so a caller that asked sees an empty array, while one that
    // did not ask sees no key.
    if (eventsAfter) {
        foundation::Array events;
        for (const auto& event : status.events)
            if (event.number > *eventsAfter)
                events.push_back(describeEvent(event.name, event.text));
        d.set("events", std::move(events));
    }
    if (status.startError)
        d.set("startError", errorDictionary(*status.startError));
    // The cast drops any fraction of a millisecond, so 1.9 ms is given as 1.
    if (status.startDuration)
        d.set("startMilliseconds", std::chrono::duration_cast<std::chrono::milliseconds>(*status.startDuration).count());
    if (status.stop) {
        foundation::Dictionary stop{{"reason", static_cast<std::int64_t>(status.stop->reason)},
                                    {"reasonName", stopReasonName(status.stop->reason)}};
        if (status.stop->error)
            stop.set("error", errorDictionary(*status.stop->error));
        if (!status.stop->supersededBy.empty())
            stop.set("supersededBy", status.stop->supersededBy);
        d.set("stop", std::move(stop));
    }
    if (!status.replaced.empty()) {
        foundation::Array replaced;
        for (const auto& name : status.replaced)
            replaced.emplace_back(name);
        d.set("replaced", std::move(replaced));
    }
    if (status.settings)
        d.set("settings", dictionaryOf(*status.settings, status.ipv6LeftOut));
    if (!status.claim.empty())
        d.set("claim", status.claim);
    // The pairs carry pointers into `status` to avoid copying the lists. The braced list needs one
    // common pair type, so a list added here must have the same type as the others.
    for (const auto& [key, list] : {std::pair{"rulesAhead", &status.rulesAhead}, std::pair{"rulesBeforeGuard", &status.rulesBeforeGuard},
                                    std::pair{"packetsElsewhere", &status.packetsElsewhere}})
        if (!list->empty()) {
            foundation::Array items;
            for (const auto& item : *list)
                items.emplace_back(item);
            d.set(key, std::move(items));
        }
    return d;
}

std::shared_ptr<xpc::Listener> openHostControl(std::weak_ptr<Host> host)
{
    auto delegate = std::make_shared<Delegate>(std::move(host));
    xpc::Listener::Options options;
    options.ownerOnly = true;
    auto listener = xpc::Listener::create(kHostControlServiceName, options);
    // Set before resume, so the uid check is in place when the first peer connects.
    listener->setDelegate(delegate);
    listener->resume();
    // The delegate lives as long as the listener: tie it to the listener's own lifetime.
    return std::shared_ptr<xpc::Listener>(listener.get(), [listener, delegate](xpc::Listener*) mutable {
        // Runs when the last copy of the returned pointer goes. This closure owns the real
        // listener and its delegate: the listener is invalidated and released first, and the
        // delegate last, so it is still there during the shutdown.
        listener->invalidate();
        listener.reset();
        delegate.reset();
    });
}

}  // namespace platform::ne
