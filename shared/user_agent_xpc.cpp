/*
 * Describes two XPC protocols to the platform's XPC layer and supplies the calling side of each. A
 * proxy class implements its interface by forwarding the arguments, reply callback last, to the
 * inherited call, which is told the method by its member pointer. The xpcProtocol overloads pair
 * the same member pointers with selector strings and name the proxy type to use. A method
 * therefore appears in the interface, the proxy and the table, and the three must be changed
 * together.
 */
#include "shared/user_agent_xpc.hpp"

namespace {

using platform::foundation::Data;
using platform::foundation::Value;

// The interface's methods are pure virtual, so one added there without an override here leaves
// this class abstract and impossible to create. The selector strings stay out of this class; they
// stand only in the table further down.
class UserAgentProxy final : public platform::xpc::Proxy<CRVNUserAgentXPC> {
public:
    using Proxy::Proxy;

    // Parameters arrive by value and are moved on, so this layer makes no further copy of the
    // payload or of what the reply has captured.
    void saveCredsForProfile(std::string profileId, Value payload, ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::saveCredsForProfile>(std::move(profileId), std::move(payload), std::move(reply));
    }
    // The reply hands back three values but is itself one argument, so the selector has a single
    // reply part.
    void loadCredsForProfile(std::string profileId, std::function<void(Value, std::int64_t, Error)> reply) override
    {
        call<&CRVNUserAgentXPC::loadCredsForProfile>(std::move(profileId), std::move(reply));
    }
    void loadProfileBodyForProfile(std::string profileId, std::function<void(Data, Error)> reply) override
    {
        call<&CRVNUserAgentXPC::loadProfileBodyForProfile>(std::move(profileId), std::move(reply));
    }
    void deleteCredsForProfile(std::string profileId, ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::deleteCredsForProfile>(std::move(profileId), std::move(reply));
    }
    void hasCredsForProfile(std::string profileId, std::function<void(bool, Error)> reply) override
    {
        call<&CRVNUserAgentXPC::hasCredsForProfile>(std::move(profileId), std::move(reply));
    }
    void getCertToken(std::string keyId, TextReply reply) override
    {
        call<&CRVNUserAgentXPC::getCertToken>(std::move(keyId), std::move(reply));
    }
    void getCertSystemStorage(std::string alias, TextReply reply) override
    {
        call<&CRVNUserAgentXPC::getCertSystemStorage>(std::move(alias), std::move(reply));
    }
    // The four strings share a type, so the compiler cannot notice two of them swapped; their
    // order must stay that of the interface and of the selector parts.
    void signWithToken(std::string keyId, std::string dataB64, std::string algorithm, std::string hashalg,
                       TextReply reply) override
    {
        call<&CRVNUserAgentXPC::signWithToken>(std::move(keyId), std::move(dataB64), std::move(algorithm),
                                               std::move(hashalg), std::move(reply));
    }
    // Same order as signWithToken, with the alias in the place of the key id.
    void signWithSystemStorage(std::string alias, std::string dataB64, std::string algorithm, std::string hashalg,
                               TextReply reply) override
    {
        call<&CRVNUserAgentXPC::signWithSystemStorage>(std::move(alias), std::move(dataB64), std::move(algorithm),
                                                       std::move(hashalg), std::move(reply));
    }
    void persistLastEventJSON(std::string json, ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::persistLastEventJSON>(std::move(json), std::move(reply));
    }
    void captivePortalDetected(std::string url, ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::captivePortalDetected>(std::move(url), std::move(reply));
    }
    void connectionEstablished(std::string serverName, ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::connectionEstablished>(std::move(serverName), std::move(reply));
    }
    // With the reply as the only argument, the selector is the method name and one colon.
    void connectionEndedWithReply(ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::connectionEndedWithReply>(std::move(reply));
    }
    void connectionDisconnectedWithReply(ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::connectionDisconnectedWithReply>(std::move(reply));
    }
    // The selector has no part named for the code: its first part, connectionFailed, carries it,
    // and message carries the second string.
    void connectionFailed(std::string code, std::string message, ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::connectionFailed>(std::move(code), std::move(message), std::move(reply));
    }
    void launchAppWithReply(ErrorReply reply) override { call<&CRVNUserAgentXPC::launchAppWithReply>(std::move(reply)); }
    // Five strings come before the flag, again told apart by position alone. The flag is a plain
    // bool, so there is nothing to move.
    void presentNotification(std::string identifier, std::string title, std::string body, std::string action,
                             std::string actionArg, bool suppressWhenFrontmost, ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::presentNotification>(std::move(identifier), std::move(title), std::move(body),
                                                     std::move(action), std::move(actionArg), suppressWhenFrontmost,
                                                     std::move(reply));
    }
    void appendCoreLogLines(Value lines, std::function<void(bool, Error)> reply) override
    {
        call<&CRVNUserAgentXPC::appendCoreLogLines>(std::move(lines), std::move(reply));
    }
    void setCoreLogPaused(bool paused, ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::setCoreLogPaused>(paused, std::move(reply));
    }
    void clearCoreLogWithReply(ErrorReply reply) override
    {
        call<&CRVNUserAgentXPC::clearCoreLogWithReply>(std::move(reply));
    }
};

// The calling side of the link protocol. Its reply takes no arguments, so unlike the error replies
// above it has no place to report a failure.
class AgentLinkProxy final : public platform::xpc::Proxy<CRVNAgentLinkProtocol> {
public:
    using Proxy::Proxy;
    void registerUserAgentWithReply(std::function<void()> reply) override
    {
        call<&CRVNAgentLinkProtocol::registerUserAgentWithReply>(std::move(reply));
    }
};

}  // namespace

