// The provider's core client: its callbacks called directly (the exact core-log lines and the events
// the provider receives, the application-control filter, external-key routing by alias with scripted
// key sources, the statistics), and connectCore end to end against the loopback test server over UDP
// on 127.0.0.1, with the extension's tun client over a fake system interface, on real time with a
// deadline per wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/power_event_coordinator.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/peer/test_peer.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_system_interface.hpp"
#include "tests/support/tunnel_log_capture.hpp"
#include "tests/support/xkey_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::ClientAPI::AppControlMessage;
using corvane::ClientAPI::CertificateRequest;
using corvane::ClientAPI::Event;
using corvane::ClientAPI::LogLine;
using corvane::ClientAPI::SignatureRequest;

// A system interface whose key sources answer from scripts.
class ScriptedSystem : public corvane::test::FakeSystemInterface {
public:
    struct Answer {
        Answer(std::string value = {}, std::string error = {}, std::string chain = {}, bool ok = true)
            : value(std::move(value)), error(std::move(error)), chain(std::move(chain)), ok(ok)
        {
        }
        std::string value;
        std::string error;
        std::string chain;
        bool ok;  // dpcEpkiCert's result
    };
    Answer dpcCert, tokenCertAnswer, keychainCertAnswer, sign;

    bool dpcEpkiCert(std::string& cert, std::string& chain, std::string& error) override
    {
        FakeSystemInterface::dpcEpkiCert(cert, chain, error);
        cert = dpcCert.value;
        chain = dpcCert.chain;
        error = dpcCert.error;
        return dpcCert.ok;
    }
    std::string tokenCert(const std::string& keyid, std::string& error) override
    {
        FakeSystemInterface::tokenCert(keyid, error);
        error = tokenCertAnswer.error;
        return tokenCertAnswer.value;
    }
    std::string keychainCert(const std::string& alias, std::string& error) override
    {
        FakeSystemInterface::keychainCert(alias, error);
        error = keychainCertAnswer.error;
        return keychainCertAnswer.value;
    }
    std::string tokenSign(const std::string& keyid, const std::string& data, const std::string& algorithm,
                          const std::string& hashalg, std::string& error) override
    {
        FakeSystemInterface::tokenSign(keyid, data, algorithm, hashalg, error);
        error = sign.error;
        return sign.value;
    }
    std::string keychainSign(const std::string& alias, const std::string& data, const std::string& algorithm,
                             const std::string& hashalg, std::string& error) override
    {
        FakeSystemInterface::keychainSign(alias, data, algorithm, hashalg, error);
        error = sign.error;
        return sign.value;
    }
    std::string dpcEpkiSign(const std::string& data, const std::string& algorithm, const std::string& hashalg,
                            const std::string& saltlen, std::string& error) override
    {
        FakeSystemInterface::dpcEpkiSign(data, algorithm, hashalg, saltlen, error);
        error = sign.error;
        return sign.value;
    }
};

const std::string kPem = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";

Event event(const char* name, const char* info, bool error = false, bool fatal = false)
{
    return Event{error, fatal, name, info};
}

class CoreVpnClientTest : public ::testing::Test {
protected:
    bool providerLogged(const std::string& text) { return sandbox.log().contains(text); }

    platform::testing::Sandbox sandbox;
    corvane::test::TunnelLogCapture log;
    ScriptedSystem system;
    CoreVpnClient client{system};
};

