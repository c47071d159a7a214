#include "platform/xpc/connection.hpp"

#include <cstdint>
#include <new>
#include <utility>

#include "platform/foundation/constants.hpp"
#include "platform/log/logger.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/xpc/connection_core.hpp"
#include "platform/xpc/constants.hpp"
#include "platform/xpc/service_socket.hpp"

namespace platform::xpc {

namespace detail {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "xpc");
}

thread_local std::shared_ptr<Connection> current;

// Marks the calling thread as running an incoming call of `connection`.
class CurrentScope {
public:
    explicit CurrentScope(std::shared_ptr<Connection> connection) : previous_(std::exchange(current, std::move(connection))) {}
    ~CurrentScope() { current = std::move(previous_); }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    std::shared_ptr<Connection> previous_;
};

foundation::Error connectionError(std::int64_t code)
{
    const char* description = "The connection failed.";
    switch (code) {
    case kConnectionInterrupted:
        description = "The connection to the service was interrupted.";
        break;
    case kConnectionInvalid:
        description = "The connection to the service was invalidated.";
        break;
    case kConnectionReplyInvalid:
        description = "The message or its reply could not be decoded.";
        break;
    case kConnectionCodeSigningRequirementFailure:
        description = "The peer does not satisfy the connection's code signing requirement.";
        break;
    default:
        break;
    }
    return foundation::Error{foundation::kCocoaErrorDomain, code, description};
}

OutgoingFrame failureFrame(std::uint64_t callId, std::int64_t code)
{
    FrameBuilder frame(FrameKind::Failure, callId, {});
    frame.writer().integer(code);
    return frame.finish();
}

std::shared_ptr<ConnectionQueue> makeQueue(const std::string& name)
{
    return ConnectionQueue::start("xpc." + name);
}

// Sends what proxies send through their connection, with the proxy's error handler.
class ProxyEndpoint : public ProxyCore {
public:
    ProxyEndpoint(std::shared_ptr<Connection> connection, std::shared_ptr<ConnectionCore> core,
                  ConnectionCore::ErrorHandler onError)
        : connection_(std::move(connection)), core_(std::move(core)), onError_(std::move(onError))
    {
    }

    void send(const Method& method, const std::function<void(ArchiveWriter&)>& encode, ReplyDecoder reply) override
    {
        core_->sendCall(method, encode, std::move(reply), onError_);
    }

private:
    const std::shared_ptr<Connection> connection_;  // a proxy keeps its connection
    const std::shared_ptr<ConnectionCore> core_;
    const ConnectionCore::ErrorHandler onError_;
};

}  // namespace

ConnectionCore::ConnectionCore(std::string name, Connection::Options options)
    : name_(std::move(name)), client_(true), options_(options), queue_(makeQueue(name_))
{
}

ConnectionCore::ConnectionCore(std::string name, std::uint32_t label, std::shared_ptr<Channel> channel, const Hello& hello,
                               std::shared_ptr<security::PeerWitness> witness)
    : name_(std::move(name)),
      client_(false),
      options_{0, label},
      queue_(makeQueue(name_)),
      witness_(std::move(witness)),
      phase_(Phase::AwaitingHello),
      helloReceived_(true),
      channel_(std::move(channel)),
      token_(channel_->peerToken())
{
    // Only a peer in this very process may name its own session: it cannot lie to itself.
    if (channel_->isLocal())
        token_.val[6] = hello.label;
}

ConnectionCore::~ConnectionCore()
{
    if (channel_)
        channel_->close();
}

void ConnectionCore::attach(const std::shared_ptr<Connection>& owner)
{
    std::lock_guard lock(mutex_);
    owner_ = owner;
}

std::shared_ptr<Connection> ConnectionCore::owner() const
{
    std::lock_guard lock(mutex_);
    return owner_.lock();
}

AuditToken ConnectionCore::token() const
{
    std::lock_guard lock(mutex_);
    return token_;
}

