#pragma once
// The system side of packet-tunnel providers: it makes a provider for each start request, gives it a
// tunnel (packet flow and settings), and starts, stops, sleeps and wakes it. Host control (the root-only
// service behind `crvn-hostctl`) and tests drive it; the extension only declares its provider class
// (`startSystemExtensionMode<T>()`).
//
// Rules:
// - Every call into a provider (`init`, start, stop, sleep, wake) runs on the serial queue "ne.host";
//   settings are applied, and their completions run, on "ne.settings".
// - A start while an older provider lives makes the new provider (its `init` runs), stops the older one
//   as superseded, then starts the new one. The new start records the interfaces it replaced; a start
//   superseded before it completed ends with kHostErrorStartSuperseded, which names its successor's
//   interface once it has one (a tunnel makes its device when it is first used).
// - `cancelTunnelWithError` stops the provider with providerFailed when an error was given, else none.
// - Each provider is stopped once. Its stop completion closes its tunnel (settings removed, flow closed)
//   and ends the host's hold on it.
// - The host applies no settings for a provider it has asked to stop, or whose session it has decided to
//   end for its device: they are refused (kTunnelProviderErrorNetworkSettingsCanceled), and a start
//   completing after that ends as the stop ends it. Before it applies a provider's settings it closes
//   the tunnels of those it has asked to stop, so that no two tunnels hold an address at once. Every
//   change of what a tunnel holds is logged ("addresses on crvn0: 10.8.0.2, fd00:8::2", "addresses on
//   crvn0: none"), in the order it happened, with the settings it came with; settings that follow the
//   last ones logged within 15 s (a server may send a hundred updates a second) are logged at the end
//   of those 15 s, the latest for them all with their count (and the latest refusal among them, in the
//   order the two came), so that the log takes a few lines per interval whatever the rate.
// - The latest provider made is the current one: stop, sleep, wake and status address it. Once the
//   current provider has stopped, status shows how its session ended (its start's error, its stop,
//   its last error and connection events) until the next start.
// - The host watches each tunnel's device (Tunnel::watch). What is taken from it behind the host's back
//   (its link down, an address, a route or a rule gone) is put back once, with a DEVICE_MENDED event;
//   meanwhile status shows none of its settings, and the tunnel's routing refuses what it carried. IPv6
//   disabled on the device leaves the tunnel IPv4 alone, as an MTU below IPv6's least does (said as
//   its ipv6LeftOut). A device that went, settings that cannot be put back, or a device changed again
//   and again (more than 5 times a minute, or 10 times in 10 minutes) end the session: a DEVICE_LOST
//   error event says why (the session's last error) and that the host's routing is given back (the
//   session's end removes the tunnel's routing and its guard's: what it carried then goes as the host
//   routes it, outside the tunnel, where a killed tunnelext's routing stays and refuses it), and the
//   provider is stopped
//   (unrecoverableNetworkChange, with kHostErrorDeviceLost). A look decided after the loss mends
//   nothing. The host's own failure to read what the device holds is no loss: it looks again a few
//   times, seconds apart, and only then ends the session, with a ROUTING_UNREADABLE error event that
//   says the host could not read the device's routing (kHostErrorRoutingUnreadable), and that the
//   host's routing is given back, as DEVICE_LOST says.
// - What stands between what a tunnel carries and its device (another program's rules ahead of its
//   rule or between it and its guard's, packets the kernel sends elsewhere) is looked for once its first
//   settings are applied, before the provider hears so, and at each change the watch sees; status shows
//   it, WARN and INFO events say it as it comes and goes (at a bounded rate: standing_sayings.hpp), and
//   while any of it stands ahead of the tunnel's rule, the host's claims that the tunnel carries its
//   destinations (the CONNECTED event, a mend) say what still takes what (tunnel_claim.hpp). Each look
//   that a change brings waits eight times as long as the last look took after it, so that looks take
//   a ninth of a core at most, however much they read (tables of many routes ahead) and however often
//   it changes; a change after a quiet while is looked at at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/value.hpp"
#include "platform/ne/packet_tunnel_provider.hpp"
#include "platform/ne/standing_sayings.hpp"
#include "platform/ne/tunnel.hpp"