TEST_F(CoreVpnClientTest, EventsReachTheProviderWhileTheLogHidesSignInUrlsAndCookies)
{
    struct Case {
        Event event;
        std::string logged;
    };
    const std::string longInfo = std::string(1023, 'i') + "\xc3\xa9" + std::string(975, 'i');
    const Case cases[] = {
        {event("DYNAMIC_CHALLENGE", "CRV1:R,E:c3RhdGU=:dXNlcg==:Enter code"), "EVENT: DYNAMIC_CHALLENGE [challenge cookie redacted]"},
        {event("INFO", "OPEN_URL:https://sso.example/login?t=secret"), "EVENT: INFO OPEN_URL [redacted]"},
        {event("INFO", "WEB_AUTH::https://sso.example/x"), "EVENT: INFO WEB_AUTH [redacted]"},
        {event("INFO", "see OPEN_URL:https://x later"), "EVENT: INFO see OPEN_URL:https://x later"},
        {event("DISCONNECTED", ""), "EVENT: DISCONNECTED "},
        {event("AUTH_FAILED", "bad password", true, true), "EVENT: AUTH_FAILED bad password"},
        {event("PAUSE", "user"), "EVENT: PAUSE user"},
        // A server's long text: its first KiB and its length (a cut UTF-8 sequence left out whole).
        {event("INFO", longInfo.c_str()), "EVENT: INFO " + longInfo.substr(0, 1023) + "... [2000 bytes]"},
    };
    std::vector<std::string> expectedCalls;
    for (const auto& c : cases) {
        client.on_event(c.event);
        expectedCalls.push_back("onEvent " + c.event.name + " " + c.event.info + " " + (c.event.error ? "1" : "0") +
                                (c.event.fatal ? "1" : "0"));
    }
    std::vector<std::string> expectedLog;
    for (const auto& c : cases)
        expectedLog.push_back(c.logged);
    EXPECT_EQ(log.core(), expectedLog);
    // The provider gets the full texts, one event per core event, in order.
    EXPECT_EQ(system.calls(), expectedCalls);
    EXPECT_FALSE(client.hasConnected());
    EXPECT_FALSE(client.pause_instead_of_timeout());
    // A pause with a reason is the user's: nothing resumes it.
    EXPECT_FALSE(providerLogged("connection timeout parked the session"));
}

TEST_F(CoreVpnClientTest, ConnectedCompletesTheStartAndKeepsTheConnectionAcrossTimeouts)
{
    client.on_event(event("CONNECTED", "user@vpn:1194 ..."));
    EXPECT_TRUE(client.hasConnected());
    EXPECT_TRUE(client.pause_instead_of_timeout());
    EXPECT_EQ(system.calls_of("onTunnelStarted").size(), 1u);

    // The driver's own pause on a connection time-out (empty info) is resumed at once.
    client.on_event(event("PAUSE", ""));
    EXPECT_TRUE(providerLogged("connection timeout parked the session — resuming retry loop"));
    EXPECT_EQ(log.core().back(), "EVENT: PAUSE ");
    // Without a connection the statistics are all 0: the time-out's info is empty.
    client.on_event(event("CONNECTION_TIMEOUT", "ignored"));
    EXPECT_EQ(log.core().back(), "EVENT: CONNECTION_TIMEOUT ");
    EXPECT_EQ(system.calls().back(), "onEvent CONNECTION_TIMEOUT  00");
}

TEST_F(CoreVpnClientTest, OptionsLinesBecomeEventsAndOtherLinesOnlyLogLines)
{
    client.on_log(LogLine{"OPTIONS:\n0 [dev] [tun]\n"});
    client.on_log(LogLine{"OPTIONS without colon\n"});
    client.on_log(LogLine{"Contacting 127.0.0.1:1194 via UDP\n"});
    EXPECT_EQ(log.core(), (std::vector<std::string>{"OPTIONS:\n0 [dev] [tun]\n", "OPTIONS without colon\n",
                                                    "Contacting 127.0.0.1:1194 via UDP\n"}));
    EXPECT_EQ(system.calls(), std::vector<std::string>{"onEvent OPTIONS OPTIONS:\n0 [dev] [tun]\n 00"});
    // The core's WAIT, which names nothing, is said with where the attempt under way went.
    client.on_event(event("WAIT", ""));
    EXPECT_EQ(system.calls().back(), "onEvent WAIT 127.0.0.1 port 1194 over UDP 00");
}