void ConnectionCore::setExportedInterface(Interface interface)
{
    std::lock_guard lock(mutex_);
    if (exportedType_ && *exportedType_ != interface.protocol().type())
        fatal("the exported object does not implement the exported interface's protocol");
    exported_ = std::make_shared<const Interface>(std::move(interface));
}

void ConnectionCore::setExportedObject(const std::type_info& protocol, std::shared_ptr<void> object)
{
    std::lock_guard lock(mutex_);
    if (exported_ && exported_->protocol().type() != protocol)
        fatal("the exported object does not implement the exported interface's protocol");
    exportedType_ = object ? &protocol : nullptr;
    exportedObject_ = std::move(object);
}

void ConnectionCore::setRemoteObjectInterface(Interface interface)
{
    std::lock_guard lock(mutex_);
    remote_ = std::make_shared<const Interface>(std::move(interface));
}

void ConnectionCore::checkRemoteProtocol(const Protocol& protocol)
{
    std::lock_guard lock(mutex_);
    if (remote_ && &remote_->protocol() != &protocol)
        fatal("a proxy's protocol differs from the connection's remote interface");
}

void ConnectionCore::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Invalidated)
        onInterrupt_ = std::move(handler);
}

void ConnectionCore::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Invalidated)
        onInvalidate_ = std::move(handler);
}

void ConnectionCore::setCodeSigningRequirement(const std::string& requirement)
{
    std::lock_guard lock(mutex_);
    if (resumed_)
        fatal("the code signing requirement is set after resume()");
    requirement_ = requirement;
}

void ConnectionCore::resume()
{
    std::lock_guard lock(mutex_);
    if (resumed_ || phase_ == Phase::Invalidated)
        return;
    resumed_ = true;
    keepAlive_ = owner_.lock();
    if (client_) {
        phase_ = Phase::Dialing;
        queue_->async([self = shared_from_this()] { self->dial(); });
    } else if (accepted_) {
        // Resumed after the listener's verdict; before it, accept() goes on.
        queue_->async([self = shared_from_this()] { self->establishAcceptedIfReady(); });
    }
}

void ConnectionCore::accept()
{
    {
        std::lock_guard lock(mutex_);
        accepted_ = true;
    }
    // On the listener's queue, which has just decided: answering the hello here spares the
    // connection's own queue a wake-up before the peer's first call.
    establishAcceptedIfReady();
}

void ConnectionCore::dial()
{
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Dialing)
            return;
    }
    std::string failure;
    bool inSystemFolder = false;
    const int fd = dialService(name_, (options_.flags & kConnectionPrivileged) != 0, failure, inSystemFolder);
    std::shared_ptr<Channel> channel = fd >= 0 ? Channel::adopt(fd) : nullptr;
    if (!channel) {
        if (fd >= 0)
            failure = "the service's process was gone as it answered";
        logger().info("%{public}s: dial failed: %{public}s", name_, failure);
        noteFailure("dial failed: " + failure);
        invalidate(kConnectionInvalid);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Dialing) {
            channel->close();
            return;
        }
        channel_ = channel;
        token_ = channel->peerToken();
        peerInSystemFolder_ = inSystemFolder;
        helloReceived_ = false;
        // The hello answers the service's challenge, which comes first.
        phase_ = Phase::AwaitingChallenge;
        if (channel->isLocal()) {
            challengeUnderWay_ = true;
            countLocalBytes(1);
        }
    }
    // The dial runs on this queue, which has its thread already.
    queue_->watch(channel, weak_from_this());
}

void ConnectionCore::sendHelloLocked(std::uint64_t callId)
{
    channel_->send(helloFrame(Hello{callId, options_.testSessionLabel}));
}