namespace platform::ne {

// How many of a session's latest connection events the host keeps.
inline constexpr std::size_t kHostEventsKept = 16;

// The current provider as the host sees it; with none, the last session's end.
struct HostStatus {
    enum class Phase { idle, starting, started, failed, stopping };
    Phase phase = Phase::idle;
    // The start this status tells of: its number (counted from 1 in this host) and when it was
    // requested. The start's error, the session's last error, events and stop below are its own; a
    // start that never reached the host (refused by the command that would have made it) changes none
    // of them. Unset before the first start.
    struct Start {
        std::uint64_t number = 0;
        dispatch::WallTime requestedAt{};
    };
    std::optional<Start> start;
    // The start completion's error, once it came with one. A start that the provider left pending when
    // it was stopped ends with the host's error (kHostErrorDomain), which says why it was stopped.
    std::optional<foundation::Error> startError;
    // From the start request to the start's completion, on the host's clock.
    std::optional<dispatch::Duration> startDuration;
    // The provider's stop, once one was asked for: its reason and the error the provider cancelled
    // the tunnel with, when it gave one.
    struct Stop {
        ProviderStopReason reason = ProviderStopReason::none;
        std::optional<foundation::Error> error;
        // Superseded: the interface of the start that replaced it.
        std::string supersededBy;
    };
    std::optional<Stop> stop;
    // The interfaces of the sessions this start replaced (stopped as superseded).
    std::vector<std::string> replaced;
    bool reasserting = false;
    // The machine's sleep reached the provider, which let it sleep, and no wake has come since: the
    // tunnel sleeps (its session paused, its device without its addresses), whatever its phase says.
    bool asleep = false;
    // The start is pending and the provider holds it until the user acts: it reasserts and said what
    // it waits for (`waitingFor`, e.g. "credentials"). A wait that ends by itself (the user's agent
    // linking: `waitingFor` says so too) or reasserting without a word (a reconnect) is not parked:
    // the start goes on.
    bool parked = false;
    std::string waitingFor;
    // Why the session failed or last went wrong, as the provider said it, until the next start: the
    // text of its last error event ("AUTH_FAILED: ..."); without one, the error it cancelled the
    // tunnel with or its start's error, whichever came first (the host's own end of a start does not
    // count: it says only how the start was stopped).
    std::optional<std::string> lastError;
    // The connection events the provider reported (the latest kHostEventsKept), oldest first; each
    // numbered from 1 in the session.
    struct Event {
        std::int64_t number = 0;
        std::string name;
        std::string text;  // what the core or the server gave; may be empty
        bool isError = false;
    };
    std::vector<Event> events;
    std::string interfaceName;
    // The settings in force (as recorded: DNS and proxies are not applied), and why the host carries
    // none of their IPv6 part (empty when it carries all); none while the host puts back what was taken
    // from its device.
    std::optional<PacketTunnelNetworkSettings> settings;
    std::string ipv6LeftOut;
    // What stands between what the tunnel carries and its device, as the last look at it found it: the
    // rules ahead of the tunnel's that send elsewhere (or refuse) some of what it carries ("rule \"pref
    // 100 to 10.77.0.0/16 lookup main\" takes 10.77.0.0/16"), the rules between its rule and its guard's
    // that take what its table does not answer, and where the kernel's own lookup sent packets of it
    // elsewhere that no rule says ("a packet to 10.77.0.1 leaves by table 7 via 192.0.2.1 dev eth0").
    std::vector<std::string> rulesAhead;
    std::vector<std::string> rulesBeforeGuard;
    std::vector<std::string> packetsElsewhere;
    // While something stands ahead of the tunnel's rule for some of what it carries, the host's words
    // after a claim that the tunnel carries its destinations, as the CONNECTED event and a mend say them
    // (tunnel_claim.hpp: " behind rule ..., which takes all it carries", ", but not all it carries
    // enters it: ..."); "" while nothing does. Host control shows them, never words of its own.
    std::string claim;
    std::optional<foundation::Dictionary> providerConfiguration;
};

// "NAME: text", or "NAME" when the text is empty.
std::string describeEvent(const std::string& name, const std::string& text);

// "idle", "starting", "started", "failed" or "stopping".
const char* phaseName(HostStatus::Phase phase);
// The reason's name as the constant has it ("none", "userInitiated", ...); "unknown" for another value.
const char* stopReasonName(ProviderStopReason reason);

class Host : public std::enable_shared_from_this<Host> {
public:
    using ProviderFactory = std::function<std::shared_ptr<PacketTunnelProvider>()>;
    // The provider just made (before its start), or null with the error why none could be.
    using Created = std::function<void(std::shared_ptr<PacketTunnelProvider>, std::optional<foundation::Error>)>;

