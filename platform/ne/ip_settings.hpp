#pragma once
// Tunnel settings carried out with iproute2 on one TUN device. The device gets the addresses (IPv6
// without duplicate detection), the MTU and the link up; the included routes go into a routing table
// of the device's own, the excluded routes and the server's address into the same table as `throw`
// routes, so that lookups for them leave the table and go on to the main one, outside the tunnel; one
// rule per family sends every lookup through the table first. DNS and proxy settings are not applied
// (the caller records them).
//
// Only addresses re-rendered by inet_ntop and numbers reach `ip`: an address or mask that does not
// parse fails the apply before anything runs. The server's address is informational when it is not an
// address (a host name, "UNSPEC"): it then gets no throw route.

#include <optional>
#include <string>

#include "platform/foundation/error.hpp"
#include "platform/ne/network_settings.hpp"

namespace platform::ne {

// The iproute2 program every routing change and query runs.
inline constexpr const char* kIpProgram = "/usr/sbin/ip";

// Far from the tables and priorities people pick by hand; one table per interface index.
inline constexpr unsigned kTunnelTableBase = 0x63720000;
inline constexpr unsigned kTunnelTableCount = 0x10000;
inline constexpr unsigned kTunnelRulePriority = 9000;

struct IpTarget {
    std::string device;
    unsigned table = 0;
    unsigned rulePriority = 0;

    // The table and rule priority of the device with interface index `index`.
    static IpTarget forDevice(std::string device, unsigned index);
};

// `ip -4 -batch -` and `ip -6 -batch -` input, one command per line.
struct IpScript {
    std::string inet;
    std::string inet6;
};

// The commands that give the device `settings`, assuming it has none; nullopt with `error` set when
// an address, mask or prefix length is invalid.
std::optional<IpScript> renderApply(const PacketTunnelNetworkSettings& settings, const IpTarget& target,
                                    foundation::Error& error);
// The commands that remove everything renderApply adds (run ignoring failures).
IpScript renderFlush(const IpTarget& target);

class IpSettings {
public:
    explicit IpSettings(IpTarget target) : target_(std::move(target)) {}

    // Replaces the device's settings with `settings` (unset: none), returning once packets for its
    // IPv6 addresses reach local sockets (or, logged, after a limit). On failure the device is back to
    // the settings it had, and the error carries what `ip` said about the first command that failed.
    std::optional<foundation::Error> apply(const std::optional<PacketTunnelNetworkSettings>& settings);

    const IpTarget& target() const { return target_; }

private:
    std::optional<foundation::Error> run(const IpScript& script);
    void flush();

    const IpTarget target_;
    std::optional<PacketTunnelNetworkSettings> applied_;
};

}  // namespace platform::ne