void ConnectionCore::channelFrames(const std::shared_ptr<Channel>& channel, std::vector<Frame>& frames)
{
    // An accepted end serves the process it admitted, in the exec it was admitted in, running only what
    // it was admitted running: a peer that has exec'd since (or whose words came from another process,
    // or that now runs code root alone could not have changed, or is traced) is no longer what was
    // admitted, and its message ends the connection instead of being delivered. One that ended in the
    // exec admitted is delivered what it said whole before it ended.
    if (witness_) {
        using Check = security::PeerWitness::Check;
        const char* why = nullptr;
        std::string whyNot;
        switch (witness_->check(&whyNot)) {
        case Check::Holds:
            break;
        case Check::AnotherProcessSpoke:
            why = "another process spoke for it";
            break;
        case Check::Ended:
            // A peer that ends right after its last words is no peer gone wrong, and those words are
            // its own where its process itself (not another at its pid) wrote every piece of them: they
            // are delivered, as they would have been had they been read before it ended.
            if (channel->everyPieceNamed()) {
                if (!endSaid_.exchange(true))
                    logger().info("%{public}s: peer pid %d ended; delivering what it said before", name_,
                                  static_cast<int>(token().pid()));
                break;
            }
            logger().info("%{public}s: peer pid %d ended, and the kernel did not name its process as the writer "
                          "of all it said; closing its connection",
                          name_, static_cast<int>(token().pid()));
            invalidate(kConnectionInvalid);
            return;
        case Check::Gone:
            // Not delivered: an exec may have happened unseen. Said at the default level, since what is
            // dropped may be a request its peer was told would be carried out once read.
            logger().log("%{public}s: peer pid %d ended; what it said is not delivered: %{public}s; closing its connection",
                         name_, static_cast<int>(token().pid()), whyNot);
            invalidate(kConnectionInvalid);
            return;
        case Check::NotLooked:
            logger().error("%{public}s: peer pid %d cannot be judged: %{public}s; closing its connection", name_,
                           static_cast<int>(token().pid()), whyNot);
            invalidate(kConnectionInvalid);
            return;
        case Check::AnotherExec:
            why = "it runs another exec than the one admitted";
            break;
        case Check::OtherCode:
            why = "it now runs code root alone could not have changed, or is traced";
            break;
        case Check::Unanswered:
            why = "a look at its process did not answer in time";
            break;
        case Check::Unreadable:
            why = "its program link cannot be read";
            break;
        }
        if (why) {
            logger().error("%{public}s: peer pid %d is no longer what was admitted (%{public}s); closing its connection",
                           name_, static_cast<int>(token().pid()), std::string(why));
            invalidate(kConnectionInvalid);
            return;
        }
    }
    for (const Frame& frame : frames) {
        Phase phase;
        bool helloReceived;
        {
            std::lock_guard lock(mutex_);
            if (channel_ != channel)
                return;
            phase = phase_;
            helloReceived = helloReceived_;
        }
        if (frame.kind == FrameKind::Challenge) {
            if (phase != Phase::AwaitingChallenge) {
                logger().error("%{public}s: the peer challenged out of turn", name_);
                noteFailure("the peer challenged out of turn");
                invalidate(kConnectionInvalid);
                return;
            }
            handleChallenge(frame);
        } else if (frame.kind == FrameKind::Hello) {
            if (helloReceived || phase != Phase::AwaitingHello) {
                logger().error("%{public}s: the peer said hello out of turn", name_);
                noteFailure("the peer said hello out of turn");
                invalidate(kConnectionInvalid);
                return;
            }
            handleHello(frame);
        } else if (phase != Phase::Established) {
            // Peers send calls and answers only once both ends are established.
            logger().error("%{public}s: a message arrived before the connection was established", name_);
            invalidate(kConnectionInvalid);
            return;
        } else if (frame.kind == FrameKind::Call) {
            deliverCall(frame);
        } else {
            deliverAnswer(frame);
        }
    }
}

