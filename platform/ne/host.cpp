#include "platform/ne/host.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <string_view>

#include "platform/dispatch/replaceable.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/log/burst_summary.hpp"
#include "platform/log/logger.hpp"
#include "platform/ne/network_settings_text.hpp"
#include "platform/ne/provider_session.hpp"
#include "platform/ne/system_host.hpp"

namespace platform::ne {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "ne.host");
}

dispatch::Replaceable<Host>& installed()
{
    // Never destroyed: providers may reach the host while the process exits.
    static auto* const host = new dispatch::Replaceable<Host>(SystemHost::make());
    return *host;
}

// Runs `f` the first time only, whoever calls.
template <typename F>
class Once {
public:
    explicit Once(F f) : f_(std::move(f)) {}
    template <typename... A>
    void operator()(A&&... args)
    {
        if (!done_.exchange(true))
            f_(std::forward<A>(args)...);
    }

private:
    F f_;
    std::atomic<bool> done_{false};
};

template <typename F>
auto once(F f)
{
    return [o = std::make_shared<Once<F>>(std::move(f))](auto&&... args) { (*o)(std::forward<decltype(args)>(args)...); };
}

// What a start that the provider left pending ended with when the provider was stopped. A provider
// that cancelled without an error may still have said why (`lastError`, its last error event).
foundation::Error startEndedByStop(const HostStatus::Stop& stop, const std::optional<std::string>& lastError)
{
    const auto ended = [](std::string why) { return foundation::Error{kHostErrorDomain, kHostErrorStartEndedByStop, std::move(why)}; };
    if (stop.reason == ProviderStopReason::superseded)
        return {kHostErrorDomain, kHostErrorStartSuperseded,
                "superseded: another start replaced this one" +
                    (stop.supersededBy.empty() ? std::string() : " (on " + stop.supersededBy + ")") + " before it completed"};
    if (stop.error && stop.reason != ProviderStopReason::providerFailed && stop.reason != ProviderStopReason::none)
        return ended(std::string("the host stopped the tunnel (") + stopReasonName(stop.reason) +
                     ") before its start completed: " + stop.error->description);
    if (stop.error)
        return ended("the provider cancelled the tunnel before its start completed: " + stop.error->description);
    if (stop.reason == ProviderStopReason::none && lastError)
        return ended("the provider cancelled the tunnel before its start completed: " + *lastError);
    if (stop.reason == ProviderStopReason::none)
        return ended("the provider cancelled the tunnel before its start completed, giving no error");
    return ended(std::string("the tunnel was stopped (") + stopReasonName(stop.reason) + ") before its start completed");
}

// The addresses `settings` give a tunnel, as the host's record of them says it (the first few, then how
// many more): "none" without any. No IPv6 address where the host left IPv6 out.
std::string addressesText(const std::optional<PacketTunnelNetworkSettings>& settings, bool ipv6LeftOut)
{
    std::vector<std::string> addresses;
    if (settings && settings->ipv4Settings)
        addresses = settings->ipv4Settings->addresses;
    if (settings && settings->ipv6Settings && !ipv6LeftOut)
        addresses.insert(addresses.end(), settings->ipv6Settings->addresses.begin(), settings->ipv6Settings->addresses.end());
    return addresses.empty() ? "none" : shownEntries(addresses);
}

// A tunnel's device as logs name it: a tunnel makes its device when first used.
std::string deviceOf(const Tunnel& tunnel)
{
    const auto name = tunnel.interfaceName();
    return name.empty() ? "(no device)" : name;
}

// How many ended sessions the host keeps for waits on starts that were replaced.
constexpr std::size_t kEndedSessionsKept = 8;

// A server may change a tunnel's settings a hundred times a second. The settings are logged at most once
// per interval: at once after a quiet interval, else at its end, the latest standing for those in
// between with their count.
constexpr auto kSettingsLogInterval = std::chrono::seconds(15);

// A device changed behind the host's back is mended at most this often within each window: one that a
// script or a network manager keeps changing ends its session instead of an endless fight, also one
// that changes it only every so often (a manager that undoes the tunnel every 15 s).
struct MendLimit {
    std::chrono::minutes window;
    std::size_t mends;
    const char* within;
};
constexpr MendLimit kMendLimits[] = {{std::chrono::minutes(1), 5, "a minute"}, {std::chrono::minutes(10), 10, "10 minutes"}};

// The host's own read of what a device holds may fail (an `ip` that could not run): that tells nothing
// of the device. It looks again after each of these waits before it ends the session, as a tunnel
// whose routing it cannot read is one it cannot vouch for.
constexpr std::chrono::seconds kReadBackRetries[] = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};

// What stands ahead of a tunnel is said as it comes and as it goes at most twice per rule in this
// interval, and at most this many times per interval for one tunnel: a rule that flaps, or churn in a
// table it looks up, costs the log a few lines per interval (standing_sayings.hpp).
constexpr auto kStandingSayingInterval = std::chrono::seconds(10);
constexpr std::size_t kStandingSayingsPerInterval = 8;

// Each look is followed by a wait of this many times what it took before the next that a change
// brings: whatever one look costs (a few milliseconds beside a small table, a fifth of a second beside
// hundreds of thousands of routes that a rule ahead looks up) and however often what it reads
// changes (a churn of a table ahead, of the local table), looks take a ninth of a core at most. A
// change after a quiet while is looked at at once; what comes during the wait is looked at together
// once it ends (what it finds is said that much later; what the tunnel's table lost meanwhile, its
// guard refuses).
constexpr int kLookSpacing = 8;

// "6th", "11th".
std::string ordinal(std::size_t n)
{
    const auto tens = n % 100;
    const char* suffix = (tens >= 11 && tens <= 13) ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

}  // namespace

struct Host::Entry : std::enable_shared_from_this<Host::Entry> {
    Entry(std::uint64_t n, std::shared_ptr<detail::ProviderSession> s, dispatch::Time requested,
          dispatch::WallTime wallRequested)
        : number(n), session(std::move(s)), requestedAt(requested), wallRequestedAt(wallRequested)
    {
    }