// A server's push can fill its whole budget, and an update is dumped each time: the log keeps the
// first lines of a dump (each log line carries its own stamp) and its length, the OPTIONS event the
// whole text.
TEST_F(CoreVpnClientTest, LongOptionDumpsAreLoggedCutShortAndHandedOnWhole)
{
    std::string routes;
    for (int i = 0; routes.size() < 6000; ++i)
        routes += std::to_string(i) + " [route] [10." + std::to_string(i % 250) + ".0.0] [255.255.0.0]\n";
    for (const std::string head : {"OPTIONS:\n", "PUSH UPDATE:\n"}) {
        log.clear();
        system.clear_calls();
        const std::string dump = head + routes + "\n";
        client.on_log(LogLine{dump});
        std::size_t cut = 0;
        for (std::size_t line = 0; line < kOptionsLogLines; ++line)
            cut = dump.find('\n', cut) + 1;
        EXPECT_EQ(log.core(), std::vector<std::string>{dump.substr(0, cut) + "... [" + std::to_string(dump.size()) + " bytes]\n"});
        if (head == "OPTIONS:\n")
            EXPECT_EQ(system.calls(), std::vector<std::string>{"onEvent OPTIONS " + dump + " 00"});
        else
            EXPECT_TRUE(system.calls().empty());
    }
}

// A server name that does not resolve: the same lines at every attempt. From the first RECONNECTING,
// each line is logged once per ten minutes with how many times it came; CONNECTED says how many lines
// were not logged. The provider hears every event all the same.
TEST_F(CoreVpnClientTest, RepeatedAttemptsLogEachLineOncePerIntervalUntilConnected)
{
    const auto attempt = [&](bool reconnecting) {
        if (reconnecting)
            client.on_event(event("RECONNECTING", ""));
        client.on_event(event("RESOLVE", ""));
        client.on_log(LogLine{"Transport Error: DNS resolve error on 'vpn.invalid'\n"});
        client.on_log(LogLine{"Client terminated, restarting in 2000 ms...\n"});
    };
    const std::vector<std::string> lines = {"EVENT: RESOLVE ", "Transport Error: DNS resolve error on 'vpn.invalid'\n",
                                            "Client terminated, restarting in 2000 ms...\n"};
    attempt(false);
    for (int i = 0; i < 299; ++i) {
        attempt(true);
        sandbox.clock().advance(2s);
    }
    std::vector<std::string> expected = lines;
    expected.push_back("EVENT: RECONNECTING ");
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(log.core(), expected);

    sandbox.clock().advance(2s);
    attempt(true);
    expected.push_back("EVENT: RECONNECTING  [299 times since its last line]");
    expected.push_back("EVENT: RESOLVE  [299 times since its last line]");
    expected.push_back("Transport Error: DNS resolve error on 'vpn.invalid' [299 times since its last line]\n");
    expected.push_back("Client terminated, restarting in 2000 ms... [299 times since its last line]\n");
    attempt(true);
    client.on_event(event("CONNECTED", "user@vpn:1194 ..."));
    expected.push_back("repeated connection attempts: 4 of their log lines were not logged again\n");
    expected.push_back("EVENT: CONNECTED user@vpn:1194 ...");
    EXPECT_EQ(log.core(), expected);
    EXPECT_EQ(system.calls_of("onEvent RESOLVE").size(), 302u);
}

TEST_F(CoreVpnClientTest, OnlyKnownApplicationControlProtocolsReachTheProvider)
{
    client.on_app_control_message(AppControlMessage{"dpc1", "{\"a\":1}"});
    client.on_app_control_message(AppControlMessage{"internal:x", "p"});
    client.on_app_control_message(AppControlMessage{"x", "p"});
    EXPECT_EQ(system.calls(),
              (std::vector<std::string>{"onAppControlMessage dpc1 {\"a\":1}", "onAppControlMessage internal:x p"}));
    EXPECT_EQ(log.core(), (std::vector<std::string>{"ACC Event RECEIVED", "ACC Event RECEIVED", "ACC Event RECEIVED",
                                                    "ERROR: UNKNOWN PROTOCOL \"x\""}));
}

