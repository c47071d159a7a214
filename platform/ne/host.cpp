#include "platform/ne/host.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "platform/dispatch/replaceable.hpp"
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

}  // namespace

struct Host::Entry {
    explicit Entry(std::shared_ptr<detail::ProviderSession> s) : session(std::move(s)) {}

    const std::shared_ptr<detail::ProviderSession> session;
    // Guarded by the host's mutex from here on.
    std::shared_ptr<PacketTunnelProvider> provider;  // held until its stop has completed
    HostStatus::Phase phase = HostStatus::Phase::starting;
    std::optional<foundation::Error> startError;
    std::optional<PacketTunnelNetworkSettings> settings;
    bool stopRequested = false;
    std::vector<std::function<void()>> stopWaiters;
    // The start's once-only completion, until the stop has completed: a provider may drop its held
    // start completion when it is stopped, and the start must still end.
    PacketTunnelProvider::Completion endStart;
};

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

void Host::enterSystemExtensionMode(ProviderFactory factory)
{
    setProviderFactory(std::move(factory));
}

void Host::setProviderFactory(ProviderFactory factory)
{
    std::lock_guard lock(mutex_);
    factory_ = std::move(factory);
}

void Host::startTunnel(TunnelProviderProtocol configuration, std::optional<foundation::Dictionary> options,
                       Created created)
{
    hostQueue_->async([self = shared_from_this(), configuration = std::move(configuration),
                       options = std::move(options), created = std::move(created)]() mutable {
        self->startOnHostQueue(configuration, std::move(options), created);
    });
}

void Host::startOnHostQueue(const TunnelProviderProtocol& configuration, std::optional<foundation::Dictionary> options,
                            const Created& created)
{
    auto fail = [&](foundation::Error error) {
        logger().error("cannot start a tunnel: %{public}@", error);
        if (created)
            created(nullptr, std::move(error));
    };
    ProviderFactory factory;
    {
        std::lock_guard lock(mutex_);
        factory = factory_;
    }
    if (!factory)
        return fail({kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed,
                     "no provider class is declared (startSystemExtensionMode)"});
    foundation::Error error;
    auto tunnel = tunnels_->open(error);
    if (!tunnel)
        return fail(std::move(error));

    auto entry = std::make_shared<Entry>(std::make_shared<detail::ProviderSession>(weak_from_this(), configuration, tunnel));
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

    std::vector<std::shared_ptr<Entry>> older;
    {
        std::lock_guard lock(mutex_);
        entry->provider = provider;
        for (const auto& e : entries_)
            if (!e->stopRequested)
                older.push_back(e);
        entries_.push_back(entry);
        current_ = entry;
    }
    logger().log("provider %p made on %{public}s", provider.get(), tunnel->interfaceName());
    provider->init();
    if (created)
        created(provider, std::nullopt);
    for (const auto& e : older)
        stopOnHostQueue(e, ProviderStopReason::superseded);

    // The entry is held weakly: it keeps this completion itself (endStart).
    auto completion = once([weak = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry)](
                               std::optional<foundation::Error> error) {
        auto self = weak.lock();
        auto entry = weakEntry.lock();
        if (!self || !entry)
            return;
        std::shared_ptr<PacketTunnelProvider> provider;
        {
            std::lock_guard lock(self->mutex_);
            provider = entry->provider;
            if (entry->phase == HostStatus::Phase::starting)
                entry->phase = error ? HostStatus::Phase::failed : HostStatus::Phase::started;
            entry->startError = error;
        }
        if (error)
            logger().error("tunnel start failed: %{public}@", *error);
        else
            logger().log("tunnel started");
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
        self->stopOnHostQueue(entry, reason);
    });
}