    const std::uint64_t number;
    const std::shared_ptr<detail::ProviderSession> session;
    const dispatch::Time requestedAt;
    const dispatch::WallTime wallRequestedAt;
    // Guarded by the host's mutex from here on.
    std::shared_ptr<PacketTunnelProvider> provider;  // held until its stop has completed
    HostStatus::Phase phase = HostStatus::Phase::starting;
    std::optional<foundation::Error> startError;
    std::optional<dispatch::Time> startCompletedAt;
    std::optional<PacketTunnelNetworkSettings> settings;
    std::string ipv6LeftOut;
    std::vector<std::string> replaced;
    bool stopRequested = false;
    std::optional<HostStatus::Stop> stop;
    bool closed = false;   // its tunnel is closed (written on "ne.settings")
    bool stopped = false;  // its stop has completed and its tunnel is closed
    std::vector<std::function<void()>> stopWaiters;
    std::vector<std::shared_ptr<StartWait>> startWaits;
    // What the provider's start waits for, until its reasserting ends; empty when it waits for
    // nothing it named. Held for the user (parked) or a wait that ends by itself.
    std::string waitingFor;
    bool waitHeldForUser = false;
    // HostStatus::asleep, and the wakes passed on so far: a sleep that the provider lets happen only
    // after a wake has come leaves the tunnel awake.
    bool asleep = false;
    std::uint64_t wakes = 0;
    std::optional<std::string> lastError;
    std::vector<HostStatus::Event> events;  // the latest kHostEventsKept
    std::int64_t eventCount = 0;
    // The start's once-only completion, until the stop has completed: a provider may drop its held
    // start completion when it is stopped, and the start must still end.
    PacketTunnelProvider::Completion endStart;

    // A look at the device is queued on "ne.settings" (something may have been taken from it); while
    // the host mends it, status shows none of its settings, and once it has decided to end the session
    // for it no look mends it (both guarded by the host's mutex); the times of its last mends and the
    // looks in a row that could not read it (on "ne.settings"): what happens to the device meanwhile
    // waits for the next of those looks, which keep their spacing.
    std::atomic<bool> inspectionQueued{false};
    bool mending = false;
    bool endedForDevice = false;
    std::deque<dispatch::Time> mends;
    std::size_t unreadLooks = 0;
    dispatch::Time lookBegan{};      // when the latest look began
    dispatch::Time firstUnreadAt{};  // when the first of those that could not read it began
    bool lookAgainPending = false;  // a later look after one that could not read it is timed
    // What the last look found standing between what the tunnel carries and its device, and the words
    // a claim that it carries its destinations takes after it (guarded by the host's mutex).
    std::vector<StandingItem> standing;
    std::string claim;
    // On "ne.settings": its coming and going said at a bounded rate, and the timer of what is held.
    StandingSayings sayings{kStandingSayingInterval, kStandingSayingsPerInterval};
    std::shared_ptr<dispatch::Cancelable> sayingsTimer;
    std::optional<dispatch::Time> sayingsDueAt;
    // On "ne.settings": the first settings were looked at before their completion (so that the start
    // that follows them is worded with what stands ahead, whatever look waits its turn), and when the
    // last look ended and how long the next waits after it (kLookSpacing): looks take a ninth of the
    // time at most, whatever each costs and however often what they look at changes.
    bool firstSettingsLooked = false;
    dispatch::Time lookEnded{};
    dispatch::Duration lookSpacing{};
    bool spacedLookPending = false;

    // On "ne.settings" only: the log's record of the tunnel's settings. What came since the last line
    // and waits for the interval's end (the latest settings applied, the latest refusal), the
    // addresses the log last gave, and the timer that ends the wait.
    log::BurstSummary settingsLog{kSettingsLogInterval};
    std::shared_ptr<const std::optional<PacketTunnelNetworkSettings>> unloggedSettings;
    std::string unloggedLeftOut;
    std::optional<foundation::Error> unloggedRefusal;
    bool unloggedRefusalLast = false;  // the refusal came after the settings
    std::string loggedAddresses;
    std::shared_ptr<dispatch::Cancelable> settingsLogTimer;
};

// One caller of waitForStartOutcome; whoever settles it first (the outcome or the deadline) calls it.
struct Host::StartWait {
    StartWait(std::function<void(HostStatus)> d, std::optional<std::int64_t> after) : done(std::move(d)), afterEvent(after) {}
    void settle(HostStatus status)
    {
        if (settled.exchange(true))
            return;
        std::shared_ptr<dispatch::Cancelable> t;
        {
            std::lock_guard lock(timerMutex);
            t = std::move(timer);
        }
        if (t)
            t->cancel();
        done(std::move(status));
    }

    const std::function<void(HostStatus)> done;
    // Also answered by a connection event numbered above this.
    const std::optional<std::int64_t> afterEvent;
    std::atomic<bool> settled{false};
    std::mutex timerMutex;
    std::shared_ptr<dispatch::Cancelable> timer;
};

std::string describeEvent(const std::string& name, const std::string& text)
{
    // A text that begins with the event's own name (an OPTIONS event carries its whole "OPTIONS:" log
    // line) says it once.
    std::string_view rest = text;
    if (rest.starts_with(name) && rest.substr(name.size()).starts_with(':')) {
        rest.remove_prefix(name.size() + 1);
        rest.remove_prefix(std::min(rest.find_first_not_of(" \n"), rest.size()));
    }
    return rest.empty() ? name : name + ": " + std::string(rest);
}

const char* phaseName(HostStatus::Phase phase)
{
    switch (phase) {
    case HostStatus::Phase::idle:
        return "idle";
    case HostStatus::Phase::starting:
        return "starting";
    case HostStatus::Phase::started:
        return "started";
    case HostStatus::Phase::failed:
        return "failed";
    case HostStatus::Phase::stopping:
        return "stopping";
    }
    return "idle";
}

const char* stopReasonName(ProviderStopReason reason)
{
    switch (reason) {
    case ProviderStopReason::none:
        return "none";
    case ProviderStopReason::userInitiated:
        return "userInitiated";
    case ProviderStopReason::providerFailed:
        return "providerFailed";
    case ProviderStopReason::noNetworkAvailable:
        return "noNetworkAvailable";
    case ProviderStopReason::unrecoverableNetworkChange:
        return "unrecoverableNetworkChange";
    case ProviderStopReason::providerDisabled:
        return "providerDisabled";
    case ProviderStopReason::authenticationCanceled:
        return "authenticationCanceled";
    case ProviderStopReason::configurationFailed:
        return "configurationFailed";
    case ProviderStopReason::idleTimeout:
        return "idleTimeout";
    case ProviderStopReason::configurationDisabled:
        return "configurationDisabled";
    case ProviderStopReason::configurationRemoved:
        return "configurationRemoved";
    case ProviderStopReason::superseded:
        return "superseded";
    case ProviderStopReason::userLogout:
        return "userLogout";
    case ProviderStopReason::userSwitch:
        return "userSwitch";
    case ProviderStopReason::connectionFailed:
        return "connectionFailed";
    case ProviderStopReason::sleep:
        return "sleep";
    case ProviderStopReason::appUpdate:
        return "appUpdate";
    }
    return "unknown";
}