TEST_F(CoreVpnClientTest, CertificateRequestsGoWhereTheAliasSays)
{
    struct Case {
        const char* name;
        const char* alias;
        ScriptedSystem::Answer dpc, token, keychain;
        const char* call;  // the key source asked, or null
        bool error;
        const char* errorText;
        bool invalidAlias;
        std::string cert;
        const char* chain;
    };
    const Case cases[] = {
        {"device posture", "dpc-epki", {kPem, "", "chain", true}, {}, {}, "dpcEpkiCert", false, "", false, kPem, "chain"},
        {"device posture failing with a text", "dpc-epki", {"", "helper down", "", false}, {}, {}, "dpcEpkiCert", true,
         "helper down", false, "", ""},
        {"device posture failing silently", "dpc-epki", {"", "", "", false}, {}, {}, "dpcEpkiCert", true, "", true, "", ""},
        {"device posture failing with a certificate", "dpc-epki", {"partial", "", "", false}, {}, {}, "dpcEpkiCert", true,
         "", false, "", ""},
        {"token", "T:::ctk:::abc:::x", {}, {kPem, ""}, {}, "tokenCert abc", false, "", false, kPem, ""},
        {"token without the end marker", "T:::ctk:::abc", {}, {"-----BEGIN CERTIFICATE-----\nAA==\n", ""}, {},
         "tokenCert abc", true, "external_pki: ctk cert: fetch failed", true, "", ""},
        {"token failing with a text", "T:::ctk:::abc", {}, {"", "no token"}, {}, "tokenCert abc", true,
         "external_pki: ctk cert: no token", true, "", ""},
        {"keychain", "dpc-epkiX", {}, {}, {kPem, ""}, "keychainCert dpc-epkiX", false, "", false, kPem, ""},
        {"keychain not found", "id", {}, {}, {"", ""}, "keychainCert id", true, "external_pki: keychain cert: not found",
         true, "", ""},
        {"keychain failing with a text", "id", {}, {}, {"", "locked"}, "keychainCert id", true,
         "external_pki: keychain cert: locked", true, "", ""},
        {"unrecognized token form", "T:::other", {}, {}, {}, nullptr, true, "external_pki: unrecognized cert alias", true,
         "", ""},
        {"empty alias", "", {}, {}, {}, nullptr, true, "external_pki: unrecognized cert alias", true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system.clear_calls();
        system.dpcCert = c.dpc;
        system.tokenCertAnswer = c.token;
        system.keychainCertAnswer = c.keychain;
        CertificateRequest request;
        request.alias = c.alias;
        client.external_pki_cert_request(request);
        EXPECT_EQ(system.calls(), c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        EXPECT_EQ(request.error, c.error);
        EXPECT_EQ(request.error_text, c.errorText);
        EXPECT_EQ(request.invalid_alias, c.invalidAlias);
        EXPECT_EQ(request.cert, c.cert);
        EXPECT_EQ(request.supporting_chain, c.chain);
    }
    EXPECT_TRUE(providerLogged("external_pki_cert_request alias=dpc-epki"));
    EXPECT_TRUE(providerLogged("external_pki_cert_request: filled from CTK agent (" + std::to_string(kPem.size()) + " bytes)"));
    EXPECT_TRUE(providerLogged("external_pki_cert_request: filled from keychain agent"));
}

TEST_F(CoreVpnClientTest, SignatureRequestsGoWhereTheAliasSays)
{
    struct Case {
        const char* alias;
        ScriptedSystem::Answer answer;
        const char* call;
        bool error;
        const char* errorText;
        const char* sig;
    };
    const Case cases[] = {
        {"T:::ctk:::k1", {"c2ln", ""}, "tokenSign k1", false, "", "c2ln"},
        {"T:::ctk:::k1", {"", ""}, "tokenSign k1", true, "external_pki: token sign: sign failed", ""},
        {"T:::ctk:::k1", {"", "card removed"}, "tokenSign k1", true, "external_pki: token sign: card removed", ""},
        {"id", {"c2ln", ""}, "keychainSign id", false, "", "c2ln"},
        {"id", {"", ""}, "keychainSign id", true, "external_pki: sign failed", ""},
        {"id", {"", "keychain sign: agent timeout"}, "keychainSign id", true, "keychain sign: agent timeout", ""},
        {"dpc-epki", {"c2ln", ""}, "dpcEpkiSign", false, "", "c2ln"},
        {"dpc-epki", {"", "helper"}, "dpcEpkiSign", true, "helper", ""},
        {"T:::x", {"c2ln", ""}, nullptr, true, "external_pki: unrecognized sign alias", ""},
        {"", {"c2ln", ""}, nullptr, true, "external_pki: unrecognized sign alias", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.alias) + " / " + c.answer.error);
        system.clear_calls();
        system.sign = c.answer;
        SignatureRequest request;
        request.alias = c.alias;
        request.data = "ZGF0YQ==";
        request.algorithm = "RSA_PKCS1_PSS_PADDING";
        request.hash_algorithm = "SHA256";
        request.salt_len = "digest";
        client.external_pki_sign_request(request);
        EXPECT_EQ(system.calls(), c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        EXPECT_EQ(request.error, c.error);
        EXPECT_EQ(request.error_text, c.errorText);
        EXPECT_FALSE(request.invalid_alias);
        EXPECT_EQ(request.sig, c.sig);
    }
    EXPECT_TRUE(providerLogged("external_pki_sign_request alias=id algo=RSA_PKCS1_PSS_PADDING"));
}

TEST_F(CoreVpnClientTest, ANeverConnectedClientWithoutStatisticsDumpsNothing)
{
    EXPECT_TRUE(client.socket_protect(-1, "127.0.0.1", false));
    EXPECT_TRUE(providerLogged("socket_protect"));
    EXPECT_EQ(formatNonZeroStats(client, " "), "");
    dumpDisconnectStats(client);
    EXPECT_TRUE(log.core().empty());
}

// --- End to end ---

// A client profile that the loopback test server (tls-crypt, UDP) accepts; with an external key it
// carries no certificate or key of its own.
std::string peerProfile(unsigned short port, bool externalKey)
{
    using corvane::test::read_data;
    std::string p = std::string(externalKey ? "# CRVN_PORTWAY_EXTERNAL_PKI=1\n" : "") +
                    "client\ndev tun\nproto udp\nremote 127.0.0.1 " + std::to_string(port) +
                    "\nremote-cert-tls server\ncipher AES-256-GCM\n<ca>\n" + read_data("pki/ca.crt") + "</ca>\n";
    if (!externalKey)
        p += "<cert>\n" + read_data("pki/client.crt") + "</cert>\n<key>\n" + read_data("pki/client.key") + "</key>\n";
    return p + "<tls-crypt>\n" + read_data("keys/static.key") + "</tls-crypt>\n";
}

// A system interface whose keychain holds the test PKI's client identity.
class KeychainSystem : public ScriptedSystem {
public:
    KeychainSystem() : key_(corvane::test::load_key("pki/client.key")), signer_(key_.get())
    {
        keychainCertAnswer = {corvane::test::read_data("pki/client.crt")};
    }
    std::string keychainSign(const std::string& alias, const std::string& data, const std::string& algorithm,
                             const std::string& hashalg, std::string& error) override
    {
        FakeSystemInterface::keychainSign(alias, data, algorithm, hashalg, error);
        error.clear();
        std::string sig;
        // TLS 1.3 signs with PSS, its salt as long as the digest.
        if (!signer_.sign(alias, data, sig, algorithm, hashalg, "digest"))
            error = "signing failed";
        return sig;
    }

private:
    corvane::test::PKeyPtr key_;
    corvane::test::KeySigner signer_;
};

class CoreVpnClientConnectTest : public ::testing::Test {
protected:
    ~CoreVpnClientConnectTest() override
    {
        if (connecting.valid()) {
            client->requestStop();
            connecting.wait_for(20s);
        }
    }

    // Starts the test server and evaluates a client profile for it.
    void prepare(bool externalKey, const std::function<void(corvane::peer::PeerOptions&)>& adjustPeer = {},
                 const std::function<void(corvane::ClientAPI::Config&)>& adjustConfig = {},
                 corvane::peer::PeerHooks hooks = {})
    {
        corvane::peer::PeerOptions options;
        options.protection = corvane::peer::Protection::TLS_CRYPT;
        options.require_cert = true;
        if (adjustPeer)
            adjustPeer(options);
        peer.emplace(options, std::move(hooks));
        const auto port = peer->start();
        client = std::make_unique<CoreVpnClient>(system);
        corvane::ClientAPI::Config config;
        config.content = peerProfile(port, externalKey);
        if (externalKey)
            config.external_pki_alias = "0a1b2c";
        if (adjustConfig)
            adjustConfig(config);
        const auto eval = client->evaluate_config(config);
        ASSERT_FALSE(eval.error) << eval.message;
    }
    void startConnect()
    {
        connecting = std::async(std::launch::async, [this] { return connectCore(*client); });
    }
    // Waits (real time) until the provider has received the event `name`.
    bool waitForEvent(const std::string& name) { return waitForCall("onEvent " + name + " "); }
    corvane::ClientAPI::Status finish()
    {
        EXPECT_EQ(connecting.wait_for(20s), std::future_status::ready);
        return connecting.get();
    }
    // Waits (real time) until the provider has made `count` calls starting with `prefix`.
    bool waitForCall(const std::string& prefix, std::size_t count = 1)
    {
        return corvane::test::eventually([&] { return system.calls_of(prefix).size() >= count; });
    }
    std::vector<std::string> eventNames()
    {
        std::vector<std::string> names;
        for (const auto& call : system.calls_of("onEvent "))
            names.push_back(call.substr(8, call.find(' ', 8) - 8));
        return names;
    }

    platform::testing::Sandbox sandbox;
    corvane::test::TunnelLogCapture log;
    KeychainSystem system;
    std::optional<corvane::peer::TestPeer> peer;
    std::unique_ptr<CoreVpnClient> client;
    std::future<corvane::ClientAPI::Status> connecting;
};

TEST_F(CoreVpnClientConnectTest, EveryCoreEventReachesTheProviderInOrderAndTheStatisticsAreDumpedOnce)
{
    // The server holds the push: the connect stops before CONNECTED.
    corvane::peer::PeerHooks hold;
    hold.push_request = [] { return false; };
    prepare(false, {}, {}, hold);
    startConnect();
    ASSERT_TRUE(waitForEvent("GET_CONFIG")) << log.core_text();
    client->requestStop();
    const auto status = finish();
    EXPECT_FALSE(status.error) << status.message;

    // One provider event per core event, in the order the core raised them, each logged as it came.
    const auto names = eventNames();
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"RESOLVE", "WAIT", "CONNECTING", "GET_CONFIG"}));
    EXPECT_EQ(names.back(), "DISCONNECTED");
    // The stop may land only after the session got its configuration (a loaded machine): the pushed
    // options then reach the provider as well, but from the core's "OPTIONS:" log line, not as an event.
    std::vector<std::string> coreEvents;
    std::copy_if(names.begin(), names.end(), std::back_inserter(coreEvents),
                 [](const std::string& name) { return name != "OPTIONS"; });
    std::vector<std::string> logged;
    for (const auto& line : log.core())
        if (line.starts_with("EVENT: "))
            logged.push_back(line.substr(7, line.find(' ', 7) - 7));
    EXPECT_EQ(logged, coreEvents);

    // Both dumps, once, the CPU line positive; a second dump (the provider's stop path) writes nothing.
    const auto core = log.core();
    const auto isRaw = [](const std::string& l) { return l.starts_with("Raw stats on disconnect:\n"); };
    const auto isPerformance = [](const std::string& l) { return l.starts_with("Performance stats on disconnect:\n"); };
    EXPECT_EQ(std::count_if(core.begin(), core.end(), isRaw), 1);
    EXPECT_NE(std::find_if(core.begin(), core.end(), isRaw)->find("\n BYTES_OUT : "), std::string::npos);
    ASSERT_EQ(std::count_if(core.begin(), core.end(), isPerformance), 1);
    const auto performance = *std::find_if(core.begin(), core.end(), isPerformance);
    const std::string cpuLine = "  CPU usage (microseconds): ";
    const auto cpuAt = performance.find(cpuLine);
    ASSERT_NE(cpuAt, std::string::npos) << performance;
    EXPECT_GT(std::stoll(performance.substr(cpuAt + cpuLine.size())), 0);
    EXPECT_NE(performance.find("  Network bytes per CPU second: "), std::string::npos) << performance;
    const auto before = log.core().size();
    dumpDisconnectStats(*client);
    EXPECT_EQ(log.core().size(), before);
    // No tunnel is started for a session stopped before its addresses were assigned.
    if (std::find(names.begin(), names.end(), "ASSIGN_IP") == names.end()) {
        EXPECT_TRUE(system.calls_of("onTunnelStarted").empty());
    }
}

