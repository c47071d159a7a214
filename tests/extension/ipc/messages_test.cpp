// The value classes the extension and the application exchange: every class keeps every property
// through an archive under its exact key, missing keys read as nil or zero, the factories fill one
// member, and a class or value kind outside what an argument admits fails the whole message.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "extension/ipc/command_protocol.hpp"
#include "extension/ipc/messages.hpp"
#include "tests/support/coded_archive.hpp"

namespace {

using corvane::test::archiveOf;
using corvane::test::objectOf;
namespace fd = platform::foundation;
namespace xpc = platform::xpc;

// Turns message objects into archive bytes and back, and compares both the bytes and single
// members. The builders whose names begin with full supply objects with their members set,
// memberKeys reads an archive without the message classes, and expectRoundTrip joins the two
// checks. Archives written by hand through ArchiveWriter and Coder cover absent keys and members
// of the wrong kind. The set of admitted classes for events is taken from the real event
// interface, so these tests follow what its argument accepts. The tests share no mutable objects,
// as each builder call makes new ones.
const xpc::ClassSet& eventClasses()
{
    const auto& interface = eventInterface();
    // The selector text has to match the protocol's own, because the result of the lookup is
    // dereferenced at once. Entry 0 belongs to the event, the message's first argument.
    return interface.classes(*interface.protocol().find(std::string_view("extensionEvent:reply:")), false)[0];
}

// Parses the bytes into plain nodes and returns the keys of the first one in archive order, so a
// renamed or reordered key shows up even if the class could still read it. A failed parse is
// recorded without stopping, and the empty list returned then makes the caller's comparison fail
// instead of indexing into nothing.
std::vector<std::string> memberKeys(const std::vector<std::uint8_t>& bytes)
{
    std::vector<xpc::ArchiveNode> values;
    EXPECT_TRUE(xpc::parseArchive(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), values));
    return values.empty() ? std::vector<std::string>{} : std::vector<std::string>(values[0].keys.begin(), values[0].keys.end());
}

// Each member gets a different value. If decoding mixed up two keys, encoding the result again
// would give other bytes, which equal values would hide.
std::shared_ptr<CRVNConnectionInfo> fullInfo()
{
    auto info = std::make_shared<CRVNConnectionInfo>();
    info->serverIP = "198.51.100.7";
    info->clientIP = "203.0.113.9";
    info->vpnIP4 = "10.8.0.2";
    info->vpnIP6 = "fd00::2";
    info->gateway4 = "10.8.0.1";
    info->gateway6 = "fd00::1";
    info->tunName = "utun4";
    info->username = "alice";
    info->serverHost = "vpn.example.net";
    info->serverProto = "UDPv4";
    info->serverPort = 1194;
    return info;
}

std::shared_ptr<CRVNStats> fullStats()
{
    auto stats = std::make_shared<CRVNStats>();
    stats->bytesIn = 1;
    stats->bytesOut = 2;
    stats->packetsIn = 3;
    stats->packetsOut = 4;
    stats->tunBytesIn = 5;
    stats->tunBytesOut = 6;
    stats->tunPacketsIn = 7;
    stats->tunPacketsOut = 8;
    // The largest signed 64-bit integer has no exact double, so any detour through floating point
    // would change it.
    stats->lastPacketReceived = INT64_MAX;
    // Speeds may be integers or fractions, so one of each goes into the array.
    stats->speedDownload = fd::Array{fd::Value(std::int64_t{12}), fd::Value(3.5)};
    // An empty array is not the same as an absent one: this must come back as present with no
    // elements.
    stats->speedUpload = fd::Array{};
    // 61.25 is exact in binary (245 / 4), as is 3.5 above, so exact comparison after decoding is
    // sound.
    stats->duration = 61.25;
    stats->connectionStarted = fd::Date(std::chrono::system_clock::time_point(std::chrono::seconds(1735689600)));
    return stats;
}

// The state factory sets the type, the state and the connection info; the rest is filled in by
// hand. No single factory gives such an event, but it puts all nine keys and every nested class
// into one archive.
std::shared_ptr<CRVNEvent> fullEvent()
{
    auto event = CRVNEvent::eventWithState(CRVNConnectionStateConnected, fullInfo());
    event->profileId = "work";
    event->stats = fullStats();
    event->errorEvent = std::make_shared<CRVNErrorEvent>(CRVNErrorEvent{"USER_CHANGED", "console user changed"});
    event->challenge = std::make_shared<CRVNChallengeEvent>();
    event->challenge->cookie = "CRV1:R,E:c2Vzc2lvbg==:dXNlcg==:Enter PIN";
    event->credentialsRequest = std::make_shared<CRVNCredentialsRequestEvent>(
        CRVNCredentialsRequestEvent{"work", CRVNCredentialsRequestReasonServerLocked, true});
    event->infoEvent = std::make_shared<CRVNInfoEvent>(CRVNInfoEvent{"WEB_AUTH", "https://example.net/login"});
    return event;
}