Host::Host(std::shared_ptr<TunnelFactory> tunnels)
    : tunnels_(std::move(tunnels)),
      hostQueue_(dispatch::Queue::createSerial("ne.host")),
      settingsQueue_(dispatch::Queue::createSerial("ne.settings"))
{
}

Host::~Host() = default;

std::shared_ptr<Host> Host::current()
{
    return installed().get();
}

std::shared_ptr<Host> Host::install(std::shared_ptr<Host> host)
{
    return installed().install(std::move(host));
}

std::optional<std::string> Host::enterSystemExtensionMode(ProviderFactory factory)
{
    setProviderFactory(std::move(factory));
    return std::nullopt;
}

void Host::setProviderFactory(ProviderFactory factory)
{
    std::lock_guard lock(mutex_);
    factory_ = std::move(factory);
}

std::uint64_t Host::startTunnel(TunnelProviderProtocol configuration, std::optional<foundation::Dictionary> options,
                                Created created)
{
    const std::uint64_t number = nextStart_.fetch_add(1);
    hostQueue_->async([self = shared_from_this(), number, configuration = std::move(configuration),
                       options = std::move(options), created = std::move(created),
                       requestedAt = dispatch::clock()->now(), wallRequestedAt = dispatch::clock()->wallNow()]() mutable {
        self->startOnHostQueue(number, configuration, std::move(options), created, requestedAt, wallRequestedAt);
    });
    return number;
}

void Host::startOnHostQueue(std::uint64_t number, const TunnelProviderProtocol& configuration,
                            std::optional<foundation::Dictionary> options, const Created& created,
                            dispatch::Time requestedAt, dispatch::WallTime wallRequestedAt)
{
    auto fail = [&](foundation::Error error) {
        logger().error("cannot start a tunnel: %{public}@", error);
        {
            std::lock_guard lock(mutex_);
            if (!current_) {
                last_.reset();
                unmade_ = error;
                unmadeStart_ = {number, wallRequestedAt};
            }
        }
        if (created)
            created(nullptr, std::move(error));
    };
    ProviderFactory factory;
    bool shuttingDown = false;
    {
        std::lock_guard lock(mutex_);
        factory = factory_;
        shuttingDown = shuttingDown_;
    }
    if (shuttingDown)
        return fail({kHostErrorDomain, kHostErrorShuttingDown, "the tunnel host is shutting down"});
    if (!factory)
        return fail({kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed,
                     "no provider class is declared (startSystemExtensionMode)"});
    foundation::Error error;
    auto tunnel = tunnels_->open(error);
    if (!tunnel)
        return fail(std::move(error));

    auto entry = std::make_shared<Entry>(
        number, std::make_shared<detail::ProviderSession>(weak_from_this(), configuration, tunnel), requestedAt,
        wallRequestedAt);
    tunnel->watch([weak = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry)] {
        const auto self = weak.lock();
        const auto entry = weakEntry.lock();
        if (self && entry && !entry->inspectionQueued.exchange(true))
            self->settingsQueue_->async([self, entry] { self->inspectDevice(entry); });
    });
    std::shared_ptr<PacketTunnelProvider> provider;
    detail::constructingSession() = entry->session;
    try {
        provider = factory();
    } catch (const std::exception& e) {
        error = {kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed,
                 std::string("the provider could not be made: ") + e.what()};
    }
    detail::constructingSession().reset();
    if (!provider) {
        if (error.description.empty())
            error = {kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed, "the provider could not be made"};
        settingsQueue_->async([tunnel] { tunnel->close(); });
        return fail(std::move(error));
    }

    std::vector<std::pair<std::shared_ptr<Entry>, std::shared_ptr<PacketTunnelProvider>>> older;
    {
        std::lock_guard lock(mutex_);
        entry->provider = provider;
        for (const auto& e : entries_)
            if (!e->stopRequested) {
                // A start that made no device yet held nothing to name.
                if (auto name = e->session->tunnel->interfaceName(); !name.empty())
                    entry->replaced.push_back(std::move(name));
                // Going from here on, before anyone hears of the new provider: its first settings close
                // the older tunnels before they apply (applySettings), so that its first look never
                // takes their rules for another program's standing ahead of it.
                older.emplace_back(e, markStoppingLocked(*e, {ProviderStopReason::superseded, std::nullopt,
                                                              tunnel->interfaceName()}));
            }
        entries_.push_back(entry);
        current_ = entry;
        last_.reset();
        unmade_.reset();
    }
    logger().log("provider %p made for start %lu", provider.get(), static_cast<unsigned long>(number));
    provider->init();
    if (created)
        created(provider, std::nullopt);
    for (const auto& [e, stopped] : older) {
        logger().log("start %lu replaced start %lu (on %{public}s)", static_cast<unsigned long>(number),
                     static_cast<unsigned long>(e->number), deviceOf(*e->session->tunnel));
        if (stopped)
            tellStop(e, stopped, ProviderStopReason::superseded);
    }

    // The entry is held weakly: it keeps this completion itself (endStart).
    auto completion = once([weak = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry)](
                               std::optional<foundation::Error> error) {
        auto self = weak.lock();
        auto entry = weakEntry.lock();
        if (!self || !entry)
            return;
        std::shared_ptr<PacketTunnelProvider> provider;
        // A start ended by the user's own stop, or by the user's next start, ended as asked: no failure.
        bool endedAsAsked = false;
        {
            std::lock_guard lock(self->mutex_);
            provider = entry->provider;
            // A provider the host has asked to stop is not started by a late success: its start ends
            // as the stop ends it.
            if (!error && entry->stopRequested)
                error = startEndedByStop(entry->stop.value_or(HostStatus::Stop{}), entry->lastError);
            endedAsAsked = error && error->domain == kHostErrorDomain && entry->stop &&
                           (entry->stop->reason == ProviderStopReason::userInitiated ||
                            entry->stop->reason == ProviderStopReason::superseded);
            if (entry->phase == HostStatus::Phase::starting)
                entry->phase = error ? HostStatus::Phase::failed : HostStatus::Phase::started;
            entry->startError = error;
            // The host's own end of a start says only how it was stopped; the provider's says why, where
            // it said nothing more telling before.
            if (error && error->domain != kHostErrorDomain && !entry->lastError)
                entry->lastError = error->description;
            entry->startCompletedAt = dispatch::clock()->now();
        }
        if (error && endedAsAsked)
            logger().log("tunnel start ended: %{public}@", *error);
        else if (error)
            logger().error("tunnel start failed: %{public}@", *error);
        else
            logger().log("tunnel started");
        self->settleStartWaits(entry);
        if (provider)
            self->didCompleteStart(*provider, error);
    });
    {
        std::lock_guard lock(mutex_);
        entry->endStart = completion;
    }
    provider->startTunnelWithOptions(std::move(options), std::move(completion));
}