TEST_F(CoreVpnClientConnectTest, AStopRequestedBeforeConnectEndsItWithoutConnecting)
{
    prepare(false);
    client->requestStop();
    startConnect();
    finish();
    EXPECT_TRUE(system.calls_of("onEvent CONNECTED").empty());
    EXPECT_TRUE(system.calls_of("onTunnelStarted").empty());
    EXPECT_EQ(peer->record().sessions, 0u);
}

TEST_F(CoreVpnClientConnectTest, AKeychainIdentitySignsTheTls13Handshake)
{
    prepare(true);
    startConnect();
    ASSERT_TRUE(peer->wait_until([](const corvane::peer::PeerRecord& r) { return !r.auths.empty(); }))
        << log.core_text();
    // The client has finished its side of the handshake once it asks for its configuration.
    ASSERT_TRUE(waitForEvent("GET_CONFIG")) << log.core_text();
    const auto auth = peer->record().auths.front();
    EXPECT_TRUE(auth.had_cert);
    EXPECT_TRUE(auth.accepted);
    EXPECT_EQ(system.calls_of("keychainCert 0a1b2c").size(), 1u);
    EXPECT_FALSE(system.calls_of("keychainSign 0a1b2c").empty());
    EXPECT_NE(log.core_text().find("TLSv1.3"), std::string::npos);
    client->requestStop();
    finish();
}

