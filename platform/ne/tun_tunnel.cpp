#include "platform/ne/tun_tunnel.hpp"

#include <net/if.h>

#include "platform/ne/constants.hpp"
#include "platform/ne/tun_device.hpp"
#include "platform/ne/tunnel_claim.hpp"

namespace platform::ne {

namespace {

// The flow of a tunnel without a device: reads never complete, writes take nothing.
class NoDeviceFlow final : public PacketTunnelFlow {
public:
    void readPacketsWithCompletionHandler(ReadHandler) override {}
    WriteCount writePacketsCounting(std::span<const foundation::Data>, std::span<const std::int32_t>) override { return {}; }
};

}  // namespace

std::optional<foundation::Error> TunTunnel::openLocked()
{
    if (flow_)
        return std::nullopt;
    if (closed_)
        return foundation::Error{kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsCanceled, "the tunnel is closed"};
    foundation::Error error;
    auto device = TunDevice::open(error);
    if (!device)
        return error;
    name_ = device->name();
    index_ = device->index();
    settings_.emplace(IpTarget::forDevice(name_, index_), reader_);
    flow_ = std::make_unique<TunFlow>(std::move(device));
    flow_->setFailureHandler([watchers = watchers_](const foundation::Error& error) {
        {
            std::lock_guard lock(watchers->mutex);
            watchers->readFailure = error;
        }
        watchers->notify();
    });
    auto expected = std::make_shared<ExpectedRouting>(index_, settings_->target());
    settings_->setExpectation(
        [expected](const IpState* state, const std::set<unsigned>& aheadTables) { expected->expect(state, aheadTables); });
    watch_ = TunDeviceWatch::open(std::move(expected), [watchers = watchers_] { watchers->notify(); });
    return std::nullopt;
}

void TunTunnel::Watchers::notify()
{
    std::function<void()> f;
    {
        std::lock_guard lock(mutex);
        f = changed;
    }
    if (f)
        f();
}

void TunTunnel::watch(std::function<void()> changed)
{
    std::lock_guard lock(watchers_->mutex);
    watchers_->changed = std::move(changed);
}

DeviceInspection TunTunnel::inspect()
{
    std::string name;
    unsigned index = 0;
    std::shared_ptr<TunDeviceWatch> watch;
    {
        std::lock_guard lock(mutex_);
        if (!flow_ || closed_)
            return {};
        name = name_;
        index = index_;
        watch = watch_;
    }
    // What the watch saw since it asked for this look, the look reads afresh.
    if (watch)
        watch->lookBegins();
    std::optional<foundation::Error> readFailure;
    {
        std::lock_guard lock(watchers_->mutex);
        readFailure = watchers_->readFailure;
    }
    // A device of the same name may have come since, with another index.
    const auto removed = [&] { return ::if_nametoindex(name.c_str()) != index; };
    if (removed())
        return {DeviceInspection::Outcome::gone, name + " was removed"};
    if (readFailure)
        return {DeviceInspection::Outcome::gone, "reading " + name + " failed: " + readFailure->description};
    // Only "ne.settings" uses the settings once made.
    const auto found = settings_->inspect();
    DeviceInspection out;
    out.standing = standingItems(found.standing);
    out.kernelAsked = found.standing.kernelAsked;
    out.claim = claimAfter(found.standing);
    switch (found.outcome) {
    case IpSettings::Inspection::Outcome::same:
        break;
    case IpSettings::Inspection::Outcome::differs:
        out.outcome = DeviceInspection::Outcome::differs;
        out.what = found.what;
        out.meanwhile = meanwhileAfter(found.meanwhile, found.meanwhileUnasked);
        break;
    case IpSettings::Inspection::Outcome::unreadable:
        // The read may have failed because the device went meanwhile; else the failure is the host's.
        if (removed()) {
            out.outcome = DeviceInspection::Outcome::gone;
            out.what = name + " was removed";
        } else {
            out.outcome = DeviceInspection::Outcome::unreadable;
            out.what = found.what;
        }
        break;
    }
    return out;
}

MendOutcome TunTunnel::mend()
{
    std::string name;
    {
        std::lock_guard lock(mutex_);
        if (!flow_ || closed_)
            return {};
        name = name_;
    }
    // In place: what stands between what it carries and the device, and the claim's words for it.
    const auto placed = [](const Standing& standing) {
        MendOutcome out{standsAhead(standing) ? MendOutcome::Outcome::aroundIt : MendOutcome::Outcome::mended,
                        claimAfter(standing), standingItems(standing)};
        out.kernelAsked = standing.kernelAsked;
        return out;
    };
    const auto outcome = [&](const IpSettings::Mend& m) {
        switch (m.outcome) {
        case IpSettings::Mend::Outcome::mended:
        case IpSettings::Mend::Outcome::aroundIt:
            return placed(m.standing);
        case IpSettings::Mend::Outcome::unreadable:
            return MendOutcome{MendOutcome::Outcome::unreadable, m.what};
        case IpSettings::Mend::Outcome::lost:
            break;
        }
        return MendOutcome{MendOutcome::Outcome::lost, {}};
    };
    // Only "ne.settings" uses the settings once made. A device on which IPv6 is disabled takes no IPv6
    // address: what the settings carry of IPv4 is put back, and their IPv6 destinations refused.
    if (!inForce_ || !inForce_->ipv6Settings || !settings_->ipv6LeftOut().empty() || !ipv6DisabledOn(name))
        return outcome(settings_->mend());
    if (const auto error = settings_->apply(inForce_)) {
        if (settings_->takeUnreadChange())
            return {MendOutcome::Outcome::unreadable, error->description};
        return {MendOutcome::Outcome::lost, {}};
    }
    // The change went from what the settings had; what else was taken is put back after it. Mended
    // only where the read-back says so: a read that failed says nothing of the device.
    const auto after = settings_->inspect();
    switch (after.outcome) {
    case IpSettings::Inspection::Outcome::same:
        return placed(after.standing);
    case IpSettings::Inspection::Outcome::differs:
        return outcome(settings_->mend());
    case IpSettings::Inspection::Outcome::unreadable:
        break;
    }
    return {MendOutcome::Outcome::unreadable, after.what};
}

PacketTunnelFlow& TunTunnel::flow()
{
    static NoDeviceFlow none;
    std::lock_guard lock(mutex_);
    return openLocked() ? static_cast<PacketTunnelFlow&>(none) : *flow_;
}

std::string TunTunnel::interfaceName() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

void TunTunnel::apply(const std::optional<PacketTunnelNetworkSettings>& settings, Done done)
{
    std::optional<foundation::Error> error;
    bool none = false;
    {
        std::lock_guard lock(mutex_);
        // No device and nothing to set: nothing to make.
        none = !closed_ && !settings && !flow_;
        if (!none)
            error = openLocked();
    }
    if (none || error)
        return done(error);
    // Settings are applied on "ne.settings" only, which alone uses `settings_` and `inForce_` once made.
    error = settings_->apply(settings);
    // A change whose undoing could not be read back: the host looks again, as after an event.
    if (settings_->takeUnreadChange())
        watchers_->notify();
    if (!error)
        inForce_ = settings;
    else if (error->domain == kHostErrorDomain && error->code == kHostErrorSettingsLost)
        inForce_.reset();
    done(error);
}

std::string TunTunnel::ipv6LeftOut() const
{
    std::lock_guard lock(mutex_);
    return settings_ ? settings_->ipv6LeftOut() : std::string();
}

void TunTunnel::close()
{
    TunFlow* flow = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        flow = flow_.get();
    }
    if (!flow)
        return;
    if (watch_)
        watch_->cancel();
    // Routes through the device go with it, but the throw routes and the rules would stay.
    settings_->apply(std::nullopt);
    flow->close();
}

std::shared_ptr<Tunnel> TunTunnelFactory::open(foundation::Error&)
{
    return std::make_shared<TunTunnel>(reader_);
}

}  // namespace platform::ne