void Host::stopTunnel(ProviderStopReason reason, std::function<void()> done)
{
    hostQueue_->async([self = shared_from_this(), reason, done = std::move(done)]() mutable {
        // The entry is looked up and the waiter added in one step: a stop completing in between would
        // otherwise hand out its waiters before this one joined them.
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(self->mutex_);
            entry = self->current_;
            if (entry && done)
                entry->stopWaiters.push_back(std::move(done));
        }
        if (!entry) {
            if (done)
                done();
            return;
        }
        self->stopOnHostQueue(entry, {reason, std::nullopt, {}});
    });
}

void Host::stopOnHostQueue(const std::shared_ptr<Entry>& entry, HostStatus::Stop stop)
{
    std::shared_ptr<PacketTunnelProvider> provider;
    const ProviderStopReason reason = stop.reason;
    {
        std::lock_guard lock(mutex_);
        provider = markStoppingLocked(*entry, std::move(stop));
    }
    if (provider)
        tellStop(entry, provider, reason);
}

std::shared_ptr<PacketTunnelProvider> Host::markStoppingLocked(Entry& entry, HostStatus::Stop stop)
{
    if (entry.stopRequested || !entry.provider)
        return nullptr;
    entry.stopRequested = true;
    entry.phase = HostStatus::Phase::stopping;
    entry.stop = std::move(stop);
    return entry.provider;
}

void Host::tellStop(const std::shared_ptr<Entry>& entry, const std::shared_ptr<PacketTunnelProvider>& provider,
                    ProviderStopReason reason)
{
    logger().log("stopping provider %p (reason %ld, %{public}s)", provider.get(), static_cast<long>(reason),
                 stopReasonName(reason));
    didStop(*provider, reason);
    provider->stopTunnelWithReason(reason, once([weak = weak_from_this(), entry] {
                                       if (auto self = weak.lock())
                                           self->stopCompleted(entry);
                                   }));
}

void Host::stopCompleted(const std::shared_ptr<Entry>& entry)
{
    // The tunnel closes behind any settings still being applied.
    settingsQueue_->async([self = shared_from_this(), entry] {
        self->closeTunnel(*entry);
        std::shared_ptr<PacketTunnelProvider> provider;
        std::vector<std::function<void()>> waiters;
        PacketTunnelProvider::Completion endStart;
        foundation::Error endedByStop;
        {
            std::lock_guard lock(self->mutex_);
            endStart = std::move(entry->endStart);
            waiters.swap(entry->stopWaiters);
            endedByStop = startEndedByStop(entry->stop.value_or(HostStatus::Stop{}), entry->lastError);
            // Whoever sees that the session ended sees how its start ended in the same look: a start
            // still pending ends here, before the completion below says so to the waits.
            if (endStart && !entry->startCompletedAt) {
                entry->startError = endedByStop;
                entry->startCompletedAt = dispatch::clock()->now();
            }
            entry->stopped = true;
            std::erase(self->entries_, entry);
            if (self->current_ == entry) {
                self->current_.reset();
                self->last_ = entry;
            }
            self->ended_.push_back(entry);
            if (self->ended_.size() > kEndedSessionsKept)
                self->ended_.erase(self->ended_.begin());
        }
        // A start the provider left pending ends with the session; a completion the provider calls
        // later finds it ended and is dropped.
        if (endStart)
            endStart(std::move(endedByStop));
        {
            std::lock_guard lock(self->mutex_);
            provider = std::move(entry->provider);
        }
        logger().log("provider %p stopped; %{public}s closed", provider.get(), deviceOf(*entry->session->tunnel));
        // The provider may go with this reference: let it go before anyone hears of the stop.
        provider.reset();
        for (auto& w : waiters)
            w();
        self->finishShutDownIfDone();
    });
}

void Host::closeTunnel(Entry& entry)
{
    {
        std::lock_guard lock(mutex_);
        if (entry.closed)
            return;
        entry.closed = true;
        entry.settings.reset();
        entry.ipv6LeftOut.clear();
    }
    if (const auto timer = std::move(entry.settingsLogTimer))
        timer->cancel();
    if (const auto timer = std::move(entry.sayingsTimer))
        timer->cancel();
    entry.session->tunnel->close();
    // A tunnel that never made its device held no address.
    if (const auto name = entry.session->tunnel->interfaceName(); !name.empty())
        logger().log("addresses on %{public}s: none", name);
}