// Through a real connection: CONNECTED starts the tunnel once; every core event reaches the provider in
// order; the server's sign-in URL and challenge reach the provider whole while the log hides them; the
// option list becomes an event; application messages pass only for known protocols.
TEST_F(CoreVpnClientConnectTest, ConnectedStartsTheTunnelOnceAndServerMessagesReachTheProvider)
{
    prepare(
        false,
        [](corvane::peer::PeerOptions& po) { po.push = po.push_reply() + ",custom-control 2048 6:A dpc1:x"; },
        [](corvane::ClientAPI::Config& c) {
            c.info = true;
            c.app_custom_protocols = "dpc1";
        });
    startConnect();
    ASSERT_TRUE(waitForEvent("CONNECTED")) << log.core_text();
    // The provider hears CONNECTED just before it is told the tunnel started.
    EXPECT_TRUE(waitForCall("onTunnelStarted"));
    EXPECT_EQ(system.calls_of("onTunnelStarted").size(), 1u);
    auto names = eventNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "OPTIONS"), 1);
    names.erase(std::remove(names.begin(), names.end(), "OPTIONS"), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"RESOLVE", "WAIT", "CONNECTING", "GET_CONFIG", "ASSIGN_IP",
                                               "CONNECTED"}));
    ASSERT_TRUE(waitForCall("onAppControlMessage internal:supported_protocols"));
    EXPECT_EQ(system.calls_of("onAppControlMessage internal:supported_protocols"),
              std::vector<std::string>{"onAppControlMessage internal:supported_protocols dpc1:x"});

    const std::string url = "OPEN_URL:https://sso.example/login?t=secret-url-token";
    peer->send_control("INFO," + url);
    peer->send_control("ACC,x,2,A,hi");
    peer->send_control("ACC,dpc1,5,A,hello");
    ASSERT_TRUE(waitForCall("onAppControlMessage dpc1")) << log.core_text();
    ASSERT_TRUE(waitForEvent("INFO")) << log.core_text();
    EXPECT_EQ(system.calls_of("onEvent INFO "), std::vector<std::string>{"onEvent INFO " + url + " 00"});
    EXPECT_EQ(system.calls_of("onAppControlMessage dpc1"),
              std::vector<std::string>{"onAppControlMessage dpc1 hello"});
    EXPECT_TRUE(system.calls_of("onAppControlMessage x").empty());
    const auto core = log.core();
    EXPECT_NE(std::find(core.begin(), core.end(), "EVENT: INFO OPEN_URL [redacted]"), core.end());
    EXPECT_NE(std::find(core.begin(), core.end(), "ERROR: UNKNOWN PROTOCOL \"x\""), core.end());

    const std::string challenge = "CRV1:R,E:c3RhdGU=:YWxpY2U=:Enter the code";
    peer->send_control("AUTH_FAILED," + challenge);
    ASSERT_TRUE(waitForEvent("DYNAMIC_CHALLENGE")) << log.core_text();
    const auto status = finish();
    EXPECT_EQ(system.calls_of("onEvent DYNAMIC_CHALLENGE "),
              std::vector<std::string>{"onEvent DYNAMIC_CHALLENGE " + challenge + " 11"});
    const std::string text = log.core_text();
    EXPECT_NE(text.find("EVENT: DYNAMIC_CHALLENGE [challenge cookie redacted]"), std::string::npos);
    EXPECT_EQ(text.find("c3RhdGU="), std::string::npos);
    EXPECT_EQ(text.find("secret-url-token"), std::string::npos);
    EXPECT_EQ(system.calls_of("onTunnelStarted").size(), 1u);
}

