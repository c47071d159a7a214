/*
 * Ties the command, event and helper protocols to their XPC selectors and to proxies that forward
 * typed C++ calls. A proxy override passes its own member pointer to call, and the xpcProtocol
 * tables pair the same pointers with selector strings. commandInterface and eventInterface then
 * add to the command and event protocols the classes admitted for each coded argument or reply. A
 * new method therefore needs matching entries in the proxy and the table, and in the interface too
 * if it takes a coded object.
 */
#include "extension/ipc/command_protocol.hpp"

#include <utility>

namespace {

using P = CRVNCommandProtocol;
using Reply = P::Reply;

// The two acknowledgement selectors, told apart by their types.
constexpr auto kAckOptions = static_cast<void (P::*)(std::string, Reply)>(&P::ackOptionsProcessedForProfile);
// A bare pointer to the overloaded name would be ambiguous as a template argument. The proxy and
// the selector table share these constants, so both mean the same overload.
constexpr auto kAckOptionsWithScripts =
    static_cast<void (P::*)(std::string, bool, Reply)>(&P::ackOptionsProcessedForProfile);

// The sending side of the command protocol. No selector is spelled here; the strings stand in the
// table under the same member pointers.
class CommandProxy final : public platform::xpc::Proxy<P> {
public:
    using Proxy::Proxy;

    void connectWithCommand(std::shared_ptr<CRVNConnectCommand> command, Reply reply) override
    {
        call<&P::connectWithCommand>(std::move(command), std::move(reply));
    }
    void disconnectWithReply(Reply reply) override { call<&P::disconnectWithReply>(std::move(reply)); }
    void reconnectWithCommand(std::shared_ptr<CRVNReconnectCommand> command, Reply reply) override
    {
        call<&P::reconnectWithCommand>(std::move(command), std::move(reply));
    }
    // Pausing and resuming have the same signature, so naming the wrong member pointer in either
    // would still compile.
    void pauseWithReply(Reply reply) override { call<&P::pauseWithReply>(std::move(reply)); }
    void resumeWithReply(Reply reply) override { call<&P::resumeWithReply>(std::move(reply)); }
    void sendAppControl(std::shared_ptr<CRVNAppControlCommand> command, Reply reply) override
    {
        call<&P::sendAppControl>(std::move(command), std::move(reply));
    }
    void sendChallengeResponse(std::shared_ptr<CRVNChallengeResponseCommand> command, Reply reply) override
    {
        call<&P::sendChallengeResponse>(std::move(command), std::move(reply));
    }
    void requestStateSnapshotWithReply(Reply reply) override
    {
        call<&P::requestStateSnapshotWithReply>(std::move(reply));
    }
    void provideCredentials(std::shared_ptr<CRVNProvideCredsCommand> command, Reply reply) override
    {
        call<&P::provideCredentials>(std::move(command), std::move(reply));
    }
    void dismissLastEventWithReply(Reply reply) override { call<&P::dismissLastEventWithReply>(std::move(reply)); }
    void ackOptionsProcessedForProfile(std::string profileId, Reply reply) override
    {
        call<kAckOptions>(std::move(profileId), std::move(reply));
    }
    void ackOptionsProcessedForProfile(std::string profileId, bool hasDisconnectScripts, Reply reply) override
    {
        call<kAckOptionsWithScripts>(std::move(profileId), hasDisconnectScripts, std::move(reply));
    }
};

// The reply takes no arguments, so it can only signal completion and cannot carry an error back.
class EventProxy final : public platform::xpc::Proxy<CRVNEventProtocol> {
public:
    using Proxy::Proxy;
    void extensionEvent(std::shared_ptr<CRVNEvent> event, std::function<void()> reply) override
    {
        call<&CRVNEventProtocol::extensionEvent>(std::move(event), std::move(reply));
    }
};

// The sending side of the helper protocol. processAppVerifyBlock gets its list of installed
// applications through listInstalledAppsWithReply.
class HelperProxy final : public platform::xpc::Proxy<CRVNHelperXPCProtocol> {
public:
    using Proxy::Proxy;
    void processDpcRequestJSON(std::string json, Reply reply) override
    {
        call<&CRVNHelperXPCProtocol::processDpcRequestJSON>(std::move(json), std::move(reply));
    }
    void listInstalledAppsWithReply(Reply reply) override
    {
        call<&CRVNHelperXPCProtocol::listInstalledAppsWithReply>(std::move(reply));
    }
};

// Takes the name from the type's own constant, so the class lists below hold no second spelling of
// it.
template <typename T>
std::string className()
{
    return std::string(T::kClassName);
}

}  // namespace

