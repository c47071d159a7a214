#pragma once
// The operating-system side of the extension's tunnel glue. The system tun client (core_tun_client.hpp)
// writes packets, receives packet batches and applies or clears network settings through it; the
// provider's core client reports events, completes the system's start requests and asks for external
// keys through it. The provider implements it over the platform's packet flow and tunnel settings and
// owns it for its whole life; the core glue holds it by plain pointer and never releases it.
//
// Every operation is called on the core's event-loop thread, except that the packet handler runs on the
// system's packet-flow thread. The implementation guards swapping and clearing the handler with a lock
// and keeps a handler that is being called alive until its call ends.
//
// The virtual operations are declared in this order on purpose: embedders rely on the slot order.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/corvane/foundation/exception.hpp"
#include "extension/tun/tun_config_builder.hpp"

// One core event as the provider receives it.
struct VpnEvent {
    std::string name;
    std::string info;
    bool error = false;
    bool fatal = false;
};

// Settings the system refuses as invalid, which it would refuse again unchanged: a fatal
// TUN_SETUP_FAILED whose text is "network settings refused: " and the system's reason (`reason()`).
// At the start it ends the session with that reason instead of a retry; in an update the tun client
// keeps the settings in force and the session.
class SettingsRefused : public corvane::ErrorCode {
public:
    explicit SettingsRefused(std::string reason)
        : ErrorCode(corvane::Error::TUN_SETUP_FAILED, true, "network settings refused: " + reason), reason_(std::move(reason))
    {
    }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

class ISystemInterface {
public:
    // One packet handed out by the system, wrapped without copying; the object keeps the system's buffer
    // alive and releases it when it goes.
    class IPacket {
    public:
        virtual ~IPacket() = default;
        virtual const std::uint8_t* data() const = 0;
        virtual std::int32_t size() const = 0;
    };
    using PacketList = std::vector<std::shared_ptr<IPacket>>;
    // One packet for the system, borrowed for the call: its bytes and IP version (4 or 6).
    struct OutgoingPacket {
        const std::uint8_t* data;
        std::int32_t length;
        std::int32_t ipVersion;
    };
    // Called once per batch, in the system's order, on the packet-flow thread. Answers whether the system
    // reads on: false leaves the packets that follow in the system's device until resumeReceivingPackets.
    using PacketHandler = std::function<bool(PacketList packets)>;
    // What one batch write took: the packets the system wrote and their bytes.
    struct Sent {
        std::size_t packets = 0;
        std::uint64_t bytes = 0;
    };

    virtual ~ISystemInterface() = default;

    // 1. Writes one packet of IP version `ipVersion` (4 or 6), using the bytes during the call only.
    // True when the system took it. Never throws: the tun client passes versions 4 and 6 only.
    virtual bool sendPacket(const std::uint8_t* data, std::int32_t length, std::int32_t ipVersion) = 0;
    // 2. Replaces the packet handler and arms the system's read loop (once per provider; later calls
    // only swap the handler). A read loop that waits for resumeReceivingPackets goes on waiting.
    virtual void startReceivingPackets(PacketHandler handler) = 0;
    // 3. Drops the handler; later batches are discarded, one being delivered finishes with its handler.
    virtual void stopReceivingPackets() = 0;
    // 4. Renders `config` as the system's tunnel settings, applies them, waits for the system without a
    // limit and, once they are in force, tells the provider whether IPv6 is blocked. `remoteAddress` is
    // the server's address text ("UNSPEC" when unknown). False, after logging the system's error, when
    // the system refused them and still holds the settings it had (lastApplyFailure says why). Settings
    // that the system refuses as invalid throw SettingsRefused (after logging); a failed change that left
    // the system holding no settings at all throws corvane::ErrorCode TUN_SETUP_FAILED (fatal) "network
    // settings lost: " and the system's reason, which ends the session.
    virtual bool applyNetworkConfig(const TunConfigBuilder::PendingConfig& config, const std::string& remoteAddress) = 0;
    // 5. Removes the tunnel's settings, waiting at most 5 seconds; nothing when none are applied.
    // `transient`: the tunnel only stops for a reconnect (it is marked as reasserting meanwhile).
    virtual void clearNetworkConfig(bool transient) = 0;
    // 6. Completes the system's pending start request.
    virtual void onTunnelStarted() = 0;
    // 7. Completes the system's pending stop request.
    virtual void onTunnelStopped() = 0;
    // 8. Marks the tunnel as reasserting: the system keeps the applied settings while the client
    // reconnects.
    virtual void beginReasserting() = 0;
    // 9. Copies the event and returns at once; the provider handles it later on its main queue.
    virtual void onEvent(const VpnEvent& event) = 0;
    // 10. An application-control message of an accepted protocol.
    virtual void onAppControlMessage(const std::string& protocol, const std::string& message) = 0;
    // 11-16. External keys: each blocks until the answer arrives or the provider's time limit for the
    // request passes. An empty text (false for dpcEpkiCert) means failure, with `error` saying why.
    virtual std::string keychainSign(const std::string& alias, const std::string& dataB64, const std::string& algorithm,
                                     const std::string& hashalg, std::string& error) = 0;
    virtual bool dpcEpkiCert(std::string& cert, std::string& chain, std::string& error) = 0;
    virtual std::string dpcEpkiSign(const std::string& dataB64, const std::string& algorithm,
                                    const std::string& hashalg, const std::string& saltlen, std::string& error) = 0;
    virtual std::string tokenCert(const std::string& keyid, std::string& error) = 0;
    virtual std::string tokenSign(const std::string& keyid, const std::string& dataB64, const std::string& algorithm,
                                  const std::string& hashalg, std::string& error) = 0;
    virtual std::string keychainCert(const std::string& alias, std::string& error) = 0;
    // 17. Runs `work` at once on the calling thread inside an autorelease scope of the platform.
    virtual void runInAutoreleasePool(const std::function<void()>& work) = 0;
    // 18. Writes `packets` in order as one batch, using the bytes during the call only, and says what the
    // system took: a packet it refused is left out, the ones after it still go. Without a batch write of
    // its own, one sendPacket each.
    virtual Sent sendPackets(std::span<const OutgoingPacket> packets)
    {
        Sent sent;
        for (const OutgoingPacket& p : packets) {
            if (sendPacket(p.data, p.length, p.ipVersion)) {
                ++sent.packets;
                sent.bytes += static_cast<std::uint64_t>(p.length);
            }
        }
        return sent;
    }
    // 19. Reads the system refused since its packet flow opened (what it read but could not hand over as
    // packets); any thread. 0 where the system counts none.
    virtual std::uint64_t refusedReads() { return 0; }
    // 20. Reads on after the packet handler answered false; once for each such answer, from any thread,
    // before or after that answer has returned (also from within the handler's call). Nothing where the
    // handler's answer is never false.
    virtual void resumeReceivingPackets() {}
    // 21. Why the settings in force carry no IPv6 (the system's device cannot take it: the tunnel
    // carries IPv4 alone); empty when they carry all of it, or where the system never leaves it out.
    virtual std::string ipv6LeftOut() { return {}; }
    // 22. An attempt to reach the server failed on the way (attempt_failures.hpp), `reason` saying where
    // and why: for the system's account of the start, not an event of the session. Returns at once.
    virtual void onConnectAttemptFailed(const std::string& /*reason*/) {}
    // 23. Why the last applyNetworkConfig that answered false failed (the system's error), for the
    // event that says so; empty where the system does not say.
    virtual std::string lastApplyFailure() { return {}; }
};