// A server silenced after CONNECTED, with a connection time-out: the driver parks the session (PAUSE
// with empty info) and the client resumes it at once.
TEST_F(CoreVpnClientConnectTest, ASilencedServerAfterConnectedParksAndResumesAtOnce)
{
    auto silent = std::make_shared<std::atomic<bool>>(false);
    corvane::peer::PeerHooks hooks;
    hooks.to_client = corvane::peer::drop_while(silent);
    prepare(
        false,
        [](corvane::peer::PeerOptions& po) {
            po.ping_sec = 1;
            po.ping_restart_sec = 2;
        },
        [](corvane::ClientAPI::Config& c) { c.connect_timeout = 2; }, hooks);
    startConnect();
    ASSERT_TRUE(waitForEvent("CONNECTED")) << log.core_text();
    silent->store(true);
    ASSERT_TRUE(waitForEvent("PAUSE")) << log.core_text();
    ASSERT_TRUE(waitForEvent("RESUME")) << log.core_text();
    EXPECT_EQ(system.calls_of("onEvent PAUSE "), std::vector<std::string>{"onEvent PAUSE  00"});
    EXPECT_TRUE(sandbox.log().contains("connection timeout parked the session — resuming retry loop"));
    EXPECT_TRUE(waitForCall("onTunnelStarted"));
    EXPECT_EQ(system.calls_of("onTunnelStarted").size(), 1u);
    client->requestStop();
    finish();
}