void ConnectionCore::handleChallenge(const Frame& frame)
{
    if (frame.size != kChallengeFrameBytes) {
        logger().error("%{public}s: the peer's challenge is not one of this version", name_);
        noteFailure("the peer's challenge is not one of this version");
        invalidate(kConnectionInvalid);
        return;
    }
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::AwaitingChallenge || !channel_)
        return;
    phase_ = Phase::AwaitingHello;
    sendHelloLocked(frame.callId);
    endChallengeWaitLocked();
}

void ConnectionCore::endChallengeWaitLocked()
{
    if (std::exchange(challengeUnderWay_, false))
        countLocalBytes(-1);
}

void ConnectionCore::handleHello(const Frame& frame)
{
    // Only a client reads a hello as a frame; the listener reads its peers' hellos itself.
    const auto hello = parseHello(frame.bytes.get(), frame.size);
    if (!hello || hello->callId != 0) {
        logger().error("%{public}s: the peer's hello is not one of this version", name_);
        noteFailure("the peer's hello is not one of this version");
        invalidate(kConnectionInvalid);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        helloReceived_ = true;
        if (!channel_)
            return;
        if (channel_->isLocal())
            token_.val[6] = hello->label;
    }
    if (!peerSatisfiesRequirement()) {
        invalidate(kConnectionCodeSigningRequirementFailure);
        return;
    }
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::AwaitingHello)
        establishLocked();
}

bool ConnectionCore::peerSatisfiesRequirement()
{
    std::optional<std::string> requirement;
    AuditToken token;
    bool inSystemFolder;
    {
        std::lock_guard lock(mutex_);
        requirement = requirement_;
        token = token_;
        inSystemFolder = peerInSystemFolder_;
    }
    if (!requirement)
        return true;
    using namespace security;
    foundation::CFStringRef text = foundation::CFStringCreateWithBytes(
        foundation::kCFAllocatorDefault, reinterpret_cast<const std::uint8_t*>(requirement->data()),
        static_cast<foundation::CFIndex>(requirement->size()), foundation::kCFStringEncodingUTF8, false);
    SecRequirementRef compiled = nullptr;
    OSStatus status = text ? SecRequirementCreateWithString(text, kSecCSDefaultFlags, &compiled) : errSecCSReqInvalid;
    if (status == errSecSuccess)
        status = checkAuditToken(token, compiled, inSystemFolder ? std::string_view(name_) : std::string_view());
    foundation::CFRelease(compiled);
    foundation::CFRelease(text);
    if (status != errSecSuccess) {
        logger().error("%{public}s: peer pid %d does not satisfy the code signing requirement (OSStatus %d)", name_,
                       static_cast<int>(token.pid()), static_cast<int>(status));
        noteFailure("peer pid " + std::to_string(token.pid()) + " does not satisfy the code signing requirement (OSStatus " +
                    std::to_string(status) + ")");
    }
    return status == errSecSuccess;
}

void ConnectionCore::establishAcceptedIfReady()
{
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        if (client_ || phase_ != Phase::AwaitingHello || !resumed_ || !accepted_ || establishing_)
            return;
        establishing_ = true;
        channel = channel_;
    }
    if (!peerSatisfiesRequirement()) {
        invalidate(kConnectionCodeSigningRequirementFailure);
        return;
    }
    // Every piece the peer sends from now on must be its own, from the first read of the connection's
    // queue on.
    channel->admit();
    // The connection's queue reads it from now on, on a thread of its own: a peer without one cannot
    // be served and is closed (the listener goes on).
    if (!queue_->watch(channel, weak_from_this())) {
        logger().error("%{public}s: no thread for pid %d, closing its connection", name_, static_cast<int>(token().pid()));
        invalidate(kConnectionInvalid);
        return;
    }
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::AwaitingHello)
        return;
    // The accepted end answers the hello only now: the peer sends nothing before it.
    sendHelloLocked(0);
    establishLocked();
}

void ConnectionCore::establishLocked()
{
    phase_ = Phase::Established;
    for (auto& frame : held_)
        channel_->send(std::move(frame));
    held_.clear();
}

