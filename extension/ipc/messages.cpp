/*
 * Turns the messages between the application and the extension into keyed values on an XPC coder
 * and back. The two halves of a message must agree: encodeWithCoder writes the fields, and the
 * static initWithCoder builds a default object and fills it from the same keys, so a key or value
 * kind changed in one half breaks the other. Events travel inside a CRVNEvent, whose factories
 * pick the type and attach one payload, which is then encoded as a nested object. Objects that
 * hold secrets overwrite them in their destructors.
 */
#include "extension/ipc/messages.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace {

using platform::xpc::Coder;
using platform::xpc::Decoder;
using platform::xpc::PropertyClass;

// Overwrites the bytes in place and leaves the string's length and the optional as they were. A
// plain memset just before destruction is a dead store that an optimiser may drop; OPENSSL_cleanse
// is not dropped.
void wipe(CRVNString& secret)
{
    if (secret && !secret->empty())
        OPENSSL_cleanse(secret->data(), secret->size());
}

// Keeps nil apart from empty: nullopt writes no key at all, while an array without elements is
// still written. The speed lists of CRVNStats rely on this.
void encodeArray(Coder& coder, const std::optional<platform::foundation::Array>& array, std::string_view key)
{
    if (array)
        coder.encodeObject(platform::foundation::Value(*array), key);
}

// An array whose every element is a number; nil when the key is missing.
std::optional<platform::foundation::Array> decodeNumberArray(const Decoder& decoder, std::string_view key)
{
    // Number is listed for the elements, but that makes a lone number a listed class for the key
    // itself too. The asArray test below is what turns a value such as 5 under "speedUpload" into
    // a DecodeError.
    const auto value = decoder.decodeObjectOfClasses(key, {PropertyClass::Array, PropertyClass::Number});
    // An explicit null under the key counts the same as a missing key.
    if (!value || value->isNull())
        return std::nullopt;
    const auto* array = value->asArray();
    if (!array)
        throw platform::xpc::DecodeError("\"" + std::string(key) + "\" is not an array of numbers");
    return *array;
}

// Starts each object from the default member values in the header, so a factory has to set only
// what differs from them.
template <typename T>
std::shared_ptr<T> make()
{
    return std::make_shared<T>();
}

}  // namespace

// ---- Commands ----

void CRVNConnectCommand::encodeWithCoder(Coder& coder) const
{
    coder.encodeObject(profileId, "profileId");
}

// The decoding pattern used throughout: build a default object, then overwrite each member from
// its key. A DecodeError from the decoder passes straight to the caller, and the half-filled
// object is released on the way.
std::shared_ptr<CRVNConnectCommand> CRVNConnectCommand::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNConnectCommand>();
    object->profileId = decoder.decodeString("profileId");
    return object;
}

void CRVNReconnectCommand::encodeWithCoder(Coder& coder) const
{
    coder.encodeInteger(timeoutSeconds, "timeoutSeconds");
}

std::shared_ptr<CRVNReconnectCommand> CRVNReconnectCommand::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNReconnectCommand>();
    // No range is checked, so zero and negative values come through. A missing key reads as 0,
    // which the receiver cannot tell from a timeout of 0 that was sent.
    object->timeoutSeconds = decoder.decodeInteger("timeoutSeconds");
    return object;
}

void CRVNAppControlCommand::encodeWithCoder(Coder& coder) const
{
    coder.encodeObject(protocol, "protocol");
    coder.encodeObject(message, "message");
}

// Either string may be nil independently of the other, and decoding still succeeds.
std::shared_ptr<CRVNAppControlCommand> CRVNAppControlCommand::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNAppControlCommand>();
    object->protocol = decoder.decodeString("protocol");
    object->message = decoder.decodeString("message");
    return object;
}

// The copy operations are defaulted, so each copy owns its own bytes and clears them in its own
// destructor.
CRVNChallengeResponseCommand::~CRVNChallengeResponseCommand()
{
    wipe(response);
}

void CRVNChallengeResponseCommand::encodeWithCoder(Coder& coder) const
{
    coder.encodeObject(response, "response");
}

std::shared_ptr<CRVNChallengeResponseCommand> CRVNChallengeResponseCommand::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNChallengeResponseCommand>();
    object->response = decoder.decodeString("response");
    return object;
}

