#pragma once
// The agent's XPC protocol, served to the application on the agent's own service and to the extension
// on the link the agent dials; and the extension's link protocol, which the agent calls on that link.
// Every method calls its reply block exactly once. Strings that the platform passes as nil arrive
// empty; an absent dictionary or profile text is a null Value or empty Data.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/data.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/value.hpp"
#include "platform/xpc/interface.hpp"

// The agent's own service, for the application.
inline constexpr const char* kAgentServiceName = "corvane.client.app.companiond.xpc";

class CRVNUserAgentXPC {
public:
    using Error = std::optional<platform::foundation::Error>;
    using ErrorReply = std::function<void(Error)>;
    using TextReply = std::function<void(std::optional<std::string>, Error)>;

    virtual ~CRVNUserAgentXPC() = default;

    // Credentials. `payload` maps field names to values (both strings).
    virtual void saveCredsForProfile(std::string profileId, platform::foundation::Value payload, ErrorReply reply) = 0;
    // The fields (a dictionary, or null), a CredsLoadResult and the store's error.
    virtual void loadCredsForProfile(std::string profileId,
                                     std::function<void(platform::foundation::Value, std::int64_t, Error)> reply) = 0;
    // The profile's text, or empty with an error.
    virtual void loadProfileBodyForProfile(std::string profileId,
                                           std::function<void(platform::foundation::Data, Error)> reply) = 0;
    virtual void deleteCredsForProfile(std::string profileId, ErrorReply reply) = 0;
    virtual void hasCredsForProfile(std::string profileId, std::function<void(bool, Error)> reply) = 0;

    // Certificates (PEM) and signatures (Base64) of the user's identities, named by key id.
    virtual void getCertToken(std::string keyId, TextReply reply) = 0;
    virtual void getCertSystemStorage(std::string alias, TextReply reply) = 0;
    virtual void signWithToken(std::string keyId, std::string dataB64, std::string algorithm, std::string hashalg,
                               TextReply reply) = 0;
    virtual void signWithSystemStorage(std::string alias, std::string dataB64, std::string algorithm,
                                       std::string hashalg, TextReply reply) = 0;

    // The extension's last service state (empty: remove it).
    virtual void persistLastEventJSON(std::string json, ErrorReply reply) = 0;

    // Banners and the application.
    virtual void captivePortalDetected(std::string url, ErrorReply reply) = 0;
    virtual void connectionEstablished(std::string serverName, ErrorReply reply) = 0;
    virtual void connectionEndedWithReply(ErrorReply reply) = 0;
    virtual void connectionDisconnectedWithReply(ErrorReply reply) = 0;
    virtual void connectionFailed(std::string code, std::string message, ErrorReply reply) = 0;
    virtual void launchAppWithReply(ErrorReply reply) = 0;
    virtual void presentNotification(std::string identifier, std::string title, std::string body, std::string action,
                                     std::string actionArg, bool suppressWhenFrontmost, ErrorReply reply) = 0;

    // The core's log lines (an array of strings).
    virtual void appendCoreLogLines(platform::foundation::Value lines, std::function<void(bool, Error)> reply) = 0;
    virtual void setCoreLogPaused(bool paused, ErrorReply reply) = 0;
    virtual void clearCoreLogWithReply(ErrorReply reply) = 0;
};

const platform::xpc::Protocol& xpcProtocol(CRVNUserAgentXPC*);

// Exported by the extension on the connection the agent dials; the reply says the link stands.
class CRVNAgentLinkProtocol {
public:
    virtual ~CRVNAgentLinkProtocol() = default;
    virtual void registerUserAgentWithReply(std::function<void()> reply) = 0;
};

const platform::xpc::Protocol& xpcProtocol(CRVNAgentLinkProtocol*);