void ConnectionCore::sendCall(const Method& method, const std::function<void(ArchiveWriter&)>& encode,
                              ReplyDecoder reply, ErrorHandler onError)
{
    const std::uint64_t id = nextCallId_.fetch_add(1, std::memory_order_relaxed);
    FrameBuilder builder(FrameKind::Call, id, method.selector);
    encode(builder.writer());
    OutgoingFrame frame = builder.finish();

    std::lock_guard lock(mutex_);
    std::int64_t failure = 0;
    if (phase_ == Phase::Invalidated)
        failure = kConnectionInvalid;
    else if (frame.empty())
        failure = kConnectionReplyInvalid;  // larger than a frame may be: it could never be decoded
    if (failure != 0) {
        queue_->async([onError = std::move(onError), failure] {
            if (onError)
                onError(connectionError(failure));
        });
        return;
    }
    pending_.emplace(id, PendingCall{&method, std::move(reply), std::move(onError)});
    if (phase_ == Phase::Established) {
        // A send that fails is followed by the channel's close, which answers the call.
        channel_->send(std::move(frame));
        return;
    }
    held_.push_back(std::move(frame));
    if (client_ && resumed_ && phase_ == Phase::Disconnected) {
        phase_ = Phase::Dialing;
        queue_->async([self = shared_from_this()] { self->dial(); });
    }
}

void ConnectionCore::deliverCall(const Frame& frame)
{
    std::shared_ptr<void> object;
    std::shared_ptr<const Interface> exported;
    std::shared_ptr<Connection> owner;
    {
        std::lock_guard lock(mutex_);
        object = exportedObject_;
        exported = exported_;
        owner = owner_.lock();
    }
    // The reply state answers 4101 by itself when it is dropped unused: for an unknown selector, an
    // undecodable call, or a receiver that never replies.
    auto replyState = std::make_shared<ReplyState>(std::weak_ptr<ReplySink>(shared_from_this()), frame.callId);
    const Method* method = exported && object ? exported->protocol().find(frame.selector) : nullptr;
    if (!method) {
        logger().error("%{public}s: no exported method answers %{public}s", name_, frame.selector);
        return;
    }
    std::function<void()> invocation;
    try {
        std::vector<ArchiveNode> arguments;
        if (!parseArchive(frame.archive(), arguments, frame.bytes))
            throw DecodeError("malformed archive");
        invocation = method->invoke(object.get(), arguments, exported->classes(*method, false), std::move(replyState));
    } catch (const DecodeError& e) {
        logger().error("%{public}s: %{public}s is not decodable: %{public}s", name_, frame.selector, std::string(e.what()));
        return;
    } catch (const std::bad_alloc&) {
        // What the peer sent does not fit in memory: refused like an undecodable call.
        logger().error("%{public}s: %{public}s is not decodable: out of memory", name_, frame.selector);
        return;
    }
    CurrentScope scope(std::move(owner));
    invocation();
}

void ConnectionCore::deliverAnswer(const Frame& frame)
{
    PendingCall call;
    std::vector<ClassSet> classes;
    {
        std::lock_guard lock(mutex_);
        const auto it = pending_.find(frame.callId);
        if (it == pending_.end())
            return;  // a late answer: the call has had its error handler already
        call = std::move(it->second);
        pending_.erase(it);
        classes = remote_ ? remote_->classes(*call.method, true) : call.method->replyClasses;
    }
    std::vector<ArchiveNode> values;
    const bool parsed = parseArchive(frame.archive(), values, frame.bytes);
    if (frame.kind == FrameKind::Failure) {
        const bool known = parsed && values.size() == 1 && values[0].tag == Tag::Integer;
        if (call.onError)
            call.onError(connectionError(known ? values[0].integer : kConnectionReplyInvalid));
        return;
    }
    std::function<void()> answer;
    try {
        if (!parsed)
            throw DecodeError("malformed archive");
        answer = call.reply(values, classes);
    } catch (const DecodeError& e) {
        logger().error("%{public}s: the reply to %{public}s is not decodable: %{public}s", name_,
                       call.method->selector, std::string(e.what()));
        if (call.onError)
            call.onError(connectionError(kConnectionReplyInvalid));
        return;
    } catch (const std::bad_alloc&) {
        logger().error("%{public}s: the reply to %{public}s is not decodable: out of memory", name_, call.method->selector);
        if (call.onError)
            call.onError(connectionError(kConnectionReplyInvalid));
        return;
    }
    answer();
}