    explicit Host(std::shared_ptr<TunnelFactory> tunnels);
    virtual ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The host in force: one over TUN devices unless another was installed. Callable on any thread.
    static std::shared_ptr<Host> current();
    // Installs `host` (null: back to the TUN one) and returns the one in force before.
    static std::shared_ptr<Host> install(std::shared_ptr<Host> host);

    // Declares the provider class; the real host also opens host control. Returns why the host cannot
    // serve (host control served already by another process, or its socket folder not safe), when it
    // cannot: then it has declared and changed nothing.
    virtual std::optional<std::string> enterSystemExtensionMode(ProviderFactory factory);
    void setProviderFactory(ProviderFactory factory);

    // Queues a start (see the rules above); `created` runs on "ne.host" before the provider's start.
    // Returns the start's number (from 1), by which waitForStartOutcome follows it.
    std::uint64_t startTunnel(TunnelProviderProtocol configuration, std::optional<foundation::Dictionary> options,
                              Created created = {});
    // Stops the current provider with `reason`; `done` runs once its stop has completed (at once when
    // there is none), on any thread.
    void stopTunnel(ProviderStopReason reason, std::function<void()> done);
    // Hands the current provider the machine's sleep; `done` runs when it lets the machine sleep (at
    // once when there is none).
    void sleep(std::function<void()> done);
    void wake();

    HostStatus status() const;
    // Calls `done` with the status once the current start's outcome is known: its completion came
    // (with or without an error, also the host's own at a stop), or the provider holds it for the
    // user (parked). At `deadline` it is called with the status as it is then; with no provider, at
    // once. `done` runs once, on any thread, with no lock held.
    void waitForStartOutcome(dispatch::Time deadline, std::function<void(HostStatus)> done);
    // The same for the start numbered `start` (startTunnel's), also once another start has replaced it;
    // a start the host no longer knows answers at once with an idle status. With `afterEvent`, also
    // once that session has reported a connection event numbered above it.
    void waitForStartOutcome(std::uint64_t start, dispatch::Time deadline, std::function<void(HostStatus)> done,
                             std::optional<std::int64_t> afterEvent = std::nullopt);

