#pragma once
// The value objects that the extension and the desktop application exchange over the extension's XPC
// service: the application's commands, the one command result, and the events the extension sends back
// inside a `CRVNEvent` envelope. The application is built apart from this tree, so every class name,
// coder key, value kind and integer code here is part of the wire contract and must not change.
//
// Every property is written under a key equal to its name. Strings, arrays and dates are optional: nil
// (nullopt) is written as nothing and reads back as nil, never as an empty value; a missing integer,
// boolean or double reads as 0, false or 0.0. Nothing is validated on decoding: the receiver checks
// what it needs. Decoding fails the whole message (platform::xpc::DecodeError) only when a key holds
// another kind of value or an object of a class the interface does not admit.
//
// The passwords, responses and challenge cookies of `CRVNProvideCredsCommand`,
// `CRVNChallengeResponseCommand` and `CRVNChallengeEvent` are wiped when the object is released.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.hpp"
#include "platform/xpc/coder.hpp"

// The kind of an event envelope (its `eventType`), and which member it fills.
enum CRVNEventType : std::int64_t {
    CRVNEventTypeState = 0,
    CRVNEventTypeStats = 1,
    CRVNEventTypeError = 2,
    CRVNEventTypeChallenge = 3,
    CRVNEventTypeCredentialsRequest = 4,
    CRVNEventTypeInfo = 5,
};

// The `connectionState` of a state event.
enum CRVNConnectionState : std::int64_t {
    CRVNConnectionStateConnecting = 0,
    CRVNConnectionStateAuthPending = 1,
    CRVNConnectionStateGetConfig = 2,
    CRVNConnectionStateAssignIP = 3,
    CRVNConnectionStateResolve = 4,
    CRVNConnectionStateWait = 5,
    CRVNConnectionStateConnected = 6,
    CRVNConnectionStateReconnecting = 7,
    CRVNConnectionStatePause = 8,
    CRVNConnectionStateResume = 9,
    CRVNConnectionStateDisconnected = 10,
    CRVNConnectionStateFailed = 11,
};

// The `reason` of a credentials request.
enum CRVNCredentialsRequestReason : std::int64_t {
    CRVNCredentialsRequestReasonRequired = 0,
    CRVNCredentialsRequestReasonAuthFailed = 1,
    CRVNCredentialsRequestReasonStaticChallenge = 2,
    CRVNCredentialsRequestReasonServerLocked = 3,
    CRVNCredentialsRequestReasonPrivateKeyPassword = 4,
};

using CRVNString = std::optional<std::string>;

// ---- Commands (application -> extension) ----

struct CRVNConnectCommand {
    static constexpr std::string_view kClassName = "CRVNConnectCommand";
    CRVNString profileId;

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNConnectCommand> initWithCoder(platform::xpc::Decoder& decoder);
};

struct CRVNReconnectCommand {
    static constexpr std::string_view kClassName = "CRVNReconnectCommand";
    std::int64_t timeoutSeconds = 0;

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNReconnectCommand> initWithCoder(platform::xpc::Decoder& decoder);
};

struct CRVNAppControlCommand {
    static constexpr std::string_view kClassName = "CRVNAppControlCommand";
    CRVNString protocol;
    CRVNString message;

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNAppControlCommand> initWithCoder(platform::xpc::Decoder& decoder);
};

struct CRVNChallengeResponseCommand {
    static constexpr std::string_view kClassName = "CRVNChallengeResponseCommand";
    CRVNString response;  // secret

    CRVNChallengeResponseCommand() = default;
    CRVNChallengeResponseCommand(const CRVNChallengeResponseCommand&) = default;
    CRVNChallengeResponseCommand& operator=(const CRVNChallengeResponseCommand&) = default;
    ~CRVNChallengeResponseCommand();

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNChallengeResponseCommand> initWithCoder(platform::xpc::Decoder& decoder);
};

struct CRVNProvideCredsCommand {
    static constexpr std::string_view kClassName = "CRVNProvideCredsCommand";
    CRVNString username;
    CRVNString password;            // secret
    CRVNString privateKeyPassword;  // secret
    CRVNString proxyUsername;
    CRVNString proxyPassword;    // secret
    CRVNString response;         // secret
    CRVNString challengeCookie;  // secret

    CRVNProvideCredsCommand() = default;
    CRVNProvideCredsCommand(const CRVNProvideCredsCommand&) = default;
    CRVNProvideCredsCommand& operator=(const CRVNProvideCredsCommand&) = default;
    ~CRVNProvideCredsCommand();

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNProvideCredsCommand> initWithCoder(platform::xpc::Decoder& decoder);
};

// ---- The reply of every command ----

struct CRVNCommandResult {
    static constexpr std::string_view kClassName = "CRVNCommandResult";
    bool success = false;
    CRVNString errorMessage;  // nil on success