CRVNProvideCredsCommand::~CRVNProvideCredsCommand()
{
    // The loop goes over pointers because copies in the list would be wiped in place of the
    // members. The two user names are not treated as secrets. A new secret member must be added
    // here, since nothing else clears it.
    for (CRVNString* secret : {&password, &privateKeyPassword, &proxyPassword, &response, &challengeCookie})
        wipe(*secret);
}

void CRVNProvideCredsCommand::encodeWithCoder(Coder& coder) const
{
    coder.encodeObject(username, "username");
    coder.encodeObject(password, "password");
    coder.encodeObject(privateKeyPassword, "privateKeyPassword");
    coder.encodeObject(proxyUsername, "proxyUsername");
    coder.encodeObject(proxyPassword, "proxyPassword");
    coder.encodeObject(response, "response");
    coder.encodeObject(challengeCookie, "challengeCookie");
}

// If a later key throws, unwinding releases the object and its destructor wipes the secrets
// decoded up to then. That is why they are read straight into the members.
std::shared_ptr<CRVNProvideCredsCommand> CRVNProvideCredsCommand::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNProvideCredsCommand>();
    object->username = decoder.decodeString("username");
    object->password = decoder.decodeString("password");
    object->privateKeyPassword = decoder.decodeString("privateKeyPassword");
    object->proxyUsername = decoder.decodeString("proxyUsername");
    object->proxyPassword = decoder.decodeString("proxyPassword");
    object->response = decoder.decodeString("response");
    object->challengeCookie = decoder.decodeString("challengeCookie");
    return object;
}

// ---- Command result ----

std::shared_ptr<CRVNCommandResult> CRVNCommandResult::successResult()
{
    // errorMessage stays nil from the default, which is how a success is told to carry no message.
    auto result = make<CRVNCommandResult>();
    result->success = true;
    return result;
}

// success is not set here because it is false by default; changing that default would turn
// failures into successes.
std::shared_ptr<CRVNCommandResult> CRVNCommandResult::failureWithMessage(CRVNString message)
{
    auto result = make<CRVNCommandResult>();
    result->errorMessage = std::move(message);
    return result;
}

void CRVNCommandResult::encodeWithCoder(Coder& coder) const
{
    coder.encodeBool(success, "success");
    coder.encodeObject(errorMessage, "errorMessage");
}

// The two fields are not checked against each other, so a result with success true and a message
// decodes as it stands. The flag, not the presence of a message, decides the outcome.
std::shared_ptr<CRVNCommandResult> CRVNCommandResult::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNCommandResult>();
    object->success = decoder.decodeBool("success");
    object->errorMessage = decoder.decodeString("errorMessage");
    return object;
}

// ---- Event payloads ----

void CRVNConnectionInfo::encodeWithCoder(Coder& coder) const
{
    coder.encodeObject(serverIP, "serverIP");
    coder.encodeObject(clientIP, "clientIP");
    coder.encodeObject(vpnIP4, "vpnIP4");
    coder.encodeObject(vpnIP6, "vpnIP6");
    coder.encodeObject(gateway4, "gateway4");
    coder.encodeObject(gateway6, "gateway6");
    coder.encodeObject(tunName, "tunName");
    coder.encodeObject(username, "username");
    coder.encodeObject(serverHost, "serverHost");
    coder.encodeObject(serverProto, "serverProto");
    coder.encodeInteger(serverPort, "serverPort");
}

// Addresses, host and protocol stay as text and are not parsed here. A missing port reads as 0.
std::shared_ptr<CRVNConnectionInfo> CRVNConnectionInfo::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNConnectionInfo>();
    object->serverIP = decoder.decodeString("serverIP");
    object->clientIP = decoder.decodeString("clientIP");
    object->vpnIP4 = decoder.decodeString("vpnIP4");
    object->vpnIP6 = decoder.decodeString("vpnIP6");
    object->gateway4 = decoder.decodeString("gateway4");
    object->gateway6 = decoder.decodeString("gateway6");
    object->tunName = decoder.decodeString("tunName");
    object->username = decoder.decodeString("username");
    object->serverHost = decoder.decodeString("serverHost");
    object->serverProto = decoder.decodeString("serverProto");
    object->serverPort = decoder.decodeInteger("serverPort");
    return object;
}