    // The process is ending: refuses every later start, stops every provider with `reason` and calls
    // `done` (once, on any thread) when all have stopped and their tunnels are closed, or at `deadline`
    // once the host has closed the tunnels of those that have not stopped.
    virtual void shutDown(ProviderStopReason reason, dispatch::Time deadline, std::function<void()> done);
    // Closes every tunnel still open now (settings removed, flow closed), whatever its provider is doing,
    // and calls `done` on "ne.settings" once they are closed: for a process that ends before its providers
    // have stopped.
    void closeTunnels(std::function<void()> done);
    const std::shared_ptr<dispatch::Queue>& hostQueue() const { return hostQueue_; }
    const std::shared_ptr<dispatch::Queue>& settingsQueue() const { return settingsQueue_; }

protected:
    // What the host sees happen, for recorders. Called with no lock held, on the thread where it
    // happened.
    virtual void didCompleteStart(const PacketTunnelProvider&, const std::optional<foundation::Error>&) {}
    virtual void didApplySettings(const PacketTunnelProvider&, const std::optional<PacketTunnelNetworkSettings>&,
                                  const std::optional<foundation::Error>&)
    {
    }
    virtual void didCancel(const PacketTunnelProvider&, const std::optional<foundation::Error>&) {}
    virtual void didStop(const PacketTunnelProvider&, ProviderStopReason) {}
    virtual void didChangeReasserting(const PacketTunnelProvider&, bool) {}
    virtual void didReportConnectionEvent(const PacketTunnelProvider&, const std::string& /*name*/,
                                          const std::string& /*text*/, bool /*isError*/)
    {
    }

private:
    friend class PacketTunnelProvider;
    struct Entry;
    struct StartWait;

    void startOnHostQueue(std::uint64_t number, const TunnelProviderProtocol& configuration,
                          std::optional<foundation::Dictionary> options, const Created& created, dispatch::Time requestedAt,
                          dispatch::WallTime wallRequestedAt);
    void stopOnHostQueue(const std::shared_ptr<Entry>& entry, HostStatus::Stop stop);
    // Under mutex_: counts `entry` as stopping, for `stop`, from now on (its settings refused, its tunnel
    // closed before another's settings come); its provider, to be told (tellStop), or null where it
    // was stopping already or has none.
    std::shared_ptr<PacketTunnelProvider> markStoppingLocked(Entry& entry, HostStatus::Stop stop);
    // On "ne.host": asks the provider of `entry`, marked stopping, to stop.
    void tellStop(const std::shared_ptr<Entry>& entry, const std::shared_ptr<PacketTunnelProvider>& provider,
                  ProviderStopReason reason);
    void stopCompleted(const std::shared_ptr<Entry>& entry);
    // On "ne.settings": closes the tunnel of `entry` unless it is closed already.
    void closeTunnel(Entry& entry);
    // On "ne.settings": looks at the device of `entry` once something may have been taken from it, and
    // mends it, or ends the session where it cannot (endSessionForDevice). A look follows the last
    // after a wait of a multiple of what the last took, unless `atOnce` (the first settings' look).
    void inspectDevice(const std::shared_ptr<Entry>& entry, bool atOnce = false);
    // After a look that could not read what the device holds (`what` says why): looks again later, or
    // ends the session once the last of the retries could not read it either.
    void lookAgainAtUnreadDevice(const std::shared_ptr<Entry>& entry, const std::string& what);
    // Says why (an error event named `event`, the last error: `reason`, and that the host's routing is
    // given back), and stops the provider (unrecoverableNetworkChange, with the host's error `code`).
    // From then on no look mends the device.
    void endSessionForDevice(const std::shared_ptr<Entry>& entry, const char* event, std::int64_t code,
                             const std::string& reason);
    // On "ne.settings": keeps what a look found standing between what the tunnel carries and its device
    // (with `claim`, the words a claim that it carries its destinations takes after it), for status,
    // and says what came and went (standing_sayings.hpp: a WARN event as a thing comes, an INFO one as
    // it goes, at a bounded rate; what is held is said when it is due).
    void followStanding(const std::shared_ptr<Entry>& entry, std::vector<StandingItem> standing, bool kernelAsked,
                        std::string claim);
    // Says what `sayings` hold, and times the saying of what is held for later.
    void saySayings(const std::shared_ptr<Entry>& entry, const std::vector<StandingSayings::Saying>& sayings);
    // Records a connection event of the session, the host's own or the provider's.
    void reportHostEvent(const std::shared_ptr<Entry>& entry, std::string name, std::string text, bool isError);
    // On "ne.settings": logs what an apply came to (the settings now in force, or `refusal`), or keeps
    // it for the end of the interval when it follows the last line within it (kSettingsLogInterval).
    void logSettingsOutcome(Entry& entry, const std::shared_ptr<const std::optional<PacketTunnelNetworkSettings>>& settings,
                            const std::string& leftOut, const std::optional<foundation::Error>& refusal);
    // At the interval's end: logs what was kept, with how many outcomes it stands for.
    void logHeldSettings(Entry& entry);
    void writeSettingsLines(Entry& entry, const std::shared_ptr<const std::optional<PacketTunnelNetworkSettings>>& settings,
                            const std::string& leftOut, const std::optional<foundation::Error>& refusal,
                            const std::string& tally);
    // Calls the shutdown's `done` once it is shutting down and no provider is left.
    void finishShutDownIfDone();
    // Hands each wait of `entry` its status once what it waits for has happened.
    void settleStartWaits(const std::shared_ptr<Entry>& entry);
    // With the mutex held.
    HostStatus statusLocked() const;
    HostStatus statusOf(const Entry& entry) const;
    // Its start is pending and waits for what the provider named; held for the user, it is parked.
    static bool isWaiting(const Entry& entry);
    static bool isParked(const Entry& entry);
    static bool startOutcomeKnown(const Entry& entry);
    static bool waitAnswered(const Entry& entry, const StartWait& wait);
    std::shared_ptr<Entry> currentEntry() const;
    // The current provider unless its stop has begun.
    std::shared_ptr<PacketTunnelProvider> runningProvider() const;
    std::shared_ptr<Entry> entryOf(const detail::ProviderSession* session) const;
    // With the mutex held: the entry of start `start`, or null.
    std::shared_ptr<Entry> startLocked(std::uint64_t start) const;