// The pointer is unnamed and never read: its type alone selects the overload, so a null pointer of
// the interface type is enough to call it.
const platform::xpc::Protocol& xpcProtocol(CRVNUserAgentXPC*)
{
    using P = CRVNUserAgentXPC;
    using platform::xpc::method;
    // Built on the first call and kept until the program ends; C++ makes this initialisation
    // happen once even when threads race to it. A selector has one colon for each C++ parameter,
    // the reply included: saveCredsForProfile:payload:reply: has three, for profileId, payload and
    // reply. Adding a parameter means adding a selector part.
    static const auto protocol = platform::xpc::Protocol::make<P, UserAgentProxy>({
        method<&P::saveCredsForProfile>("saveCredsForProfile:payload:reply:"),
        method<&P::loadCredsForProfile>("loadCredsForProfile:reply:"),
        method<&P::loadProfileBodyForProfile>("loadProfileBodyForProfile:reply:"),
        method<&P::deleteCredsForProfile>("deleteCredsForProfile:reply:"),
        method<&P::hasCredsForProfile>("hasCredsForProfile:reply:"),
        method<&P::getCertToken>("getCertToken:reply:"),
        method<&P::getCertSystemStorage>("getCertSystemStorage:reply:"),
        method<&P::signWithToken>("signWithToken:dataB64:algorithm:hashalg:reply:"),
        method<&P::signWithSystemStorage>("signWithSystemStorage:dataB64:algorithm:hashalg:reply:"),
        method<&P::persistLastEventJSON>("persistLastEventJSON:reply:"),
        method<&P::captivePortalDetected>("captivePortalDetected:reply:"),
        method<&P::connectionEstablished>("connectionEstablished:reply:"),
        method<&P::connectionEndedWithReply>("connectionEndedWithReply:"),
        method<&P::connectionDisconnectedWithReply>("connectionDisconnectedWithReply:"),
        method<&P::connectionFailed>("connectionFailed:message:reply:"),
        method<&P::launchAppWithReply>("launchAppWithReply:"),
        method<&P::presentNotification>("presentNotification:title:body:action:actionArg:suppressWhenFrontmost:reply:"),
        method<&P::appendCoreLogLines>("appendCoreLogLines:reply:"),
        method<&P::setCoreLogPaused>("setCoreLogPaused:reply:"),
        method<&P::clearCoreLogWithReply>("clearCoreLogWithReply:"),
    });
    // The reference stays valid after the return because the object is static.
    return protocol;
}

const platform::xpc::Protocol& xpcProtocol(CRVNAgentLinkProtocol*)
{
    using P = CRVNAgentLinkProtocol;
    // A separate static from the one in the other overload, so either protocol can be built
    // without the other.
    static const auto protocol = platform::xpc::Protocol::make<P, AgentLinkProxy>({
        platform::xpc::method<&P::registerUserAgentWithReply>("registerUserAgentWithReply:"),
    });
    return protocol;
}
