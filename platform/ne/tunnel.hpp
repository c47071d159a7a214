#pragma once
// What the host gives each provider: a packet flow and a place where its settings take effect. The
// real tunnel is a TUN device configured with `ip` (tun_tunnel.hpp); tests use memory ones
// (testing/fake_host.hpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/error.hpp"
#include "platform/ne/network_settings.hpp"
#include "platform/ne/packet_tunnel_flow.hpp"

namespace platform::ne {

// Something that stands between some of what a tunnel carries and its device, as a look found it
// (tunnel_claim.hpp words it): followed by its key, shown in status while it stands, said as it comes
// and as it goes.
struct StandingItem {
    // A rule (or a route of the table it looks up) ahead of the tunnel's rule; a rule between the
    // tunnel's rule and its guard's, which takes what the tunnel's table does not answer; where the
    // kernel's own lookup sent a packet of what the tunnel carries, elsewhere than into its device,
    // where no rule ahead says it.
    enum class Kind { ruleAhead, ruleBeforeGuard, packetElsewhere };
    Kind kind = Kind::ruleAhead;
    std::string key;
    // For status: `rule "pref 100 to 10.77.0.0/16 lookup main" takes 10.77.0.0/16`.
    std::string text;
    // Said as it comes, after the device's name: `rule "…" takes 10.77.0.0/16 around the tunnel, ahead
    // of its rules`.
    std::string saying;
};

// What a look at a tunnel's device found (Tunnel::inspect).
struct DeviceInspection {
    // unreadable: the device is there, but the host's own read of what it holds failed (an `ip` that
    // did not run or answered nothing it could parse); that says nothing of the device, and is no loss.
    enum class Outcome { intact, differs, gone, unreadable };
    DeviceInspection() = default;
    DeviceInspection(Outcome outcome_, std::string what_, std::vector<StandingItem> standing_ = {})
        : outcome(outcome_), what(std::move(what_)), standing(std::move(standing_))
    {
    }

    Outcome outcome = Outcome::intact;
    // differs: what went ("the link is down; missing or changed: 1 address, 4 routes"); gone: why the
    // device can no longer carry the tunnel ("crvn0 was removed"); unreadable: why the read failed.
    std::string what;
    // But for gone and unreadable: what stands between what it carries and its device. The rules are
    // weighed in every such look; where the kernel's own lookup sends packets only where it was asked
    // (`kernelAsked`: the settings were in place), else what the last look that asked found stands.
    std::vector<StandingItem> standing;
    bool kernelAsked = false;
    // What a claim that the tunnel carries its destinations ("connected", "its settings are back")
    // says after it: "" when nothing stands ahead of it, else what takes what (", but not all it
    // carries enters it: rule … takes …", " behind rule …, which takes all it carries").
    std::string claim;
    // differs: what the line that says the settings are being put back says after it of what the tunnel
    // carried meanwhile ("; meanwhile it refuses what it carried", qualified by what still takes what).
    std::string meanwhile;
};

// What putting a tunnel's settings back did (Tunnel::mend).
struct MendOutcome {
    // mended: the device holds them again, and nothing stands between what it carries and it.
    // aroundIt: it holds them, but something stands ahead of them (`what`: the claim's words, as
    // DeviceInspection::claim; `standing`: what). unreadable: the host's own read of the kernel failed
    // (`what` says why), which says nothing of the device; its settings and guard stay. lost: they
    // could not be put back; it refuses what it carried.
    enum class Outcome { mended, aroundIt, unreadable, lost };
    MendOutcome() = default;
    MendOutcome(Outcome outcome_, std::string what_, std::vector<StandingItem> standing_ = {})
        : outcome(outcome_), what(std::move(what_)), standing(std::move(standing_))
    {
    }

    Outcome outcome = Outcome::mended;
    std::string what;
    // mended, aroundIt: what stands between what it carries and its device (a rule between the
    // tunnel's rule and its guard's, say, with nothing ahead), as DeviceInspection's.
    std::vector<StandingItem> standing;
    bool kernelAsked = false;
};

class Tunnel {
public:
    using Done = std::function<void(std::optional<foundation::Error>)>;

    virtual ~Tunnel() = default;

    virtual PacketTunnelFlow& flow() = 0;
    // The interface the packets pass, for status and logs.
    virtual std::string interfaceName() const = 0;
    // Runs on "ne.settings". Makes `settings` the tunnel's settings (unset: none) and calls `done`
    // exactly once, on "ne.settings", with the error when they could not be applied; the tunnel then
    // keeps the settings it had.
    virtual void apply(const std::optional<PacketTunnelNetworkSettings>& settings, Done done) = 0;
    // On "ne.settings": why the settings in force carry no IPv6 (the device cannot take it); empty when
    // they carry all of it.
    virtual std::string ipv6LeftOut() const { return {}; }
    // Runs on "ne.settings" once the provider has stopped: removes every setting and closes the flow,
    // whose pending reads never run.
    virtual void close() = 0;

    // What happens to the device between the host's own changes. `changed` is called (on any thread, at
    // any rate; it must only queue work) when something may have been taken from it behind the host's
    // back, or a read of it failed; the host then inspects it on "ne.settings". Set once, before the
    // tunnel is first used; a tunnel that cannot be changed from outside never calls it.
    virtual void watch(std::function<void()> /*changed*/) {}
    // On "ne.settings": whether the device still holds the settings in force and can carry the tunnel.
    virtual DeviceInspection inspect() { return {}; }
    // On "ne.settings", after inspect() found them differing: puts the settings back, once (with IPv4
    // alone where the device can no longer take IPv6: ipv6LeftOut() then says why), as MendOutcome says.
    virtual MendOutcome mend() { return {}; }
};

class TunnelFactory {
public:
    virtual ~TunnelFactory() = default;
    // A new tunnel, or null with `error` set when none can be made.
    virtual std::shared_ptr<Tunnel> open(foundation::Error& error) = 0;
};

}  // namespace platform::ne