void Host::inspectDevice(const std::shared_ptr<Entry>& entry, bool atOnce)
{
    // A look that waits its turn sees what came meanwhile: nothing more is queued until it runs.
    if (entry->spacedLookPending && !atOnce)
        return;
    // Cleared first: what happens to the device during the look queues another.
    entry->inspectionQueued = false;
    if (entry->lookAgainPending && !atOnce)
        return;
    {
        std::lock_guard lock(mutex_);
        if (entry->closed || entry->stopRequested || entry->endedForDevice)
            return;
    }
    auto& tunnel = *entry->session->tunnel;
    if (const auto next = entry->lookEnded + entry->lookSpacing; !atOnce && dispatch::clock()->now() < next) {
        // This one waits its turn after the last, and what comes meanwhile is looked at with it.
        entry->spacedLookPending = true;
        entry->inspectionQueued = true;
        dispatch::after(next, settingsQueue_, [weak = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry)] {
            const auto self = weak.lock();
            const auto entry = weakEntry.lock();
            if (!self || !entry)
                return;
            entry->spacedLookPending = false;
            self->inspectDevice(entry);
        });
        return;
    }
    entry->lookBegan = dispatch::clock()->now();
    const auto found = tunnel.inspect();
    entry->lookEnded = dispatch::clock()->now();
    const auto took = entry->lookEnded - entry->lookBegan;
    entry->lookSpacing = kLookSpacing * took;
    if (found.outcome == DeviceInspection::Outcome::unreadable)
        return lookAgainAtUnreadDevice(entry, found.what);
    entry->unreadLooks = 0;
    const std::string name = tunnel.interfaceName();
    if (found.outcome != DeviceInspection::Outcome::gone)
        followStanding(entry, found.standing, found.kernelAsked, found.claim);
    if (found.outcome == DeviceInspection::Outcome::intact)
        return;
    if (found.outcome == DeviceInspection::Outcome::gone)
        return endSessionForDevice(entry, "DEVICE_LOST", kHostErrorDeviceLost,
                                   found.what + ": the tunnel cannot go on without it");
    const auto now = dispatch::clock()->now();
    while (!entry->mends.empty() && now - entry->mends.front() >= std::rbegin(kMendLimits)->window)
        entry->mends.pop_front();
    const std::string changed = name + " was changed behind the tunnel's back (" + found.what + ")";
    for (const auto& limit : kMendLimits) {
        const auto within = std::count_if(entry->mends.begin(), entry->mends.end(),
                                          [&](dispatch::Time t) { return now - t < limit.window; });
        if (static_cast<std::size_t>(within) >= limit.mends)
            return endSessionForDevice(entry, "DEVICE_LOST", kHostErrorDeviceLost,
                                       changed + ", the " + ordinal(limit.mends + 1) + " time within " + limit.within +
                                           ": the tunnel ends rather than fight over it");
    }
    entry->mends.push_back(now);
    // Meanwhile the guard refuses what the tunnel's table lost, unless something takes it first: said
    // as the kernel's lookup found it.
    logger().error("%{public}s: putting its settings back%{public}s", changed, found.meanwhile);
    {
        std::lock_guard lock(mutex_);
        entry->mending = true;
    }
    const auto mended = tunnel.mend();
    switch (mended.outcome) {
    case MendOutcome::Outcome::mended:
    case MendOutcome::Outcome::aroundIt:
        break;
    case MendOutcome::Outcome::unreadable: {
        // The host's own read failed: no loss, and nothing said mended. It looks again.
        {
            std::lock_guard lock(mutex_);
            entry->mending = false;
        }
        return lookAgainAtUnreadDevice(entry, mended.what);
    }
    case MendOutcome::Outcome::lost: {
        // The device may have gone meanwhile: that is the reason then.
        const auto after = tunnel.inspect();
        return endSessionForDevice(entry, "DEVICE_LOST", kHostErrorDeviceLost,
                                   after.outcome == DeviceInspection::Outcome::gone
                                       ? after.what + ": the tunnel cannot go on without it"
                                       : changed + ", and its settings could not be put back");
    }
    }
    // A device that can no longer take IPv6 carries IPv4 alone from now on.
    const std::string leftOut = tunnel.ipv6LeftOut();
    std::string wasLeftOut;
    {
        std::lock_guard lock(mutex_);
        entry->mending = false;
        wasLeftOut = std::exchange(entry->ipv6LeftOut, leftOut);
    }
    const std::string ipv6 = leftOut.empty() || leftOut == wasLeftOut ? std::string() : ", but for IPv6 (" + leftOut + ")";
    // What stands as the mend left it: shown in status, and said where it is new.
    followStanding(entry, mended.standing, mended.kernelAsked, mended.outcome == MendOutcome::Outcome::aroundIt ? mended.what : "");
    if (mended.outcome == MendOutcome::Outcome::aroundIt) {
        // Put back, but something still stands ahead of some of what the tunnel carries: never said
        // mended, and the same line says what takes what.
        const std::string text = changed + ": its settings are back" + ipv6 + mended.what;
        logger().error("%{public}s", text);
        reportHostEvent(entry, "WARN", text, false);
        return;
    }
    logger().log("%{public}s: its settings are back", name);
    reportHostEvent(entry, "DEVICE_MENDED", changed + ": its settings are back" + ipv6, false);
}

void Host::followStanding(const std::shared_ptr<Entry>& entry, std::vector<StandingItem> standing, bool kernelAsked,
                          std::string claim)
{
    const auto sayings = entry->sayings.found(std::move(standing), kernelAsked, dispatch::clock()->now());
    {
        std::lock_guard lock(mutex_);
        entry->standing = entry->sayings.standing();
        entry->claim = std::move(claim);
    }
    saySayings(entry, sayings);
}

void Host::saySayings(const std::shared_ptr<Entry>& entry, const std::vector<StandingSayings::Saying>& sayings)
{
    // Another program's rules: not the host's to remove, but said as they come, shown while they stay,
    // and said again as they go.
    const std::string name = entry->session->tunnel->interfaceName();
    for (const auto& saying : sayings) {
        const std::string text = name + ": " + saying.text;
        if (saying.comes)
            logger().error("%{public}s", text);
        else
            logger().log("%{public}s", text);
        reportHostEvent(entry, saying.comes ? "WARN" : "INFO", text, false);
    }
    const auto due = entry->sayings.nextDue();
    if (!due || (entry->sayingsDueAt && *entry->sayingsDueAt <= *due))
        return;
    if (entry->sayingsTimer)
        entry->sayingsTimer->cancel();
    entry->sayingsDueAt = due;
    entry->sayingsTimer = dispatch::after(*due, settingsQueue_, [weak = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry)] {
        const auto self = weak.lock();
        const auto entry = weakEntry.lock();
        if (!self || !entry)
            return;
        entry->sayingsTimer.reset();
        entry->sayingsDueAt.reset();
        {
            std::lock_guard lock(self->mutex_);
            if (entry->closed)
                return;
        }
        self->saySayings(entry, entry->sayings.due(dispatch::clock()->now()));
    });
}

void Host::lookAgainAtUnreadDevice(const std::shared_ptr<Entry>& entry, const std::string& what)
{
    const std::string name = entry->session->tunnel->interfaceName();
    const std::size_t look = entry->unreadLooks++;
    const auto now = dispatch::clock()->now();
    if (look == 0)
        entry->firstUnreadAt = entry->lookBegan;
    if (look == std::size(kReadBackRetries)) {
        // The time that really passed since the first look that could not read it: the looks wait for
        // the queue they run on too.
        const double seconds = std::chrono::duration<double>(now - entry->firstUnreadAt).count();
        char passed[32];
        std::snprintf(passed, sizeof passed, "%.1f", seconds);
        return endSessionForDevice(entry, "ROUTING_UNREADABLE", kHostErrorRoutingUnreadable,
                                   "the host could not read the routing of " + name + " (" + what + "), " +
                                       std::to_string(look + 1) + " times over " + passed +
                                       " s: the tunnel ends, as the host cannot tell where its traffic goes");
    }
    const auto wait = kReadBackRetries[look];
    logger().error("the host could not read the routing of %{public}s (%{public}s): looking again in %ld s", name, what,
                   static_cast<long>(wait.count()));
    entry->lookAgainPending = true;
    dispatch::after(std::chrono::duration_cast<dispatch::Duration>(wait), settingsQueue_,
                    [weak = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry)] {
                        const auto self = weak.lock();
                        const auto entry = weakEntry.lock();
                        if (!self || !entry)
                            return;
                        entry->lookAgainPending = false;
                        self->inspectDevice(entry);
                    });
}

