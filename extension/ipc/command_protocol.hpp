#pragma once
// The XPC protocols the extension declares: `CRVNCommandProtocol`, which it exports to the desktop
// application; `CRVNEventProtocol`, which the application exports and the extension calls with events;
// and `CRVNHelperXPCProtocol`, which the privileged helper tool exports. The agent's protocols live in
// shared/user_agent_xpc.hpp.
//
// The interfaces returned here carry the class sets each argument admits; the XPC layer refuses any
// other class before a method runs, so a command or event of the wrong shape never reaches the code.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "extension/ipc/messages.hpp"
#include "platform/foundation/error.hpp"
#include "platform/xpc/interface.hpp"

// The application's commands. Every reply block takes exactly one result and is called exactly once.
class CRVNCommandProtocol {
public:
    using Reply = std::function<void(std::shared_ptr<CRVNCommandResult>)>;

    virtual ~CRVNCommandProtocol() = default;
    virtual void connectWithCommand(std::shared_ptr<CRVNConnectCommand> command, Reply reply) = 0;
    virtual void disconnectWithReply(Reply reply) = 0;
    virtual void reconnectWithCommand(std::shared_ptr<CRVNReconnectCommand> command, Reply reply) = 0;
    virtual void pauseWithReply(Reply reply) = 0;
    virtual void resumeWithReply(Reply reply) = 0;
    virtual void sendAppControl(std::shared_ptr<CRVNAppControlCommand> command, Reply reply) = 0;
    virtual void sendChallengeResponse(std::shared_ptr<CRVNChallengeResponseCommand> command, Reply reply) = 0;
    virtual void requestStateSnapshotWithReply(Reply reply) = 0;
    virtual void provideCredentials(std::shared_ptr<CRVNProvideCredsCommand> command, Reply reply) = 0;
    virtual void dismissLastEventWithReply(Reply reply) = 0;
    // Two selectors share the first keyword: `ackOptionsProcessedForProfile:reply:` and
    // `ackOptionsProcessedForProfile:hasDisconnectScripts:reply:`.
    virtual void ackOptionsProcessedForProfile(std::string profileId, Reply reply) = 0;
    virtual void ackOptionsProcessedForProfile(std::string profileId, bool hasDisconnectScripts, Reply reply) = 0;
};

const platform::xpc::Protocol& xpcProtocol(CRVNCommandProtocol*);

// Events to the application; the reply is its acknowledgement.
class CRVNEventProtocol {
public:
    virtual ~CRVNEventProtocol() = default;
    virtual void extensionEvent(std::shared_ptr<CRVNEvent> event, std::function<void()> reply) = 0;
};

const platform::xpc::Protocol& xpcProtocol(CRVNEventProtocol*);

// The privileged helper tool's requests; each answers a JSON text or an error.
class CRVNHelperXPCProtocol {
public:
    using Reply = std::function<void(std::optional<std::string>, std::optional<platform::foundation::Error>)>;

    virtual ~CRVNHelperXPCProtocol() = default;
    virtual void processDpcRequestJSON(std::string json, Reply reply) = 0;
    virtual void listInstalledAppsWithReply(Reply reply) = 0;
};

const platform::xpc::Protocol& xpcProtocol(CRVNHelperXPCProtocol*);

// `CRVNCommandProtocol` with its admitted classes: each command argument its own class, each reply the
// result (and strings).
platform::xpc::Interface commandInterface();
// `CRVNEventProtocol` whose event argument admits the envelope and the six payload classes (besides
// arrays, numbers, dates, data and strings, which are always admitted). Built once per process.
const platform::xpc::Interface& eventInterface();
