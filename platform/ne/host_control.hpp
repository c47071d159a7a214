#pragma once
// Host control: the root-only service through which the machine's administrator (and the end-to-end
// tests) drive the tunnel host, standing in for the system's VPN settings and power events. The
// extension opens it when it enters system-extension mode; `crvn-hostctl` speaks it.
//
// Only peers running as root (the layout's trusted owner) are served: the socket is the owner's alone
// and the listener refuses any other uid as well.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/error.hpp"
#include "platform/foundation/value.hpp"
#include "platform/ne/host.hpp"
#include "platform/xpc/interface.hpp"
#include "platform/xpc/listener.hpp"

namespace platform::ne {

inline constexpr const char* kHostControlServiceName = "corvane.platform.hostctl";
// A request host control cannot carry out as given.
inline constexpr const char* kHostControlErrorDomain = "corvane.platform.hostctl";
inline constexpr std::int64_t kHostControlErrorInvalidArgument = 1;
inline constexpr std::int64_t kHostControlErrorNoHost = 2;

class HostControl {
public:
    virtual ~HostControl() = default;
    // Starts a tunnel with the provider configuration and the start options (each a dictionary or
    // null); answers once its provider exists (the start itself goes on), or with the error why none
    // could be made. A later wait on the same connection follows this start.
    virtual void startTunnelWithConfiguration(foundation::Value configuration, foundation::Value options,
                                              std::function<void(std::optional<foundation::Error>)> reply) = 0;
    // Stop, sleep and wake answer false when no tunnel runs (no provider, or its stop has completed),
    // else true as follows; a start queued before them counts as a tunnel that runs.
    // Stops the current provider as the user would; answers once its stop has completed.
    virtual void stopTunnelWithReply(std::function<void(bool)> reply) = 0;
    // The machine's sleep; answers when the provider lets it sleep.
    virtual void sleepWithReply(std::function<void(bool)> reply) = 0;
    virtual void wakeWithReply(std::function<void(bool)> reply) = 0;
    // The host's status (statusDictionary).
    virtual void statusWithReply(std::function<void(foundation::Value)> reply) = 0;
    // The host's status once the outcome of the start made on this connection (else the current start)
    // is known (Host::waitForStartOutcome), or once that session has reported a connection event
    // numbered above `afterEvent` (not at all when it is negative), or after `seconds` as it is then;
    // with "events" (statusDictionary).
    virtual void waitForStartWithin(double seconds, std::int64_t afterEvent, std::function<void(foundation::Value)> reply) = 0;
};
const xpc::Protocol& xpcProtocol(HostControl*);

// The status as host control reports it: "phase", "reasserting", "asleep" (HostStatus::asleep),
// "parked", "interface", "eventCount", and when there are some "start" (the start the rest tells of:
// "number" and "requestedAt", UTC text to the millisecond), "waitingFor" (what a pending start
// waits for: the user when it is parked, else something that comes by itself, such as the user's
// agent), "startError" ("domain",
// "code", "description"), "startMilliseconds" (start request to the start's completion), "stop"
// ("reason", "reasonName", the provider's "error" when it gave one and, superseded, "supersededBy":
// the interface of its successor), "replaced" (the interfaces of the sessions the start replaced),
// "lastError" (the session's last error, as text), "lastEvent" (its last connection event, "NAME" or
// "NAME: text") and "settings" (the recorded settings, DNS and proxies included though they are not
// applied). With `eventsAfter`, also "events": the texts of the kept connection events numbered above
// it, oldest first. Options are never shown: they may hold passwords.
foundation::Dictionary statusDictionary(const HostStatus& status, std::optional<std::int64_t> eventsAfter = std::nullopt);

// Serves host control for `host` (held weakly) until the listener is dropped or invalidated.
std::shared_ptr<xpc::Listener> openHostControl(std::weak_ptr<Host> host);

}  // namespace platform::ne