// Encodes `object`, decodes it as its class, and expects the same archive again and `keys` in order.
template <typename T>
void expectRoundTrip(const T& object, const std::vector<std::string>& keys, const xpc::ClassSet& admitted)
{
    // Several classes go through this one helper, so the trace says which of them failed.
    SCOPED_TRACE(std::string(T::kClassName));
    const auto bytes = archiveOf(object);
    EXPECT_EQ(memberKeys(bytes), keys);
    const auto decoded = objectOf<T>(bytes, admitted);
    // A fatal failure here leaves only this helper; the calling test goes on with its next class.
    ASSERT_TRUE(decoded);
    // Comparing bytes covers every encoded member without naming it: one lost while decoding is
    // missing or zero when encoded again.
    EXPECT_EQ(archiveOf(*decoded), bytes);
}

TEST(MessageModel, EveryClassKeepsEveryPropertyUnderItsKey)
{
    CRVNProvideCredsCommand creds;
    creds.username = "alice";
    // The two escaped bytes are one non-ASCII character in UTF-8. The escape ends before the s,
    // which is not a hexadecimal digit.
    creds.password = "pa\xc3\xa4ss";
    // Set but empty, which must not turn into nil on the way; the last check of this test reads it
    // back.
    creds.privateKeyPassword = "";
    creds.proxyUsername = "proxy";
    creds.proxyPassword = "proxy-secret";
    creds.response = "123456";
    creds.challengeCookie = "cookie";
    CRVNChallengeResponseCommand response;
    response.response = "654321";

    expectRoundTrip(CRVNConnectCommand{"work"}, {"profileId"}, {"CRVNConnectCommand"});
    // A negative number shows that the sign survives.
    expectRoundTrip(CRVNReconnectCommand{-30}, {"timeoutSeconds"}, {"CRVNReconnectCommand"});
    expectRoundTrip(CRVNAppControlCommand{"com.example", "hello\nworld"}, {"protocol", "message"},
                    {"CRVNAppControlCommand"});
    expectRoundTrip(response, {"response"}, {"CRVNChallengeResponseCommand"});
    expectRoundTrip(creds,
                    {"username", "password", "privateKeyPassword", "proxyUsername", "proxyPassword", "response",
                     "challengeCookie"},
                    {"CRVNProvideCredsCommand"});
    expectRoundTrip(*CRVNCommandResult::failureWithMessage("no active tunnel"), {"success", "errorMessage"},
                    {"CRVNCommandResult"});
    expectRoundTrip(*fullInfo(),
                    {"serverIP", "clientIP", "vpnIP4", "vpnIP6", "gateway4", "gateway6", "tunName", "username",
                     "serverHost", "serverProto", "serverPort"},
                    eventClasses());
    expectRoundTrip(*fullStats(),
                    {"bytesIn", "bytesOut", "packetsIn", "packetsOut", "tunBytesIn", "tunBytesOut", "tunPacketsIn",
                     "tunPacketsOut", "lastPacketReceived", "speedDownload", "speedUpload", "duration",
                     "connectionStarted"},
                    eventClasses());
    expectRoundTrip(*fullEvent(),
                    {"eventType", "profileId", "connectionState", "connectionInfo", "stats", "errorEvent", "challenge",
                     "credentialsRequest", "infoEvent"},
                    eventClasses());

    // The round trips above compare archives with archives, so an error made alike in both
    // directions could pass. These checks read decoded members directly.
    const auto decoded = objectOf<CRVNEvent>(archiveOf(*fullEvent()), eventClasses());
    EXPECT_EQ(decoded->connectionInfo->serverPort, 1194);
    EXPECT_EQ(decoded->stats->lastPacketReceived, INT64_MAX);
    ASSERT_TRUE(decoded->stats->speedUpload);
    EXPECT_TRUE(decoded->stats->speedUpload->empty());
    EXPECT_EQ(decoded->stats->speedDownload->at(1).doubleValue(), 3.5);
    EXPECT_EQ(decoded->stats->connectionStarted, fullStats()->connectionStarted);
    EXPECT_EQ(decoded->challenge->cookie, fullEvent()->challenge->cookie);
    EXPECT_EQ(decoded->credentialsRequest->reason, CRVNCredentialsRequestReasonServerLocked);
    EXPECT_TRUE(decoded->credentialsRequest->hasStaticChallenge);
    EXPECT_EQ(decoded->infoEvent->payload, "https://example.net/login");
    EXPECT_EQ(objectOf<CRVNProvideCredsCommand>(archiveOf(creds), {"CRVNProvideCredsCommand"})->privateKeyPassword,
              std::optional<std::string>(""));
}