void CRVNStats::encodeWithCoder(Coder& coder) const
{
    // The counters use the Int64 calls on both sides, whereas other messages use the Integer
    // calls. Keep each pair alike, because the value kind is part of the wire contract.
    coder.encodeInt64(bytesIn, "bytesIn");
    coder.encodeInt64(bytesOut, "bytesOut");
    coder.encodeInt64(packetsIn, "packetsIn");
    coder.encodeInt64(packetsOut, "packetsOut");
    coder.encodeInt64(tunBytesIn, "tunBytesIn");
    coder.encodeInt64(tunBytesOut, "tunBytesOut");
    coder.encodeInt64(tunPacketsIn, "tunPacketsIn");
    coder.encodeInt64(tunPacketsOut, "tunPacketsOut");
    coder.encodeInt64(lastPacketReceived, "lastPacketReceived");
    encodeArray(coder, speedDownload, "speedDownload");
    encodeArray(coder, speedUpload, "speedUpload");
    coder.encodeDouble(duration, "duration");
    coder.encodeObject(connectionStarted, "connectionStarted");
}

std::shared_ptr<CRVNStats> CRVNStats::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNStats>();
    object->bytesIn = decoder.decodeInt64("bytesIn");
    object->bytesOut = decoder.decodeInt64("bytesOut");
    object->packetsIn = decoder.decodeInt64("packetsIn");
    object->packetsOut = decoder.decodeInt64("packetsOut");
    object->tunBytesIn = decoder.decodeInt64("tunBytesIn");
    object->tunBytesOut = decoder.decodeInt64("tunBytesOut");
    object->tunPacketsIn = decoder.decodeInt64("tunPacketsIn");
    object->tunPacketsOut = decoder.decodeInt64("tunPacketsOut");
    object->lastPacketReceived = decoder.decodeInt64("lastPacketReceived");
    // A missing list stays nil and an empty one stays empty, while a list of the wrong kind fails
    // the whole statistics message.
    object->speedDownload = decodeNumberArray(decoder, "speedDownload");
    object->speedUpload = decodeNumberArray(decoder, "speedUpload");
    object->duration = decoder.decodeDouble("duration");
    object->connectionStarted = decoder.decodeDate("connectionStarted");
    return object;
}

void CRVNErrorEvent::encodeWithCoder(Coder& coder) const
{
    coder.encodeObject(errorCode, "errorCode");
    coder.encodeObject(errorMessage, "errorMessage");
}

std::shared_ptr<CRVNErrorEvent> CRVNErrorEvent::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNErrorEvent>();
    object->errorCode = decoder.decodeString("errorCode");
    object->errorMessage = decoder.decodeString("errorMessage");
    return object;
}

CRVNChallengeEvent::~CRVNChallengeEvent()
{
    wipe(cookie);
}

void CRVNChallengeEvent::encodeWithCoder(Coder& coder) const
{
    coder.encodeObject(cookie, "cookie");
}

std::shared_ptr<CRVNChallengeEvent> CRVNChallengeEvent::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNChallengeEvent>();
    object->cookie = decoder.decodeString("cookie");
    return object;
}

void CRVNCredentialsRequestEvent::encodeWithCoder(Coder& coder) const
{
    coder.encodeObject(profileId, "profileId");
    coder.encodeInteger(reason, "reason");
    coder.encodeBool(hasStaticChallenge, "hasStaticChallenge");
}

// A missing reason reads as 0, which is CRVNCredentialsRequestReasonRequired, the same as the
// member's default. Values outside the enum are kept as they are.
std::shared_ptr<CRVNCredentialsRequestEvent> CRVNCredentialsRequestEvent::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNCredentialsRequestEvent>();
    object->profileId = decoder.decodeString("profileId");
    object->reason = decoder.decodeInteger("reason");
    object->hasStaticChallenge = decoder.decodeBool("hasStaticChallenge");
    return object;
}

void CRVNInfoEvent::encodeWithCoder(Coder& coder) const
{
    coder.encodeObject(protocol, "protocol");
    coder.encodeObject(payload, "payload");
}

std::shared_ptr<CRVNInfoEvent> CRVNInfoEvent::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNInfoEvent>();
    object->protocol = decoder.decodeString("protocol");
    object->payload = decoder.decodeString("payload");
    return object;
}