// The pointer parameter only selects the overload by its type; its value is not used.
const platform::xpc::Protocol& xpcProtocol(CRVNCommandProtocol*)
{
    using platform::xpc::method;
    // Built once, on the first call, and kept for the life of the process, so the returned
    // reference stays valid. Each colon in a selector stands for one parameter, the reply
    // included: "ackOptionsProcessedForProfile:hasDisconnectScripts:reply:" has three, for the
    // string, the bool and the reply block.
    static const auto protocol = platform::xpc::Protocol::make<P, CommandProxy>({
        method<&P::connectWithCommand>("connectWithCommand:reply:"),
        method<&P::disconnectWithReply>("disconnectWithReply:"),
        method<&P::reconnectWithCommand>("reconnectWithCommand:reply:"),
        method<&P::pauseWithReply>("pauseWithReply:"),
        method<&P::resumeWithReply>("resumeWithReply:"),
        method<&P::sendAppControl>("sendAppControl:reply:"),
        method<&P::sendChallengeResponse>("sendChallengeResponse:reply:"),
        method<&P::requestStateSnapshotWithReply>("requestStateSnapshotWithReply:"),
        method<&P::provideCredentials>("provideCredentials:reply:"),
        method<&P::dismissLastEventWithReply>("dismissLastEventWithReply:"),
        method<kAckOptions>("ackOptionsProcessedForProfile:reply:"),
        method<kAckOptionsWithScripts>("ackOptionsProcessedForProfile:hasDisconnectScripts:reply:"),
    });
    return protocol;
}

const platform::xpc::Protocol& xpcProtocol(CRVNEventProtocol*)
{
    static const auto protocol = platform::xpc::Protocol::make<CRVNEventProtocol, EventProxy>({
        platform::xpc::method<&CRVNEventProtocol::extensionEvent>("extensionEvent:reply:"),
    });
    return protocol;
}

const platform::xpc::Protocol& xpcProtocol(CRVNHelperXPCProtocol*)
{
    using H = CRVNHelperXPCProtocol;
    static const auto protocol = platform::xpc::Protocol::make<H, HelperProxy>({
        platform::xpc::method<&H::processDpcRequestJSON>("processDpcRequestJSON:reply:"),
        platform::xpc::method<&H::listInstalledAppsWithReply>("listInstalledAppsWithReply:"),
    });
    return protocol;
}

// Builds a new interface on each call, so a caller can change its copy without affecting others.
platform::xpc::Interface commandInterface()
{
    auto interface = platform::xpc::Interface::of<P>();
    // Index 0 is the command object, and the final false means the call's arguments rather than
    // the reply's. The five methods that take a command object are listed by hand, with selectors
    // spelled as in the table; the reply class is set by a loop over the table, so it reaches a
    // newly added method by itself.
    interface.setClasses({className<CRVNConnectCommand>()}, "connectWithCommand:reply:", 0, false);
    interface.setClasses({className<CRVNReconnectCommand>()}, "reconnectWithCommand:reply:", 0, false);
    interface.setClasses({className<CRVNAppControlCommand>()}, "sendAppControl:reply:", 0, false);
    interface.setClasses({className<CRVNChallengeResponseCommand>()}, "sendChallengeResponse:reply:", 0, false);
    interface.setClasses({className<CRVNProvideCredsCommand>()}, "provideCredentials:reply:", 0, false);
    // Strings are always admitted; the result is the one coded class of every reply.
    for (const auto& m : interface.protocol().methods())
        interface.setClasses({className<CRVNCommandResult>()}, m.selector, 0, true);
    return interface;
}

// Unlike commandInterface, this hands out one shared constant object.
const platform::xpc::Interface& eventInterface()
{
    // The lambda finishes the setup before the constant is initialized, so no thread sees an
    // interface without its class list.
    static const platform::xpc::Interface interface = [] {
        auto built = platform::xpc::Interface::of<CRVNEventProtocol>();
        // The list applies to argument 0 and the objects carried inside it, so a new payload class
        // has to be added here as well. The reply has no arguments and needs no list.
        built.setClasses({className<CRVNEvent>(), className<CRVNConnectionInfo>(), className<CRVNStats>(),
                          className<CRVNErrorEvent>(), className<CRVNChallengeEvent>(),
                          className<CRVNCredentialsRequestEvent>(), className<CRVNInfoEvent>()},
                         "extensionEvent:reply:", 0, false);
        return built;
    }();
    return interface;
}
