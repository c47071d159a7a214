/*
 * Runs providers on in-memory tunnels and records what they report. The host's factory opens the
 * tunnels, and factory, tunnels and host share one Scripts object with its own mutex, through
 * which scripted answers reach a tunnel and the host finds the tunnel of a provider. The records
 * are separate, under the host's `mutex_`: the did... hooks append to them and the getters return
 * copies. `start` and `stop` turn the host's callbacks into blocking calls with a time limit.
 */
#include "platform/testing/fake_host.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/dispatch/timer.hpp"

namespace platform::testing {

namespace {

// Measured in real time, since the manual clock may stand still: a blocked "ne.host" then ends in
// an exception instead of a test that hangs.
constexpr auto kRealTimeLimit = std::chrono::seconds(30);

}  // namespace

// A tunnel without a device. Settings are answered from the scripts and their content is ignored;
// the state of the device is whatever `change` has queued. `mutex_` guards the watch and that
// queue, and is not held together with the mutex of the scripts.
class FakeHost::MemoryTunnel : public ne::Tunnel {
public:
    MemoryTunnel(std::string name, std::shared_ptr<Scripts> scripts) : name_(std::move(name)), scripts_(std::move(scripts)) {}

    ne::PacketTunnelFlow& flow() override { return flow_; }
    std::string interfaceName() const override { return name_; }

    void apply(const std::optional<ne::PacketTunnelNetworkSettings>&, Done done) override
    {
        std::optional<Script> script;
        {
            // The queue of scripts belongs to the host, not to one tunnel: the oldest goes to
            // whichever tunnel applies settings next. The lock ends before `done` is called, so
            // `done` may add another script.
            std::lock_guard lock(scripts_->mutex);
            if (!scripts_->next.empty()) {
                script = std::move(scripts_->next.front());
                scripts_->next.pop_front();
            }
        }
        // Without a delay the answer comes on the caller's thread, before `apply` returns. With
        // scripts of 5 s with an error and then 0 s without one, the first application fails after
        // 5 s of manual time, the second succeeds at once, and a third succeeds as unscripted.
        if (!script || script->delay <= dispatch::Duration::zero())
            return done(script ? script->error : std::nullopt);
        // Answers on "ne.settings" once the manual clock gets there.
        dispatch::after(script->delay, scripts_->settingsQueue, [done = std::move(done), error = script->error] { done(error); });
    }

    void close() override { flow_.close(); }

    void watch(std::function<void()> changed) override
    {
        std::lock_guard lock(mutex_);
        changed_ = std::move(changed);
    }
    ne::DeviceInspection inspect() override
    {
        std::lock_guard lock(mutex_);
        // Each look uses up one queued finding; with none left, a default inspection is returned.
        if (found_.empty())
            return {};
        auto found = std::move(found_.front());
        found_.pop_front();
        return found;
    }
    ne::MendOutcome mend() override
    {
        std::lock_guard lock(mutex_);
        // Not tied to a finding: the value from the latest `change` answers each mend until the
        // next one, even for findings queued earlier.
        return {mends_ ? ne::MendOutcome::Outcome::mended : ne::MendOutcome::Outcome::lost, {}};
    }

    // What the next `looks` looks at the device find after those told before, told to the host as the
    // real tunnel's watch does.
    void change(const ne::DeviceInspection& found, bool mends, int looks)
    {
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex_);
            // Appends copies behind the findings not yet looked at: with one left and `looks` = 2,
            // the next three looks see the old one and then the new one twice.
            found_.insert(found_.end(), static_cast<std::size_t>(looks), found);
            mends_ = mends;
            changed = changed_;
        }
        // Called without the lock, because the watcher may go straight on to `inspect` or `mend`,
        // which take it.
        if (changed)
            changed();
    }

private:
    const std::string name_;
    const std::shared_ptr<Scripts> scripts_;
    MemoryFlow flow_;
    std::mutex mutex_;
    std::function<void()> changed_;
    std::deque<ne::DeviceInspection> found_;
    bool mends_ = true;
};

class FakeHost::Tunnels : public ne::TunnelFactory {
public:
    explicit Tunnels(std::shared_ptr<Scripts> scripts) : scripts_(std::move(scripts)) {}

    std::shared_ptr<ne::Tunnel> open(foundation::Error&) override
    {
        // The number counts up for the life of the factory, so names are not reused: "memtun0",
        // then "memtun1", even if the first tunnel is gone.
        auto tunnel = std::make_shared<MemoryTunnel>("memtun" + std::to_string(count_++), scripts_);
        std::lock_guard lock(scripts_->mutex);
        // The list holds weak pointers, so it keeps no tunnel alive. Clearing the dead ones at
        // each open stops it from growing with every restart.
        std::erase_if(scripts_->tunnels, [](const auto& t) { return t.expired(); });
        scripts_->tunnels.push_back(tunnel);
        return tunnel;
    }

private:
    const std::shared_ptr<Scripts> scripts_;
    std::atomic<unsigned> count_{0};
};

FakeHost::FakeHost() : FakeHost(std::make_shared<Scripts>()) {}