    // Called by providers.
    void cancel(PacketTunnelProvider& provider, std::optional<foundation::Error> error);
    void applySettings(PacketTunnelProvider& provider, std::optional<PacketTunnelNetworkSettings> settings,
                       PacketTunnelProvider::Completion completion);
    void reassertingChanged(PacketTunnelProvider& provider, bool reasserting);
    void waitingFor(PacketTunnelProvider& provider, std::string what, bool heldForUser);
    void connectionEvent(PacketTunnelProvider& provider, std::string name, std::string text, bool isError);
    std::string ipv6LeftOut(const PacketTunnelProvider& provider) const;

    const std::shared_ptr<TunnelFactory> tunnels_;
    const std::shared_ptr<dispatch::Queue> hostQueue_;
    const std::shared_ptr<dispatch::Queue> settingsQueue_;

    mutable std::mutex mutex_;
    ProviderFactory factory_;
    // Providers that have not finished stopping, oldest first; the last one made is `current_`.
    std::vector<std::shared_ptr<Entry>> entries_;
    std::shared_ptr<Entry> current_;
    // The last current provider's session, once it has stopped, until the next start.
    std::shared_ptr<Entry> last_;
    // Why the last start made no provider, when no provider came after it.
    std::optional<foundation::Error> unmade_;
    HostStatus::Start unmadeStart_;
    // The last sessions that ended, newest last (a few): a wait for a start that was replaced and has
    // ended since still learns how it ended.
    std::vector<std::shared_ptr<Entry>> ended_;
    std::atomic<std::uint64_t> nextStart_{1};
    // Set for good by shutDown; its `done` until it has run.
    bool shuttingDown_ = false;
    std::function<void()> shutDownDone_;
    std::shared_ptr<dispatch::Cancelable> shutDownTimer_;
};

// Declares the extension's provider class to the host in force. Programs then run the main queue
// (dispatch::main()), unless it returned why the host cannot serve.
template <typename T>
std::optional<std::string> startSystemExtensionMode()
{
    return Host::current()->enterSystemExtensionMode([] { return std::make_shared<T>(); });
}

}  // namespace platform::ne