// ---- Envelope ----

namespace {

// Common start of the event factories. profileId stays nil here and in the factories, so a caller
// that needs it on the wire must set it on the returned event.
std::shared_ptr<CRVNEvent> envelope(CRVNEventType type)
{
    auto event = make<CRVNEvent>();
    event->eventType = type;
    return event;
}

}  // namespace

// The only factory that sets connectionState. For example, state 6 gives eventType 0 and
// connectionState 6, the connected state. The state is not checked against the enum, and info may
// be null.
std::shared_ptr<CRVNEvent> CRVNEvent::eventWithState(std::int64_t state, std::shared_ptr<CRVNConnectionInfo> info)
{
    auto event = envelope(CRVNEventTypeState);
    event->connectionState = state;
    event->connectionInfo = std::move(info);
    return event;
}

std::shared_ptr<CRVNEvent> CRVNEvent::eventWithStats(std::shared_ptr<CRVNStats> stats)
{
    auto event = envelope(CRVNEventTypeStats);
    event->stats = std::move(stats);
    return event;
}

std::shared_ptr<CRVNEvent> CRVNEvent::eventWithError(std::shared_ptr<CRVNErrorEvent> error)
{
    auto event = envelope(CRVNEventTypeError);
    event->errorEvent = std::move(error);
    return event;
}

// The event shares the payload instead of copying it, so the cookie is wiped only when the last
// holder releases the challenge object.
std::shared_ptr<CRVNEvent> CRVNEvent::eventWithChallenge(std::shared_ptr<CRVNChallengeEvent> challenge)
{
    auto event = envelope(CRVNEventTypeChallenge);
    event->challenge = std::move(challenge);
    return event;
}

std::shared_ptr<CRVNEvent> CRVNEvent::eventWithCredentialsRequest(std::shared_ptr<CRVNCredentialsRequestEvent> request)
{
    auto event = envelope(CRVNEventTypeCredentialsRequest);
    event->credentialsRequest = std::move(request);
    return event;
}

std::shared_ptr<CRVNEvent> CRVNEvent::eventWithInfoEvent(std::shared_ptr<CRVNInfoEvent> info)
{
    auto event = envelope(CRVNEventTypeInfo);
    event->infoEvent = std::move(info);
    return event;
}

// Writes the same fields for every type, without looking at eventType. A statistics event
// therefore carries eventType 1 and connectionState 0, which is also the connecting state, so a
// receiver must look at the type before it reads the state.
void CRVNEvent::encodeWithCoder(Coder& coder) const
{
    coder.encodeInteger(eventType, "eventType");
    coder.encodeObject(profileId, "profileId");
    coder.encodeInteger(connectionState, "connectionState");
    coder.encodeObject(connectionInfo, "connectionInfo");
    coder.encodeObject(stats, "stats");
    coder.encodeObject(errorEvent, "errorEvent");
    coder.encodeObject(challenge, "challenge");
    coder.encodeObject(credentialsRequest, "credentialsRequest");
    coder.encodeObject(infoEvent, "infoEvent");
}

std::shared_ptr<CRVNEvent> CRVNEvent::initWithCoder(Decoder& decoder)
{
    auto object = make<CRVNEvent>();
    object->eventType = decoder.decodeInteger("eventType");
    object->profileId = decoder.decodeString("profileId");
    object->connectionState = decoder.decodeInteger("connectionState");
    // Each nested payload is requested as one exact class. Nothing ties it to eventType: an event
    // of type 2 may arrive with a null errorEvent, so the receiver must test the member before
    // using it.
    object->connectionInfo = decoder.decodeObjectOfClass<CRVNConnectionInfo>("connectionInfo");
    object->stats = decoder.decodeObjectOfClass<CRVNStats>("stats");
    object->errorEvent = decoder.decodeObjectOfClass<CRVNErrorEvent>("errorEvent");
    object->challenge = decoder.decodeObjectOfClass<CRVNChallengeEvent>("challenge");
    object->credentialsRequest = decoder.decodeObjectOfClass<CRVNCredentialsRequestEvent>("credentialsRequest");
    object->infoEvent = decoder.decodeObjectOfClass<CRVNInfoEvent>("infoEvent");
    return object;
}