// The base needs the factory, and the factory the scripts, before any member of this class exists.
// The public constructor therefore makes the scripts first and passes them here. The base is
// initialised before the members, so the factory has its copy before `scripts_` takes the pointer
// by move.
FakeHost::FakeHost(std::shared_ptr<Scripts> scripts) : Host(std::make_shared<Tunnels>(scripts)), scripts_(std::move(scripts))
{
    // The queue comes from the base, so it can be handed over only now. It must be set before a
    // tunnel answers a script with a delay.
    scripts_->settingsQueue = settingsQueue();
}

std::shared_ptr<ne::PacketTunnelProvider> FakeHost::start(ne::TunnelProviderProtocol configuration,
                                                          std::optional<foundation::Dictionary> options)
{
    std::promise<std::pair<std::shared_ptr<ne::PacketTunnelProvider>, std::optional<foundation::Error>>> made;
    auto result = made.get_future();
    startTunnel(std::move(configuration), std::move(options), [&made](auto provider, auto error) {
        made.set_value({std::move(provider), std::move(error)});
    });
    if (result.wait_for(kRealTimeLimit) != std::future_status::ready)
        throw std::runtime_error("fake host: \"ne.host\" did not make the provider");
    auto [provider, error] = result.get();
    // The error may be missing as well; the message then ends after the colon.
    if (!provider)
        throw std::runtime_error("fake host: no provider: " + (error ? error->description : std::string()));
    return provider;
}

void FakeHost::stop(ne::ProviderStopReason reason)
{
    // Shared with the callback, which may still run after the wait has timed out and this frame is
    // gone.
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future();
    stopTunnel(reason, [done] { done->set_value(); });
    if (stopped.wait_for(kRealTimeLimit) != std::future_status::ready)
        throw std::runtime_error("fake host: the provider's stop did not complete");
}

void FakeHost::scriptSettings(Script script)
{
    std::lock_guard lock(scripts_->mutex);
    scripts_->next.push_back(std::move(script));
}

void FakeHost::changeDevice(const ne::PacketTunnelProvider& provider, const ne::DeviceInspection& found, bool mends, int looks)
{
    std::shared_ptr<MemoryTunnel> tunnel;
    {
        std::lock_guard lock(scripts_->mutex);
        // The flow identifies the tunnel: a provider's flow is the very object inside its
        // MemoryTunnel, so comparing addresses is enough. Tunnels already destroyed fail to lock
        // and are passed over.
        for (const auto& weak : scripts_->tunnels)
            if (const auto t = weak.lock(); t && &t->flow() == &provider.packetFlow())
                tunnel = t;
    }
    if (!tunnel)
        throw std::runtime_error("fake host: no tunnel of that provider");
    // The strong pointer keeps the tunnel alive after the lock is released. Calling with the lock
    // held could deadlock if the watcher led to new settings or a new tunnel, which both take it.
    tunnel->change(found, mends, looks);
}

MemoryFlow& FakeHost::flowOf(const ne::PacketTunnelProvider& provider)
{
    // The cast is to a reference, so a flow of another type throws std::bad_cast.
    return dynamic_cast<MemoryFlow&>(provider.packetFlow());
}

std::vector<FakeHost::StartRecord> FakeHost::starts() const
{
    // The copy is made under the lock, so later reports do not change what the test holds. The
    // other record getters work the same way.
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<FakeHost::SettingsRecord> FakeHost::settings() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

std::vector<FakeHost::CancelRecord> FakeHost::cancels() const
{
    std::lock_guard lock(mutex_);
    return cancels_;
}

std::vector<FakeHost::StopRecord> FakeHost::stops() const
{
    std::lock_guard lock(mutex_);
    return stops_;
}

std::vector<FakeHost::ReassertingRecord> FakeHost::reasserting() const
{
    std::lock_guard lock(mutex_);
    return reasserting_;
}

void FakeHost::didCompleteStart(const ne::PacketTunnelProvider& p, const std::optional<foundation::Error>& e)
{
    std::lock_guard lock(mutex_);
    // Only the address is kept, here and in the other records. It tells providers apart but keeps
    // none alive, so a test must hold the provider itself before following the pointer.
    starts_.push_back({&p, e});
}

void FakeHost::didApplySettings(const ne::PacketTunnelProvider& p, const std::optional<ne::PacketTunnelNetworkSettings>& s,
                                const std::optional<foundation::Error>& e)
{
    std::lock_guard lock(mutex_);
    settings_.push_back({&p, s, e});
}

void FakeHost::didCancel(const ne::PacketTunnelProvider& p, const std::optional<foundation::Error>& e)
{
    std::lock_guard lock(mutex_);
    cancels_.push_back({&p, e});
}

void FakeHost::didStop(const ne::PacketTunnelProvider& p, ne::ProviderStopReason reason)
{
    std::lock_guard lock(mutex_);
    stops_.push_back({&p, reason});
}

void FakeHost::didChangeReasserting(const ne::PacketTunnelProvider& p, bool reasserting)
{
    std::lock_guard lock(mutex_);
    reasserting_.push_back({&p, reasserting});
}

std::vector<FakeHost::ConnectionEventRecord> FakeHost::connectionEvents() const
{
    std::lock_guard lock(mutex_);
    return connectionEvents_;
}

void FakeHost::didReportConnectionEvent(const ne::PacketTunnelProvider& p, const std::string& name, const std::string& text,
                                        bool isError)
{
    std::lock_guard lock(mutex_);
    connectionEvents_.push_back({&p, name, text, isError});
}

}  // namespace platform::testing