// An object of `className` with no members at all.
std::vector<std::uint8_t> emptyObject(std::string_view className)
{
    std::vector<std::uint8_t> bytes;
    xpc::ArchiveWriter writer(bytes);
    // beginObject runs first, being an argument, and yields the position at which endCount then
    // records the count of zero members.
    writer.endCount(writer.beginObject(className), 0);
    return bytes;
}

TEST(MessageModel, MissingKeysReadAsNilOrZero)
{
    const auto creds = objectOf<CRVNProvideCredsCommand>(emptyObject("CRVNProvideCredsCommand"), {"CRVNProvideCredsCommand"});
    for (const auto* field : {&creds->username, &creds->password, &creds->privateKeyPassword, &creds->proxyUsername,
                              &creds->proxyPassword, &creds->response, &creds->challengeCookie})
        EXPECT_FALSE(field->has_value());
    EXPECT_EQ(objectOf<CRVNReconnectCommand>(emptyObject("CRVNReconnectCommand"), {"CRVNReconnectCommand"})->timeoutSeconds, 0);
    const auto result = objectOf<CRVNCommandResult>(emptyObject("CRVNCommandResult"), {"CRVNCommandResult"});
    EXPECT_FALSE(result->success);
    EXPECT_FALSE(result->errorMessage);
    const auto stats = objectOf<CRVNStats>(emptyObject("CRVNStats"), eventClasses());
    EXPECT_EQ(stats->bytesIn, 0);
    EXPECT_EQ(stats->duration, 0.0);
    EXPECT_FALSE(stats->speedDownload);
    EXPECT_FALSE(stats->connectionStarted);

    // The application left proxyPassword unset: it stays nil, not empty.
    CRVNProvideCredsCommand partial;
    partial.username = "alice";
    partial.password = "secret";
    const auto decoded = objectOf<CRVNProvideCredsCommand>(archiveOf(partial), {"CRVNProvideCredsCommand"});
    EXPECT_EQ(decoded->password, "secret");
    EXPECT_FALSE(decoded->proxyPassword);

    // A statistics event: type 1 and its stats only.
    std::vector<std::uint8_t> bytes;
    // Written by hand so that only two keys exist in the archive, whatever the class's own encoder
    // would do with unset members.
    xpc::ArchiveWriter writer(bytes);
    const auto at = writer.beginObject("CRVNEvent");
    xpc::Coder coder(writer);
    coder.encodeInteger(1, "eventType");
    coder.encodeObject(fullStats(), "stats");
    // The count is known only after the last member is written, 2 here, so this call has to come
    // last.
    writer.endCount(at, coder.memberCount());
    const auto event = objectOf<CRVNEvent>(bytes, eventClasses());
    EXPECT_EQ(event->eventType, CRVNEventTypeStats);
    // The state key was never written, so this zero stands for absence and not for a state that
    // was sent.
    EXPECT_EQ(event->connectionState, 0);
    EXPECT_TRUE(event->stats);
    // The optional and the pointers are tested for presence, so even an empty profileId would fail
    // here.
    EXPECT_FALSE(event->profileId || event->connectionInfo || event->errorEvent || event->challenge ||
                 event->credentialsRequest || event->infoEvent);
}