void ConnectionCore::sendReply(std::uint64_t callId, OutgoingFrame frame)
{
    if (frame.empty()) {
        sendFailure(callId, kConnectionReplyInvalid);
        return;
    }
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Established)
        channel_->send(std::move(frame));
}

void ConnectionCore::sendFailure(std::uint64_t callId, std::int64_t code)
{
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Established)
        channel_->send(failureFrame(callId, code));
}

void ConnectionCore::channelClosed(const std::shared_ptr<Channel>& channel, Channel::Read how)
{
    bool interrupted;
    Phase phase;
    {
        std::lock_guard lock(mutex_);
        if (channel_ != channel)
            return;
        phase = phase_;
        interrupted = client_ && how == Channel::Read::Ended && phase_ == Phase::Established;
    }
    // A client says how far its service let it come: a service closes a connection it will not take
    // before its challenge, and one it does not admit after the hello.
    if (client_ && how == Channel::Read::Ended) {
        const std::string peer = "pid " + std::to_string(channel->peerToken().pid());
        noteFailure(phase == Phase::AwaitingChallenge ? "the service (" + peer + ") closed the connection before its challenge"
                    : phase == Phase::AwaitingHello   ? "the service (" + peer + ") closed the connection after the hello, "
                                                        "without admitting this process"
                                                      : "the service (" + peer + ") closed the connection");
    }
    if (how == Channel::Read::Malformed) {
        logger().error("%{public}s: the peer sent a malformed frame", name_);
        noteFailure("the peer sent a malformed frame");
    }
    if (how == Channel::Read::Foreign) {
        if (witness_)
            witness_->heardAnotherProcess();
        logger().error("%{public}s: another process wrote on the socket of peer pid %d; closing its connection", name_,
                       static_cast<int>(channel->peerToken().pid()));
    }
    if (interrupted)
        interrupt();
    else
        invalidate(kConnectionInvalid);
}

bool ConnectionCore::everyCallSent() const
{
    std::lock_guard lock(mutex_);
    return phase_ == Phase::Invalidated ? !unsent_ : held_.empty() && (!channel_ || channel_->sentWhole());
}

std::string ConnectionCore::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

void ConnectionCore::noteFailure(std::string why)
{
    std::lock_guard lock(mutex_);
    failure_ = std::move(why);
}

std::vector<ConnectionCore::PendingCall> ConnectionCore::takePendingLocked()
{
    std::vector<PendingCall> calls;
    for (auto& [id, call] : pending_)
        calls.push_back(std::move(call));
    pending_.clear();
    return calls;
}

void ConnectionCore::fail(std::vector<PendingCall> calls, std::int64_t code)
{
    for (auto& call : calls)
        if (call.onError)
            call.onError(connectionError(code));
}

void ConnectionCore::interrupt()
{
    std::vector<PendingCall> calls;
    std::shared_ptr<Channel> channel;
    bool redial = false;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Invalidated || !channel_)
            return;
        channel = std::move(channel_);
        calls = takePendingLocked();
        phase_ = Phase::Disconnected;
        // Calls made after the loss wait for the next dial.
        if (!held_.empty()) {
            phase_ = Phase::Dialing;
            redial = true;
        }
    }
    channel->close();
    fail(std::move(calls), kConnectionInterrupted);
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Invalidated)
            handler = onInterrupt_;
    }
    if (handler)
        handler();
    if (redial)
        dial();
}