    static std::shared_ptr<CRVNCommandResult> successResult();
    // A failure; a nil message gives a failure without a message.
    static std::shared_ptr<CRVNCommandResult> failureWithMessage(CRVNString message);

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNCommandResult> initWithCoder(platform::xpc::Decoder& decoder);
};

// ---- Event payloads (extension -> application) ----

struct CRVNConnectionInfo {
    static constexpr std::string_view kClassName = "CRVNConnectionInfo";
    CRVNString serverIP;
    CRVNString clientIP;
    CRVNString vpnIP4;
    CRVNString vpnIP6;
    CRVNString gateway4;
    CRVNString gateway6;
    CRVNString tunName;
    CRVNString username;
    CRVNString serverHost;
    CRVNString serverProto;
    std::int64_t serverPort = 0;

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNConnectionInfo> initWithCoder(platform::xpc::Decoder& decoder);
};

struct CRVNStats {
    static constexpr std::string_view kClassName = "CRVNStats";
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    std::int64_t packetsIn = 0;
    std::int64_t packetsOut = 0;
    std::int64_t tunBytesIn = 0;
    std::int64_t tunBytesOut = 0;
    std::int64_t tunPacketsIn = 0;
    std::int64_t tunPacketsOut = 0;
    std::int64_t lastPacketReceived = 0;
    // Arrays of numbers; nil differs from empty.
    std::optional<platform::foundation::Array> speedDownload;
    std::optional<platform::foundation::Array> speedUpload;
    double duration = 0.0;  // seconds
    std::optional<platform::foundation::Date> connectionStarted;

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNStats> initWithCoder(platform::xpc::Decoder& decoder);
};

struct CRVNErrorEvent {
    static constexpr std::string_view kClassName = "CRVNErrorEvent";
    CRVNString errorCode;  // an upper-case code such as "USER_CHANGED"
    CRVNString errorMessage;

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNErrorEvent> initWithCoder(platform::xpc::Decoder& decoder);
};

struct CRVNChallengeEvent {
    static constexpr std::string_view kClassName = "CRVNChallengeEvent";
    CRVNString cookie;  // secret

    CRVNChallengeEvent() = default;
    CRVNChallengeEvent(const CRVNChallengeEvent&) = default;
    CRVNChallengeEvent& operator=(const CRVNChallengeEvent&) = default;
    ~CRVNChallengeEvent();

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNChallengeEvent> initWithCoder(platform::xpc::Decoder& decoder);
};

struct CRVNCredentialsRequestEvent {
    static constexpr std::string_view kClassName = "CRVNCredentialsRequestEvent";
    CRVNString profileId;
    std::int64_t reason = CRVNCredentialsRequestReasonRequired;
    bool hasStaticChallenge = false;

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNCredentialsRequestEvent> initWithCoder(platform::xpc::Decoder& decoder);
};

struct CRVNInfoEvent {
    static constexpr std::string_view kClassName = "CRVNInfoEvent";
    CRVNString protocol;
    CRVNString payload;

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNInfoEvent> initWithCoder(platform::xpc::Decoder& decoder);
};

// The envelope of every event; written in the order eventType, profileId, connectionState, then the
// six members. Each factory sets the type and fills the one matching member; the others stay nil and
// `connectionState` 0 (except for a state event).
struct CRVNEvent {
    static constexpr std::string_view kClassName = "CRVNEvent";
    std::int64_t eventType = CRVNEventTypeState;
    CRVNString profileId;
    std::int64_t connectionState = CRVNConnectionStateConnecting;
    std::shared_ptr<CRVNConnectionInfo> connectionInfo;
    std::shared_ptr<CRVNStats> stats;
    std::shared_ptr<CRVNErrorEvent> errorEvent;
    std::shared_ptr<CRVNChallengeEvent> challenge;
    std::shared_ptr<CRVNCredentialsRequestEvent> credentialsRequest;
    std::shared_ptr<CRVNInfoEvent> infoEvent;

    static std::shared_ptr<CRVNEvent> eventWithState(std::int64_t state, std::shared_ptr<CRVNConnectionInfo> info);
    static std::shared_ptr<CRVNEvent> eventWithStats(std::shared_ptr<CRVNStats> stats);
    static std::shared_ptr<CRVNEvent> eventWithError(std::shared_ptr<CRVNErrorEvent> error);
    static std::shared_ptr<CRVNEvent> eventWithChallenge(std::shared_ptr<CRVNChallengeEvent> challenge);
    static std::shared_ptr<CRVNEvent> eventWithCredentialsRequest(std::shared_ptr<CRVNCredentialsRequestEvent> request);
    static std::shared_ptr<CRVNEvent> eventWithInfoEvent(std::shared_ptr<CRVNInfoEvent> info);

    void encodeWithCoder(platform::xpc::Coder& coder) const;
    static std::shared_ptr<CRVNEvent> initWithCoder(platform::xpc::Decoder& decoder);
};