// The power-event coordinator over a connected client: sleep pauses the connection, the pause report
// acknowledges the sleep, and the wake resumes it three seconds (of the coordinator's clock) later.
TEST_F(CoreVpnClientConnectTest, SleepPausesAConnectedClientAndWakeResumesIt)
{
    prepare(false);
    startConnect();
    ASSERT_TRUE(waitForEvent("CONNECTED")) << log.core_text();
    // The test owns the client; the coordinator only ever holds it weakly.
    const std::shared_ptr<PausableCore> core(client.get(), [](PausableCore*) {});
    const auto coordinator = PowerEventCoordinator::initWithCore(core);
    coordinator->start();
    std::atomic<int> acks{0};
    coordinator->onSystemWillSleepWithAck([&acks] { ++acks; });
    sandbox.clock().settle();
    ASSERT_TRUE(waitForEvent("PAUSE")) << log.core_text();
    EXPECT_EQ(system.calls_of("onEvent PAUSE "), std::vector<std::string>{"onEvent PAUSE system sleep 00"});
    coordinator->onCoreStatePaused(true);
    sandbox.clock().settle();
    EXPECT_EQ(acks.load(), 1);

    coordinator->onSystemDidWake();
    sandbox.clock().settle();
    sandbox.clock().advance(2999ms);
    sandbox.clock().settle();
    EXPECT_TRUE(system.calls_of("onEvent RESUME ").empty());
    sandbox.clock().advance(1ms);
    sandbox.clock().settle();
    ASSERT_TRUE(waitForEvent("RESUME")) << log.core_text();
    ASSERT_TRUE(waitForCall("onEvent CONNECTED ", 2) && system.calls_of("onEvent CONNECTED ").size() == 2)
        << log.core_text();
    EXPECT_TRUE(coordinator->consumeResumeFromSleep());
    // Each CONNECTED reports the tunnel started; the provider completes its held start only once.
    EXPECT_TRUE(waitForCall("onTunnelStarted", 2));
    EXPECT_EQ(system.calls_of("onTunnelStarted").size(), 2u);
    coordinator->stop();
    client->requestStop();
    finish();
}

}  // namespace