TEST(MessageModel, FactoriesSetTheTypeAndFillOneMember)
{
    // Pairs an event with the type its factory should set and the position of the one payload it
    // should fill.
    struct Case {
        std::shared_ptr<CRVNEvent> event;
        std::int64_t type;
        int member;  // index into the members below
    };
    const Case cases[] = {
        {CRVNEvent::eventWithState(CRVNConnectionStateWait, fullInfo()), CRVNEventTypeState, 0},
        {CRVNEvent::eventWithStats(fullStats()), CRVNEventTypeStats, 1},
        {CRVNEvent::eventWithError(std::make_shared<CRVNErrorEvent>()), CRVNEventTypeError, 2},
        {CRVNEvent::eventWithChallenge(std::make_shared<CRVNChallengeEvent>()), CRVNEventTypeChallenge, 3},
        {CRVNEvent::eventWithCredentialsRequest(std::make_shared<CRVNCredentialsRequestEvent>()),
         CRVNEventTypeCredentialsRequest, 4},
        {CRVNEvent::eventWithInfoEvent(std::make_shared<CRVNInfoEvent>()), CRVNEventTypeInfo, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto& e = *c.event;
        EXPECT_EQ(e.eventType, c.type);
        // Only the state factory takes a state; the other events must leave it at zero.
        EXPECT_EQ(e.connectionState, c.type == CRVNEventTypeState ? std::int64_t{CRVNConnectionStateWait} : 0);
        EXPECT_FALSE(e.profileId);
        // The order must match the member numbers in the cases: a new payload needs an entry here,
        // a case above and a higher loop bound.
        const bool filled[] = {e.connectionInfo != nullptr, e.stats != nullptr,      e.errorEvent != nullptr,
                               e.challenge != nullptr,      e.credentialsRequest != nullptr, e.infoEvent != nullptr};
        // Tests both directions at once. For the statistics event, member is 1, so entry 1 must be
        // filled and the other five must be empty.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(filled[i], i == c.member) << "member " << i;
    }
    // A state event without connection info is valid; the null pointer is kept as it is.
    EXPECT_FALSE(CRVNEvent::eventWithState(CRVNConnectionStateFailed, nullptr)->connectionInfo);

    const auto ok = CRVNCommandResult::successResult();
    EXPECT_TRUE(ok->success);
    EXPECT_FALSE(ok->errorMessage);
    // A failure need not carry a message, so callers must judge by success and not by whether
    // errorMessage is set.
    const auto nilFailure = CRVNCommandResult::failureWithMessage(std::nullopt);
    EXPECT_FALSE(nilFailure->success);
    EXPECT_FALSE(nilFailure->errorMessage);
    EXPECT_EQ(CRVNCommandResult::failureWithMessage("x")->errorMessage, "x");
}

TEST(MessageModel, ClassesAndKindsOutsideTheAdmittedSetFailTheMessage)
{
    // A payload class the argument does not admit.
    EXPECT_THROW(objectOf<CRVNEvent>(archiveOf(*fullEvent()), {"CRVNEvent"}), xpc::DecodeError);
    // A command where another command is expected.
    EXPECT_THROW(objectOf<CRVNConnectCommand>(archiveOf(CRVNReconnectCommand{5}), {"CRVNConnectCommand", "CRVNReconnectCommand"}),
                 xpc::DecodeError);

    // Builds an object of the named class whose members are just what the callback writes. With an
    // admitted class name and a real key, only the kind of the value is left to be refused.
    const auto withMember = [](std::string_view className, const std::function<void(xpc::Coder&)>& write) {
        std::vector<std::uint8_t> bytes;
        xpc::ArchiveWriter writer(bytes);
        const auto at = writer.beginObject(className);
        xpc::Coder coder(writer);
        write(coder);
        writer.endCount(at, coder.memberCount());
        return bytes;
    };
    // These archives are built before the loop, so an exception while writing one cannot be
    // mistaken for the expected decoding error. An empty CRVNStats decodes without error in the
    // test above, so the single member is what causes each refusal.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> wrongKinds = {
        {"speeds as a string", withMember("CRVNStats", [](xpc::Coder& c) { c.encodeObject(std::string("1,2"), "speedDownload"); })},
        {"a string among the speeds",
         withMember("CRVNStats", [](xpc::Coder& c) { c.encodeObject(fd::Value(fd::Array{fd::Value(1), fd::Value("x")}), "speedUpload"); })},
        {"a number for the speeds", withMember("CRVNStats", [](xpc::Coder& c) { c.encodeObject(fd::Value(3), "speedUpload"); })},
        {"a date as a string", withMember("CRVNStats", [](xpc::Coder& c) { c.encodeObject(std::string("today"), "connectionStarted"); })},
        {"a number for a string", withMember("CRVNStats", [](xpc::Coder& c) { c.encodeInteger(7, "connectionStarted"); })},
    };
    for (const auto& [what, bytes] : wrongKinds) {
        SCOPED_TRACE(what);
        EXPECT_THROW(objectOf<CRVNStats>(bytes, eventClasses()), xpc::DecodeError);
    }
    // The same rule for a plain string property: an integer is refused, not converted to text.
    EXPECT_THROW(objectOf<CRVNConnectCommand>(
                     withMember("CRVNConnectCommand", [](xpc::Coder& c) { c.encodeInteger(7, "profileId"); }),
                     {"CRVNConnectCommand"}),
                 xpc::DecodeError);
}

}  // namespace
