#pragma once
// The sandbox's host: tunnels are memory flows, settings take effect nowhere, and everything the
// providers do is recorded: start completions, settings (with their answers), cancels, stops and
// changes of `reasserting`. Settings applications can be scripted to answer late (on the manual clock)
// or with an error, and a tunnel's device to change behind the host's back.
//
// The waiting helpers (`start`, `stop`) wait in real time for "ne.host": a provider that blocks there on
// the manual clock must be moved on by the test first.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/clock.hpp"
#include "platform/ne/host.hpp"
#include "platform/testing/memory_flow.hpp"

namespace platform::testing {

class FakeHost : public ne::Host {
public:
    struct Script {
        dispatch::Duration delay{};
        std::optional<foundation::Error> error;
    };
    struct StartRecord {
        const ne::PacketTunnelProvider* provider;
        std::optional<foundation::Error> error;
    };
    struct SettingsRecord {
        const ne::PacketTunnelProvider* provider;
        std::optional<ne::PacketTunnelNetworkSettings> settings;
        std::optional<foundation::Error> error;
    };
    struct CancelRecord {
        const ne::PacketTunnelProvider* provider;
        std::optional<foundation::Error> error;
    };
    struct StopRecord {
        const ne::PacketTunnelProvider* provider;
        ne::ProviderStopReason reason;
    };
    struct ReassertingRecord {
        const ne::PacketTunnelProvider* provider;
        bool reasserting;
    };
    struct ConnectionEventRecord {
        const ne::PacketTunnelProvider* provider;
        std::string name;
        std::string text;
        bool isError;
    };

    FakeHost();

    // Starts a tunnel and returns its provider once made (its `init` has run; its start is queued).
    std::shared_ptr<ne::PacketTunnelProvider> start(ne::TunnelProviderProtocol configuration = {},
                                                    std::optional<foundation::Dictionary> options = {});
    // Stops the current provider and returns once its stop has completed.
    void stop(ne::ProviderStopReason reason = ne::ProviderStopReason::userInitiated);

    // The next settings application answers after `delay` (manual time) with `error`; scripts are used
    // in order, unscripted applications succeed at once.
    void scriptSettings(Script script);

    static MemoryFlow& flowOf(const ne::PacketTunnelProvider& provider);
    // Makes the next `looks` looks at the device of `provider`'s tunnel, after those already told, find
    // `found` (gone, unreadable, or differing and put back unless `mends` is false), and tells the host,
    // as a real tunnel's watch does.
    void changeDevice(const ne::PacketTunnelProvider& provider, const ne::DeviceInspection& found, bool mends = true,
                      int looks = 1);

    std::vector<StartRecord> starts() const;
    std::vector<SettingsRecord> settings() const;
    std::vector<CancelRecord> cancels() const;
    std::vector<StopRecord> stops() const;
    std::vector<ReassertingRecord> reasserting() const;
    std::vector<ConnectionEventRecord> connectionEvents() const;

protected:
    void didCompleteStart(const ne::PacketTunnelProvider& p, const std::optional<foundation::Error>& e) override;
    void didApplySettings(const ne::PacketTunnelProvider& p, const std::optional<ne::PacketTunnelNetworkSettings>& s,
                          const std::optional<foundation::Error>& e) override;
    void didCancel(const ne::PacketTunnelProvider& p, const std::optional<foundation::Error>& e) override;
    void didStop(const ne::PacketTunnelProvider& p, ne::ProviderStopReason reason) override;
    void didChangeReasserting(const ne::PacketTunnelProvider& p, bool reasserting) override;
    void didReportConnectionEvent(const ne::PacketTunnelProvider& p, const std::string& name, const std::string& text,
                                  bool isError) override;

private:
    class MemoryTunnel;
    struct Scripts {
        std::mutex mutex;
        std::deque<Script> next;
        std::shared_ptr<dispatch::Queue> settingsQueue;
        std::vector<std::weak_ptr<MemoryTunnel>> tunnels;
    };
    class Tunnels;

    FakeHost(std::shared_ptr<Scripts> scripts);

    const std::shared_ptr<Scripts> scripts_;
    mutable std::mutex mutex_;
    std::vector<StartRecord> starts_;
    std::vector<SettingsRecord> settings_;
    std::vector<CancelRecord> cancels_;
    std::vector<StopRecord> stops_;
    std::vector<ReassertingRecord> reasserting_;
    std::vector<ConnectionEventRecord> connectionEvents_;
};

}  // namespace platform::testing