void Host::stopOnHostQueue(const std::shared_ptr<Entry>& entry, ProviderStopReason reason)
{
    std::shared_ptr<PacketTunnelProvider> provider;
    {
        std::lock_guard lock(mutex_);
        if (entry->stopRequested || !entry->provider)
            return;
        entry->stopRequested = true;
        entry->phase = HostStatus::Phase::stopping;
        provider = entry->provider;
    }
    logger().log("stopping provider %p (reason %ld)", provider.get(), static_cast<long>(reason));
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
        entry->session->tunnel->close();
        std::shared_ptr<PacketTunnelProvider> provider;
        std::vector<std::function<void()>> waiters;
        PacketTunnelProvider::Completion endStart;
        {
            std::lock_guard lock(self->mutex_);
            endStart = std::move(entry->endStart);
            waiters.swap(entry->stopWaiters);
            std::erase(self->entries_, entry);
            if (self->current_ == entry)
                self->current_.reset();
        }
        // A start the provider left pending ends with the session; a completion the provider calls
        // later finds it ended and is dropped.
        if (endStart)
            endStart(foundation::Error{kHostErrorDomain, kHostErrorStartEndedByStop,
                                       "the tunnel was stopped before its start completed"});
        {
            std::lock_guard lock(self->mutex_);
            provider = std::move(entry->provider);
        }
        logger().log("provider %p stopped; %{public}s closed", provider.get(), entry->session->tunnel->interfaceName());
        // The provider may go with this reference: let it go before anyone hears of the stop.
        provider.reset();
        for (auto& w : waiters)
            w();
    });
}

void Host::sleep(std::function<void()> done)
{
    hostQueue_->async([self = shared_from_this(), done = std::move(done)]() mutable {
        auto provider = self->runningProvider();
        auto finish = once([done = std::move(done)] {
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
        if (auto provider = self->runningProvider())
            provider->wake();
    });
}

HostStatus Host::status() const
{
    std::lock_guard lock(mutex_);
    HostStatus status;
    if (!current_)
        return status;
    status.phase = current_->phase;
    status.startError = current_->startError;
    status.reasserting = current_->session->reasserting.load();
    status.interfaceName = current_->session->tunnel->interfaceName();
    status.settings = current_->settings;
    status.providerConfiguration = current_->session->configuration.providerConfiguration;
    return status;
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
    didCancel(provider, error);
    const auto reason = error ? ProviderStopReason::providerFailed : ProviderStopReason::none;
    hostQueue_->async([self = shared_from_this(), session = provider.session_.get(), reason] {
        if (auto entry = self->entryOf(session))
            self->stopOnHostQueue(entry, reason);
    });
}

void Host::applySettings(PacketTunnelProvider& provider, std::optional<PacketTunnelNetworkSettings> settings,
                         PacketTunnelProvider::Completion completion)
{
    settingsQueue_->async([self = shared_from_this(), session = provider.session_, settings = std::move(settings),
                           completion = std::move(completion)]() mutable {
        auto entry = self->entryOf(session.get());
        std::shared_ptr<PacketTunnelProvider> provider;
        if (entry) {
            std::lock_guard lock(self->mutex_);
            provider = entry->provider;
        }
        if (!provider) {
            if (completion)
                completion(foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsCanceled,
                                             "the tunnel has stopped"});
            return;
        }
        auto shared = std::make_shared<const std::optional<PacketTunnelNetworkSettings>>(std::move(settings));
        session->tunnel->apply(*shared, [self, entry, provider, shared, completion = std::move(completion)](
                                            std::optional<foundation::Error> error) {
            if (error) {
                logger().error("settings refused on %{public}s: %{public}@", entry->session->tunnel->interfaceName(), *error);
            } else {
                std::lock_guard lock(self->mutex_);
                entry->settings = *shared;
            }
            if (!error)
                logger().log("settings on %{public}s: %{public}s", entry->session->tunnel->interfaceName(),
                             *shared ? describe(**shared) : std::string("none"));
            self->didApplySettings(*provider, *shared, error);
            if (completion)
                completion(std::move(error));
        });
    });
}

void Host::reassertingChanged(PacketTunnelProvider& provider, bool reasserting)
{
    logger().log("provider %p reasserting=%d", &provider, reasserting ? 1 : 0);
    didChangeReasserting(provider, reasserting);
}

}  // namespace platform::ne