void ConnectionCore::invalidate(std::int64_t code)
{
    std::vector<PendingCall> calls;
    std::shared_ptr<Channel> channel;
    bool nothingToRun;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Invalidated)
            return;
        phase_ = Phase::Invalidated;
        channel = std::move(channel_);
        calls = takePendingLocked();
        unsent_ = !held_.empty();
        held_.clear();
        onInterrupt_ = nullptr;
        endChallengeWaitLocked();
        // A connection refused before anyone used it (most of those refused at the door) leaves nothing
        // for its queue to do, and takes no thread for it.
        nothingToRun = calls.empty() && !onInvalidate_ && !exportedObject_ && !keepAlive_;
    }
    if (channel) {
        // Closed first: from here on nothing more goes out, so what went whole is known for good.
        channel->close();
        if (!channel->sentWhole()) {
            std::lock_guard lock(mutex_);
            unsent_ = true;
        }
    }
    if (nothingToRun)
        return;
    auto self = shared_from_this();
    queue_->async([self = std::move(self), calls = std::move(calls), code]() mutable {
        self->fail(std::move(calls), code);
        std::function<void()> handler;
        std::shared_ptr<void> object;
        std::shared_ptr<Connection> keepAlive;
        {
            std::lock_guard lock(self->mutex_);
            handler = std::move(self->onInvalidate_);
            self->onInvalidate_ = nullptr;
            object = std::move(self->exportedObject_);
            keepAlive = std::move(self->keepAlive_);
        }
        if (handler)
            handler();
        // The exported object and the connection itself go last, outside the lock.
        object.reset();
        keepAlive.reset();
    });
}

}  // namespace detail

std::shared_ptr<Connection> Connection::create(std::string machServiceName)
{
    return create(std::move(machServiceName), Options());
}

std::shared_ptr<Connection> Connection::create(std::string machServiceName, Options options)
{
    auto core = std::make_shared<detail::ConnectionCore>(std::move(machServiceName), options);
    auto connection = std::make_shared<Connection>(Private{}, core);
    core->attach(connection);
    return connection;
}

Connection::Connection(Private, std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection()
{
    core_->invalidate(kConnectionInvalid);
}

const std::string& Connection::serviceName() const
{
    return core_->name();
}

void Connection::setExportedInterface(Interface interface)
{
    core_->setExportedInterface(std::move(interface));
}

void Connection::setExportedObject(const std::type_info& protocol, std::shared_ptr<void> object)
{
    core_->setExportedObject(protocol, std::move(object));
}

void Connection::setRemoteObjectInterface(Interface interface)
{
    core_->setRemoteObjectInterface(std::move(interface));
}

void Connection::setInterruptionHandler(std::function<void()> handler)
{
    core_->setInterruptionHandler(std::move(handler));
}

void Connection::setInvalidationHandler(std::function<void()> handler)
{
    core_->setInvalidationHandler(std::move(handler));
}

void Connection::setCodeSigningRequirement(const std::string& requirement)
{
    core_->setCodeSigningRequirement(requirement);
}

std::shared_ptr<void> Connection::makeProxy(const Protocol& protocol, std::function<void(const foundation::Error&)> handler)
{
    core_->checkRemoteProtocol(protocol);
    // The connection owns its core, so a Connection held by anyone is a shared one.
    auto endpoint = std::make_shared<detail::ProxyEndpoint>(core_->owner(), core_, std::move(handler));
    return protocol.makeProxy(std::move(endpoint));
}

void Connection::resume()
{
    core_->resume();
}

void Connection::invalidate()
{
    core_->invalidate(kConnectionInvalid);
}

bool Connection::everyCallSent() const
{
    return core_->everyCallSent();
}

std::string Connection::failure() const
{
    return core_->failure();
}

AuditToken Connection::auditToken() const
{
    return core_->token();
}

std::shared_ptr<Connection> Connection::currentConnection()
{
    return detail::current;
}

}  // namespace platform::xpc