void Host::endSessionForDevice(const std::shared_ptr<Entry>& entry, const char* event, std::int64_t code,
                               const std::string& reason)
{
    // The session's end removes the tunnel's routing, its guard's too: unlike a killed tunnelext, whose
    // routing stays and refuses, an ended session lets what it carried leave as the host routes it.
    const std::string why =
        reason + "; the host's routing is given back: what the tunnel carried then goes as the host routes it, outside the tunnel";
    logger().error("%{public}s", why);
    {
        std::lock_guard lock(mutex_);
        entry->endedForDevice = true;
        entry->mending = false;
        entry->settings.reset();
        entry->ipv6LeftOut.clear();
    }
    reportHostEvent(entry, event, why, true);
    hostQueue_->async([self = shared_from_this(), entry, code, why] {
        self->stopOnHostQueue(entry, {ProviderStopReason::unrecoverableNetworkChange,
                                      foundation::Error{kHostErrorDomain, code, why},
                                      {}});
    });
}

void Host::reportHostEvent(const std::shared_ptr<Entry>& entry, std::string name, std::string text, bool isError)
{
    {
        std::lock_guard lock(mutex_);
        if (isError)
            entry->lastError = describeEvent(name, text);
        if (entry->events.size() == kHostEventsKept)
            entry->events.erase(entry->events.begin());
        entry->events.push_back({++entry->eventCount, std::move(name), std::move(text), isError});
    }
    settleStartWaits(entry);
}

void Host::logSettingsOutcome(Entry& entry, const std::shared_ptr<const std::optional<PacketTunnelNetworkSettings>>& settings,
                              const std::string& leftOut, const std::optional<foundation::Error>& refusal)
{
    const auto logged = entry.settingsLog.count();
    if (!logged.write) {
        if (refusal)
            entry.unloggedRefusal = refusal;
        else {
            entry.unloggedSettings = settings;
            entry.unloggedLeftOut = leftOut;
        }
        entry.unloggedRefusalLast = refusal.has_value();
        if (!entry.settingsLogTimer)
            entry.settingsLogTimer = dispatch::after(
                entry.settingsLog.intervalEnd(), settingsQueue_,
                [weak = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry.shared_from_this())] {
                    const auto self = weak.lock();
                    const auto entry = weakEntry.lock();
                    if (self && entry)
                        self->logHeldSettings(*entry);
                });
        return;
    }
    const std::string tally =
        logged.held == 0 ? std::string() : " (" + std::to_string(logged.held) + " more since the last such line were not logged)";
    entry.unloggedSettings.reset();
    entry.unloggedRefusal.reset();
    writeSettingsLines(entry, settings, leftOut, refusal, tally);
}

void Host::logHeldSettings(Entry& entry)
{
    entry.settingsLogTimer.reset();
    if (entry.closed)
        return;
    const auto held = entry.settingsLog.takeDue();
    if (held == 0)
        return;
    const std::string within = " within " + std::to_string(kSettingsLogInterval.count()) + " s of the last such line)";
    const std::string tally = held == 1 ? " (it came" + within : " (the latest of " + std::to_string(held) + " that came" + within;
    // In the order they came: the last line says what the last outcome was.
    const auto settings = std::exchange(entry.unloggedSettings, nullptr);
    const auto refusal = std::exchange(entry.unloggedRefusal, std::nullopt);
    const auto writeSettings = [&] {
        if (settings)
            writeSettingsLines(entry, settings, entry.unloggedLeftOut, std::nullopt, tally);
    };
    if (entry.unloggedRefusalLast)
        writeSettings();
    if (refusal)
        writeSettingsLines(entry, nullptr, {}, refusal, tally);
    if (!entry.unloggedRefusalLast)
        writeSettings();
}

void Host::writeSettingsLines(Entry& entry, const std::shared_ptr<const std::optional<PacketTunnelNetworkSettings>>& settings,
                              const std::string& leftOut, const std::optional<foundation::Error>& refusal,
                              const std::string& tally)
{
    const auto name = entry.session->tunnel->interfaceName();
    if (refusal) {
        logger().error("settings refused on %{public}s: %{public}@%{public}s", name, *refusal, tally);
        return;
    }
    logger().log("settings on %{public}s: %{public}s%{public}s", name, *settings ? describe(**settings, leftOut) : std::string("none"),
                 tally);
    // What the tunnel holds is said again only where it changed.
    const auto addresses = addressesText(*settings, !leftOut.empty());
    if (addresses != entry.loggedAddresses)
        logger().log("addresses on %{public}s: %{public}s", name, addresses);
    entry.loggedAddresses = addresses;
}

void Host::closeTunnels(std::function<void()> done)
{
    settingsQueue_->async([self = shared_from_this(), done = std::move(done)] {
        std::vector<std::shared_ptr<Entry>> open;
        {
            std::lock_guard lock(self->mutex_);
            open = self->entries_;
        }
        for (const auto& e : open)
            self->closeTunnel(*e);
        if (done)
            done();
    });
}

void Host::shutDown(ProviderStopReason reason, dispatch::Time deadline, std::function<void()> done)
{
    auto finish = once([done = std::move(done)] {
        if (done)
            done();
    });
    // On "ne.settings", not "ne.host": a provider that holds the host's queue must not hold this too.
    auto timer = dispatch::after(deadline, settingsQueue_, [weak = weak_from_this(), finish] {
        const auto self = weak.lock();
        if (!self)
            return finish();
        logger().error("providers still stopping at the shutdown's deadline: closing their tunnels");
        self->closeTunnels(finish);
    });
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        shutDownDone_ = finish;
        shutDownTimer_ = std::move(timer);
    }
    logger().log("shutting down: stopping every provider (reason %ld, %{public}s)", static_cast<long>(reason),
                 stopReasonName(reason));
    hostQueue_->async([self = shared_from_this(), reason] {
        std::vector<std::shared_ptr<Entry>> all;
        {
            std::lock_guard lock(self->mutex_);
            all = self->entries_;
        }
        for (const auto& e : all)
            self->stopOnHostQueue(e, {reason, std::nullopt, {}});
        self->finishShutDownIfDone();
    });
}

