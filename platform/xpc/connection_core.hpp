#pragma once
// The state behind a Connection: its socket channel, its queue, its pending calls. Internal to
// platform/xpc; connection.hpp describes the behaviour.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.hpp"
#include "platform/foundation/error.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/xpc/channel.hpp"
#include "platform/xpc/connection_queue.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/interface.hpp"

namespace platform::xpc::detail {

class ConnectionCore : public ChannelEvents, public ReplySink, public std::enable_shared_from_this<ConnectionCore> {
public:
    using ErrorHandler = std::function<void(const foundation::Error&)>;

    // A client of service `name`.
    ConnectionCore(std::string name, Connection::Options options);
    // The accepted end of `channel`, whose peer has said `hello` (the listener read it); `label` is what
    // it answers with once admitted (the listener's test session label). `witness` saw the peer before
    // the hello and stays for the connection's life (security/peer_witness.hpp).
    ConnectionCore(std::string name, std::uint32_t label, std::shared_ptr<Channel> channel, const Hello& hello,
                   std::shared_ptr<security::PeerWitness> witness);
    ~ConnectionCore() override;

    // Wires the owner (the Connection made around this core).
    void attach(const std::shared_ptr<Connection>& owner);

    const std::string& name() const { return name_; }
    AuditToken token() const;
    std::shared_ptr<Connection> owner() const;

    void setExportedInterface(Interface interface);
    void setExportedObject(const std::type_info& protocol, std::shared_ptr<void> object);
    void setRemoteObjectInterface(Interface interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    void setCodeSigningRequirement(const std::string& requirement);
    // Checks that proxies of `protocol` fit the remote interface.
    void checkRemoteProtocol(const Protocol& protocol);

    void resume();
    // Ends the connection: pending calls get `code`, then the invalidation handler runs.
    void invalidate(std::int64_t code);
    // Connection::everyCallSent.
    bool everyCallSent() const;
    // Connection::failure.
    std::string failure() const;
    // The listener's verdict on an accepted end, on the listener's queue.
    void accept();

    // Sends a call; see ProxyCore.
    void sendCall(const Method& method, const std::function<void(ArchiveWriter&)>& encode, ReplyDecoder reply,
                  ErrorHandler onError);

    // ChannelEvents, on the connection's queue.
    void channelFrames(const std::shared_ptr<Channel>& channel, std::vector<Frame>& frames) override;
    void channelClosed(const std::shared_ptr<Channel>& channel, Channel::Read how) override;

    // ReplySink, from any thread.
    void sendReply(std::uint64_t callId, OutgoingFrame frame) override;
    void sendFailure(std::uint64_t callId, std::int64_t code) override;

private:
    // A client dials, then awaits the service's challenge and then its hello; an accepted end starts
    // with the peer's hello in hand and awaits the verdict.
    enum class Phase { Idle, Dialing, AwaitingChallenge, AwaitingHello, Established, Disconnected, Invalidated };

    struct PendingCall {
        const Method* method;
        ReplyDecoder reply;
        ErrorHandler onError;
    };

    void dial();
    void handleChallenge(const Frame& frame);
    void handleHello(const Frame& frame);
    // Checks the pinned requirement against the peer; true when it passes (or none is set).
    bool peerSatisfiesRequirement();
    // The accepted end goes live once the peer said hello, the listener accepted it and it is resumed.
    void establishAcceptedIfReady();
    void establishLocked();
    void deliverCall(const Frame& frame);
    void deliverAnswer(const Frame& frame);
    void interrupt();
    void fail(std::vector<PendingCall> calls, std::int64_t code);
    std::vector<PendingCall> takePendingLocked();
    void sendHelloLocked(std::uint64_t callId);
    // A client of a service in this process counts the challenge it awaits as work under way, from its
    // dial on (the listener accepts on the I/O loop, which counts nothing), until the challenge came
    // or the connection ended (channel.hpp).
    void endChallengeWaitLocked();
    // Keeps `why` as the connection's latest failure.
    void noteFailure(std::string why);

    const std::string name_;
    const bool client_;
    const Connection::Options options_;  // accepted ends: the label only
    const std::shared_ptr<ConnectionQueue> queue_;
    const std::shared_ptr<security::PeerWitness> witness_;  // accepted ends
    std::atomic<bool> endSaid_{false};  // the log said that its peer ended and its words are delivered

    mutable std::mutex mutex_;
    std::weak_ptr<Connection> owner_;
    std::shared_ptr<Connection> keepAlive_;  // while resumed and not invalidated
    Phase phase_ = Phase::Idle;
    bool resumed_ = false;
    bool accepted_ = false;
    bool establishing_ = false;  // an accepted end's admission is under way
    bool challengeUnderWay_ = false;
    bool helloReceived_ = false;
    std::shared_ptr<Channel> channel_;
    AuditToken token_{};
    // A client's peer listens in the root-owned system folder: it may be known by the service's name.
    bool peerInSystemFolder_ = false;
    // Shared, so that a delivery takes them without copying their class sets.
    std::shared_ptr<const Interface> exported_;
    std::shared_ptr<const Interface> remote_;
    std::shared_ptr<void> exportedObject_;
    const std::type_info* exportedType_ = nullptr;
    std::function<void()> onInterrupt_;
    std::function<void()> onInvalidate_;
    std::optional<std::string> requirement_;
    std::map<std::uint64_t, PendingCall> pending_;
    std::vector<OutgoingFrame> held_;  // calls made before the connection was established
    bool unsent_ = false;              // a call never went whole to the peer (set as the connection ends)
    std::string failure_;              // Connection::failure
    std::atomic<std::uint64_t> nextCallId_{1};
};

}  // namespace platform::xpc::detail
