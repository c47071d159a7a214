#pragma once
// The platform's numbers that packet-tunnel providers see, defined once.

#include <cstdint>

namespace platform::ne {

// Protocol families of packets in a packet flow: the platform's AF_INET and AF_INET6.
inline constexpr std::int32_t kProtocolIPv4 = 2;
inline constexpr std::int32_t kProtocolIPv6 = 30;

// Why the system stops a tunnel provider.
enum class ProviderStopReason : std::int64_t {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superseded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
};

// Errors of tunnel settings that the system refuses.
inline constexpr const char* kTunnelProviderErrorDomain = "NETunnelProviderErrorDomain";
inline constexpr std::int64_t kTunnelProviderErrorNetworkSettingsInvalid = 1;
inline constexpr std::int64_t kTunnelProviderErrorNetworkSettingsCanceled = 2;
inline constexpr std::int64_t kTunnelProviderErrorNetworkSettingsFailed = 3;

// The host's own ending of a start: a provider stopped while its start was still pending (a parked
// start whose completion the provider dropped) has its start ended by the host with this error.
inline constexpr const char* kHostErrorDomain = "corvane.platform.ne.host";
inline constexpr std::int64_t kHostErrorStartEndedByStop = 1;
// A start stopped as superseded before it completed: another start replaced it.
inline constexpr std::int64_t kHostErrorStartSuperseded = 2;
// A start asked for while the process is ending.
inline constexpr std::int64_t kHostErrorShuttingDown = 3;
// A change of a tunnel's settings failed, and the settings before it could not be restored either: the
// tunnel holds none, its routes refuse what it carried, until its session ends.
inline constexpr std::int64_t kHostErrorSettingsLost = 4;
// The tunnel's device went, or was changed behind the host's back beyond mending: the host ended the
// session.
inline constexpr std::int64_t kHostErrorDeviceLost = 5;
// The host could not read what the tunnel's device holds, look after look: it ended the session, as it
// cannot tell where the tunnel's traffic goes.
inline constexpr std::int64_t kHostErrorRoutingUnreadable = 6;

}  // namespace platform::ne