void Host::finishShutDownIfDone()
{
    std::function<void()> done;
    std::shared_ptr<dispatch::Cancelable> timer;
    {
        std::lock_guard lock(mutex_);
        if (!shuttingDown_ || !entries_.empty() || !shutDownDone_)
            return;
        done = std::move(shutDownDone_);
        shutDownDone_ = nullptr;
        timer = std::move(shutDownTimer_);
    }
    if (timer)
        timer->cancel();
    logger().log("shut down: every provider has stopped");
    done();
}

void Host::sleep(std::function<void()> done)
{
    hostQueue_->async([self = shared_from_this(), done = std::move(done)]() mutable {
        auto provider = self->runningProvider();
        const auto entry = provider ? self->entryOf(provider->session_.get()) : nullptr;
        std::uint64_t wakes = 0;
        if (entry) {
            std::lock_guard lock(self->mutex_);
            wakes = entry->wakes;
        }
        auto finish = once([self, entry, wakes, done = std::move(done)] {
            if (entry) {
                std::lock_guard lock(self->mutex_);
                entry->asleep = entry->wakes == wakes;
            }
            if (done)
                done();
        });
        if (provider)
            provider->sleepWithCompletionHandler(std::move(finish));
        else
            finish();
    });
}

void Host::wake()
{
    hostQueue_->async([self = shared_from_this()] {
        if (auto provider = self->runningProvider()) {
            if (const auto entry = self->entryOf(provider->session_.get())) {
                std::lock_guard lock(self->mutex_);
                entry->asleep = false;
                ++entry->wakes;
            }
            provider->wake();
        }
    });
}

HostStatus Host::status() const
{
    std::lock_guard lock(mutex_);
    return statusLocked();
}

HostStatus Host::statusLocked() const
{
    if (const auto& entry = current_ ? current_ : last_)
        return statusOf(*entry);
    HostStatus status;
    status.startError = unmade_;
    if (unmade_) {
        status.lastError = unmade_->description;
        status.start = unmadeStart_;
    }
    return status;
}

HostStatus Host::statusOf(const Entry& entry) const
{
    HostStatus status;
    status.start = HostStatus::Start{entry.number, entry.wallRequestedAt};
    status.startError = entry.startError;
    if (entry.startCompletedAt)
        status.startDuration = *entry.startCompletedAt - entry.requestedAt;
    status.stop = entry.stop;
    status.replaced = entry.replaced;
    status.lastError = entry.lastError;
    status.events = entry.events;
    status.providerConfiguration = entry.session->configuration.providerConfiguration;
    // A session that has ended has no tunnel left to show.
    if (entry.stopped)
        return status;
    status.phase = entry.phase;
    status.reasserting = entry.session->reasserting.load();
    status.asleep = entry.asleep;
    status.parked = isParked(entry);
    if (isWaiting(entry))
        status.waitingFor = entry.waitingFor;
    status.interfaceName = entry.session->tunnel->interfaceName();
    // What the kernel no longer holds is not shown as applied, also while the host puts it back.
    if (!entry.mending) {
        status.settings = entry.settings;
        status.ipv6LeftOut = entry.ipv6LeftOut;
    }
    for (const auto& item : entry.standing)
        (item.kind == StandingItem::Kind::ruleAhead          ? status.rulesAhead
         : item.kind == StandingItem::Kind::ruleBeforeGuard ? status.rulesBeforeGuard
                                                            : status.packetsElsewhere)
            .push_back(item.text);
    status.claim = entry.claim;
    return status;
}

bool Host::isWaiting(const Entry& entry)
{
    return !entry.startCompletedAt && !entry.stopRequested && !entry.waitingFor.empty() &&
           entry.session->reasserting.load();
}

bool Host::isParked(const Entry& entry)
{
    return isWaiting(entry) && entry.waitHeldForUser;
}

bool Host::startOutcomeKnown(const Entry& entry)
{
    return entry.startCompletedAt || entry.stopped || isParked(entry);
}

bool Host::waitAnswered(const Entry& entry, const StartWait& wait)
{
    return startOutcomeKnown(entry) || (wait.afterEvent && entry.eventCount > *wait.afterEvent);
}

void Host::waitForStartOutcome(dispatch::Time deadline, std::function<void(HostStatus)> done)
{
    waitForStartOutcome(0, deadline, std::move(done));
}

void Host::waitForStartOutcome(std::uint64_t start, dispatch::Time deadline, std::function<void(HostStatus)> done,
                               std::optional<std::int64_t> afterEvent)
{
    auto wait = std::make_shared<StartWait>(std::move(done), afterEvent);
    std::shared_ptr<Entry> entry;
    std::optional<HostStatus> known;
    {
        std::lock_guard lock(mutex_);
        // 0: the current start.
        entry = start ? startLocked(start) : current_;
        if (entry && !waitAnswered(*entry, *wait))
            entry->startWaits.push_back(wait);
        else if (entry && start)
            known = statusOf(*entry);
        else
            known = start ? HostStatus{} : statusLocked();
    }
    if (known)
        return wait->settle(std::move(*known));
    auto timer = dispatch::after(deadline, hostQueue_, [weak = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry), wait] {
        const auto self = weak.lock();
        const auto entry = weakEntry.lock();
        // An entry goes only after its stop, which settled its waits.
        if (!self || !entry)
            return;
        HostStatus status;
        {
            std::lock_guard lock(self->mutex_);
            std::erase(entry->startWaits, wait);
            status = self->statusOf(*entry);
        }
        wait->settle(std::move(status));
    });
    {
        std::lock_guard lock(wait->timerMutex);
        if (!wait->settled.load()) {
            wait->timer = std::move(timer);
            return;
        }
    }
    timer->cancel();
}

void Host::settleStartWaits(const std::shared_ptr<Entry>& entry)
{
    std::vector<std::shared_ptr<StartWait>> waits;
    HostStatus status;
    {
        std::lock_guard lock(mutex_);
        auto answered = std::stable_partition(entry->startWaits.begin(), entry->startWaits.end(),
                                              [&](const auto& wait) { return !waitAnswered(*entry, *wait); });
        if (answered == entry->startWaits.end())
            return;
        waits.assign(answered, entry->startWaits.end());
        entry->startWaits.erase(answered, entry->startWaits.end());
        status = statusOf(*entry);
    }
    for (const auto& wait : waits)
        wait->settle(status);
}

std::shared_ptr<Host::Entry> Host::currentEntry() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<PacketTunnelProvider> Host::runningProvider() const
{
    std::lock_guard lock(mutex_);
    return current_ && !current_->stopRequested ? current_->provider : nullptr;
}

std::shared_ptr<Host::Entry> Host::startLocked(std::uint64_t start) const
{
    const auto numbered = [start](const std::shared_ptr<Entry>& e) { return e && e->number == start; };
    for (const auto* list : {&entries_, &ended_})
        if (auto it = std::find_if(list->begin(), list->end(), numbered); it != list->end())
            return *it;
    return numbered(last_) ? last_ : nullptr;
}

std::shared_ptr<Host::Entry> Host::entryOf(const detail::ProviderSession* session) const
{
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->session.get() == session; });
    return it == entries_.end() ? nullptr : *it;
}

void Host::cancel(PacketTunnelProvider& provider, std::optional<foundation::Error> error)
{
    if (error)
        logger().log("provider %p cancelled the tunnel: %{public}@", &provider, *error);
    else
        logger().log("provider %p cancelled the tunnel", &provider);
    if (const auto entry = error ? entryOf(provider.session_.get()) : nullptr) {
        std::lock_guard lock(mutex_);
        if (!entry->lastError)
            entry->lastError = error->description;
    }
    didCancel(provider, error);
    const auto reason = error ? ProviderStopReason::providerFailed : ProviderStopReason::none;
    hostQueue_->async([self = shared_from_this(), session = provider.session_.get(), reason, error = std::move(error)] {
        if (auto entry = self->entryOf(session))
            self->stopOnHostQueue(entry, {reason, error, {}});
    });
}

void Host::applySettings(PacketTunnelProvider& provider, std::optional<PacketTunnelNetworkSettings> settings,
                         PacketTunnelProvider::Completion completion)
{
    settingsQueue_->async([self = shared_from_this(), session = provider.session_, settings = std::move(settings),
                           completion = std::move(completion)]() mutable {
        auto entry = self->entryOf(session.get());
        std::shared_ptr<PacketTunnelProvider> provider;
        bool stopping = false;
        bool closed = false;
        std::vector<std::shared_ptr<Entry>> stoppingOthers;
        if (entry) {
            std::lock_guard lock(self->mutex_);
            provider = entry->provider;
            // A session the host is ending for its device is as good as stopped.
            stopping = entry->stopRequested || entry->endedForDevice;
            closed = entry->closed;
            for (const auto& e : self->entries_)
                if (e != entry && e->stopRequested && !e->closed)
                    stoppingOthers.push_back(e);
        }
        const auto answer = [&](std::optional<foundation::Error> error) {
            if (completion)
                completion(std::move(error));
        };
        if (!provider)
            return answer(foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsCanceled,
                                            "the tunnel has stopped"});
        if (settings && stopping) {
            logger().error("settings of provider %p refused: the host has asked it to stop", provider.get());
            return answer(foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsCanceled,
                                            "the tunnel is being stopped"});
        }
        // A tunnel the host closed early holds nothing left to remove.
        if (!settings && closed)
            return answer(std::nullopt);
        // What a provider that is being stopped still holds goes before another's settings come.
        if (settings)
            for (const auto& e : stoppingOthers) {
                logger().log("closing %{public}s, whose provider is being stopped, before %{public}s takes settings",
                             deviceOf(*e->session->tunnel), deviceOf(*session->tunnel));
                self->closeTunnel(*e);
            }
        auto shared = std::make_shared<const std::optional<PacketTunnelNetworkSettings>>(std::move(settings));
        session->tunnel->apply(*shared, [self, entry, provider, shared, completion = std::move(completion)](
                                            std::optional<foundation::Error> error) {
            const auto& tunnel = *entry->session->tunnel;
            if (error && error->domain == kHostErrorDomain && error->code == kHostErrorSettingsLost) {
                // A change that could not be undone leaves the tunnel holding no settings.
                logger().error("settings lost on %{public}s: %{public}@", tunnel.interfaceName(), *error);
                std::lock_guard lock(self->mutex_);
                entry->settings.reset();
                entry->ipv6LeftOut.clear();
            } else if (error) {
                self->logSettingsOutcome(*entry, shared, {}, error);
            } else {
                const std::string leftOut = tunnel.ipv6LeftOut();
                {
                    std::lock_guard lock(self->mutex_);
                    entry->settings = *shared;
                    entry->ipv6LeftOut = leftOut;
                }
                self->logSettingsOutcome(*entry, shared, leftOut, std::nullopt);
                // What stood ahead of the tunnel before it carried anything is looked for before the
                // provider hears that its settings are in force: its start, which follows, is said
                // with it. What comes later comes with an event of the device's watch.
                if (*shared && !entry->firstSettingsLooked) {
                    entry->firstSettingsLooked = true;
                    self->inspectDevice(entry, true);
                }
            }
            self->didApplySettings(*provider, *shared, error);
            if (completion)
                completion(std::move(error));
        });
    });
}

void Host::reassertingChanged(PacketTunnelProvider& provider, bool reasserting)
{
    logger().log("provider %p reasserting=%d", &provider, reasserting ? 1 : 0);
    if (const auto entry = entryOf(provider.session_.get())) {
        if (!reasserting) {
            std::lock_guard lock(mutex_);
            entry->waitingFor.clear();
        }
        settleStartWaits(entry);
    }
    didChangeReasserting(provider, reasserting);
}

void Host::waitingFor(PacketTunnelProvider& provider, std::string what, bool heldForUser)
{
    if (heldForUser)
        logger().log("provider %p holds its start for %{public}s", &provider, what);
    else
        logger().log("the start of provider %p waits for %{public}s", &provider, what);
    if (const auto entry = entryOf(provider.session_.get())) {
        {
            std::lock_guard lock(mutex_);
            entry->waitingFor = std::move(what);
            entry->waitHeldForUser = heldForUser;
        }
        settleStartWaits(entry);
    }
}

void Host::connectionEvent(PacketTunnelProvider& provider, std::string name, std::string text, bool isError)
{
    didReportConnectionEvent(provider, name, text, isError);
    const auto entry = entryOf(provider.session_.get());
    if (!entry)
        return;
    if (name == "CONNECTED") {
        // Connected says the tunnel carries its destinations: never unqualified while something stands
        // ahead of its rule.
        std::lock_guard lock(mutex_);
        text += entry->claim;
    }
    reportHostEvent(entry, std::move(name), std::move(text), isError);
}

std::string Host::ipv6LeftOut(const PacketTunnelProvider& provider) const
{
    const auto entry = entryOf(provider.session_.get());
    std::lock_guard lock(mutex_);
    return entry ? entry->ipv6LeftOut : std::string();
}

}  // namespace platform::ne
