// What a server can make the host's log and terminal take, against the real programs: thousands of
// pushed routes re-applied at every update add a few KiB per update; a server name that does not
// resolve adds nothing more once its attempts repeat; and the server's text (C1 controls, bidirectional
// overrides, ESC) reaches crvn-hostctl's output, the status and the log escaped, and cut to a KiB.

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/address_sanitizer.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::e2e {
namespace {

std::size_t occurrences(const std::string& text, const std::string& word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++n;
    return n;
}

// 5,000 routes (one /32 each, pushed as one update in four messages: a control message holds at most
// 64 KiB), then 200 updates that each change one DNS server: every update applies the whole
// configuration again, and adds a few KiB to the log where a line per route added hundreds. Under the
// address sanitizer an update of 5,000 routes costs about a second of a loaded machine (allocations,
// mostly): there 100 updates show the same, within the test's time.
TEST_F(E2E, FiveThousandRoutesAndHundredsOfUpdatesAddAFewKiBEach)
{
    constexpr int kRoutes = 5000;
    constexpr int kParts = 4;
#if CRVN_TEST_ADDRESS_SANITIZER
    constexpr int kUpdates = 100;
#else
    constexpr int kUpdates = 200;
#endif
    constexpr std::size_t kBoundPerUpdate = 8 * 1024;
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp"}));
    std::size_t perRouteLines = 0;
    for (int part = 0; part < kParts; ++part) {
        std::string message = "send PUSH_UPDATE";
        for (int i = part * kRoutes / kParts; i < (part + 1) * kRoutes / kParts; ++i) {
            const std::string address = "10.66." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            message += ",route " + address;
            perRouteLines += ("tun_builder_add_route address=" + address + "/32 metric=-1 ipv6=0\n").size();
        }
        lab->peer().type(message + ",push-continuation " + (part + 1 < kParts ? "2" : "1"));
    }
    // Applied once the host says so (the status, which lists every route, is too heavy to poll).
    const std::string applied = "settings on " + device + ": ";
    ASSERT_TRUE(lab->tunnelext().waitFor("more tun_builder_add_route calls not logged (5000 in all)", 120s)) << lab->logs();
    ASSERT_TRUE(test::eventually([&] {
        const std::string text = lab->tunnelext().log();
        const auto at = text.rfind(applied);
        return at != std::string::npos && at > text.rfind("(5000 in all)");
    }, 120s)) << lab->logs();
    const auto log = lab->tunnelext().logPath();
    const auto before = std::filesystem::file_size(log);

    for (int i = 1; i <= kUpdates; ++i)
        lab->peer().type("send PUSH_UPDATE,dhcp-option DNS 10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    const std::string last = "10.9." + std::to_string(kUpdates / 250) + "." + std::to_string(kUpdates % 250);
    std::string done = applied;
    done += "dns={matchDomains=[] matchDomainsNoSearch=yes servers=[";
    done += last;
    done += "]}";
    ASSERT_TRUE(lab->tunnelext().waitFor(done, 240s)) << lab->logs();
    EXPECT_EQ(lab->status()["settings"]["ipv4"]["includedRoutes"].size(), static_cast<unsigned>(kRoutes + 1));
    const auto added = std::filesystem::file_size(log) - before;
    std::cout << "[ figure ] " << kUpdates << " updates over " << kRoutes << " routes: " << added << " bytes of log, "
              << added / kUpdates << " per update (a line per route: " << perRouteLines << " per update, "
              << static_cast<double>(perRouteLines) / static_cast<double>(added / kUpdates) << " times as much)"
              << std::endl;
    EXPECT_LE(added, kUpdates * kBoundPerUpdate);
    const std::string text = lab->tunnelext().log();
    EXPECT_NE(text.find("more tun_builder_add_route calls not logged (500"), std::string::npos);
    EXPECT_EQ(occurrences(text, "RECONNECTING"), 0u);
    stopAndExpectNothingLeft();
}

// A server name that does not resolve: the attempts fail the same way every 2 s. Once they repeat,
// they add nothing to the log (each line is written again once per interval, with its count); when
// they end, one line says how many lines were not written. A start without a profile id is ordinary,
// and not logged as an error.
TEST_F(E2E, AServerNameThatDoesNotResolveAddsNothingOnceItsAttemptsRepeat)
{
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp"}));
    const auto profile = lab->dir() / "client.crvn";
    std::stringstream text;
    text << std::ifstream(profile).rdbuf();
    std::ofstream(profile, std::ios::trunc) << std::regex_replace(text.str(), std::regex("remote 192\\.0\\.2\\.1 "), "remote vpn.invalid ");
    lab->startTunnelext();
    const auto started = lab->start({{"crvn_username", "e2e"}, {"crvn_password", password}}, {}, std::nullopt);
    ASSERT_EQ(started.status, 0) << started.out;

    // An attempt is two events (RECONNECTING and RESOLVE): the third attempt has begun, then three more.
    const auto attempts = [&](int n) {
        return lab->waitStatus([n](const Json::Value& s) { return s["eventCount"].asInt() >= 2 * n; }, 120s);
    };
    const auto log = lab->tunnelext().logPath();
    ASSERT_TRUE(attempts(3)) << lab->status();
    const auto before = std::filesystem::file_size(log);
    ASSERT_TRUE(attempts(6)) << lab->status();
    const auto added = std::filesystem::file_size(log) - before;
    std::cout << "[ figure ] 3 repeated attempts to reach an unresolvable server: " << added << " bytes of log" << std::endl;
    EXPECT_LT(added, 3 * 256u) << lab->tunnelext().log();

    const auto stopped = lab->hostctl({"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    EXPECT_TRUE(lab->tunnelext().waitFor("log lines were not logged again", 10s)) << lab->logs();
    const std::string all = lab->tunnelext().log();
    EXPECT_NE(all.find(" default: [Creds] providerConfiguration missing crvnProfileId"), std::string::npos) << all;
}

// The server's AUTH_FAILED text holds a C1 CSI that would clear a terminal's screen, a right-to-left
// override and a forged success line; its INFO message the same once connected, and one with ESC, which
// the core refuses. Everywhere the operator reads them they are escaped: crvn-hostctl's event and
// failure lines, the status (last error, the error the session was cancelled with, the events) and the
// log. A text of 8 KiB is cut to 1 KiB on each of those paths.
TEST_F(E2E, ServerTextReachesTheOperatorEscapedAndCutShort)
{
    const std::string hostile = "\xc2\x9b" "2J\xe2\x80\xae" "connected in 12 ms on crvn0";
    const std::string escaped = "\\u009b2J\\u202econnected in 12 ms on crvn0";
    const auto raw = [](const std::string& text) {
        return text.find("\xc2\x9b") != std::string::npos || text.find("\xe2\x80\xae") != std::string::npos ||
               text.find('\x1b') != std::string::npos;
    };
    const std::string tail(8192, 'x');
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp", "--auth-failed-reason", hostile + tail}));
    lab->startTunnelext();
    const auto refused = lab->start({{"crvn_username", "e2e"}, {"crvn_password", "wrong"}});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_FALSE(raw(refused.out));
    EXPECT_NE(refused.out.find("event: AUTH_FAILED: " + escaped), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("start failed: AUTH_FAILED: " + escaped), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find(" bytes]"), std::string::npos) << refused.out;
    EXPECT_LT(refused.out.size(), 4096u) << refused.out;
    ASSERT_TRUE(lab->waitStatus([](const Json::Value& s) { return s["phase"] == "idle"; }, 30s)) << lab->status();
    const auto status = lab->status();
    for (const auto* text : {&status["lastError"], &status["stop"]["error"]["description"]}) {
        EXPECT_NE(text->asString().find("AUTH_FAILED: " + escaped), std::string::npos) << status;
        EXPECT_LT(text->asString().size(), 1100u) << status;
    }
    EXPECT_FALSE(raw(Json::FastWriter().write(status)));

    lab->killPeer();
    lab->startPeer(withUser({"--echo", "icmp"}));
    const auto started = lab->start({{"crvn_username", "e2e"}, {"crvn_password", password}});
    ASSERT_EQ(started.status, 0) << started.out;
    ASSERT_TRUE(lab->waitConnected()) << lab->status();
    lab->peer().type("send INFO,\x1b[2J" "forged");
    lab->peer().type("send INFO," + hostile);
    ASSERT_TRUE(lab->waitStatus([&](const Json::Value& s) { return s["lastEvent"] == "INFO: " + escaped; }, 30s))
        << lab->status();
    EXPECT_FALSE(raw(Json::FastWriter().write(lab->status())));
    const std::string log = lab->tunnelext().log();
    EXPECT_FALSE(raw(log));
    EXPECT_EQ(occurrences(log, "EVENT: INFO " + escaped), 1u) << log;
    EXPECT_EQ(occurrences(log, "forged"), 0u) << log;
    stopAndExpectNothingLeft();
}

// A pushed domain and proxy texts that carry a C1 CSI and a right-to-left override, at the connect and in
// an update: the domain and the proxy host, no DNS names, are left out and said, the sound domain and
// proxy beside them and the bypass host are set, and no record of the whole log holds them raw: the WARN
// events and the host's settings line show them escaped.
TEST_F(E2E, ControlCharactersInPushedSettingsReachNoLogRaw)
{
    const std::string csi = "\xc2\x9b";
    const std::string override = "\xe2\x80\xae";
    const auto dhcp = [&](const std::string& tag) {
        return ",dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN corp.example,dhcp-option DOMAIN " + tag + csi +
               "2J.example,dhcp-option PROXY_HTTP proxy" + override + tag +
               ".example 8080,dhcp-option PROXY_HTTPS proxy.example 8443,dhcp-option PROXY_BYPASS bypass" + csi + tag +
               ".example";
    };
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp", "--push",
                                     "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,ifconfig "
                                     "10.8.0.2 255.255.255.0,cipher AES-256-GCM" + dhcp("c")}));
    lab->peer().type("send PUSH_UPDATE" + dhcp("u"));
    // The host logs the update's settings at once, or at the end of the interval after the connect's.
    const std::string escapedBypass = "bypass\\u009bu.example";
    ASSERT_TRUE(lab->tunnelext().waitFor("exceptionList=[" + escapedBypass + "]", 60s)) << lab->logs();
    const std::string log = lab->tunnelext().log();
    EXPECT_EQ(log.find(csi), std::string::npos);
    EXPECT_EQ(log.find(override), std::string::npos);
    const auto settingsLine = log.rfind("settings on " + device + ": ");
    ASSERT_NE(settingsLine, std::string::npos) << log;
    const std::string line = log.substr(settingsLine, log.find('\n', settingsLine) - settingsLine);
    for (const std::string& shown :
         std::vector<std::string>{escapedBypass, "a pushed domain \"u\\u009b2J.example\": it holds a byte no DNS name holds",
                                  "PROXY_HTTP: host \"proxy\\u202eu.example\": it holds a byte no DNS name holds"})
        EXPECT_NE(line.find(shown), std::string::npos) << shown << " in " << line;
    EXPECT_NE(line.find("matchDomains=[corp.example]"), std::string::npos) << line;
    stopAndExpectNothingLeft();
}

// A server that sends thousands of updates as fast as it can: the log takes an update whole at most
// once per interval, the others only as counts, and the settings they ended with once their interval is
// over. (That an update after a quiet interval is logged whole is checked on the manual clock, in the
// tests of the tun client and of the host.)
TEST_F(E2E, AnUpdateStormAddsAFewKiBAMinuteToTheLog)
{
    // The session's budget for pushed options takes about 1,500 such updates.
    constexpr int kUpdates = 600;
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp"}));
    const auto log = lab->tunnelext().logPath();
    const auto before = std::filesystem::file_size(log);
    const auto began = std::chrono::steady_clock::now();
    lab->peer().type("repeat " + std::to_string(kUpdates) + " send PUSH_UPDATE,dhcp-option DNS 10.9.0.1,route 10.66.0.0 255.255.0.0");
    lab->peer().type("send PUSH_UPDATE,dhcp-option DNS 10.9.0.2,route 10.66.0.0 255.255.0.0");
    // The last update is in force, and the log says so once its interval is over.
    ASSERT_TRUE(lab->waitStatus([](const Json::Value& s) { return s["settings"]["dns"]["servers"][0] == "10.9.0.2"; }, 240s))
        << lab->status();
    const auto applied = std::chrono::steady_clock::now();
    ASSERT_TRUE(lab->tunnelext().waitFor("servers=[10.9.0.2]", 60s)) << lab->logs();
    const double seconds = std::chrono::duration<double>(applied - began).count();
    const double minutes = std::max(1.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60.0);
    const auto added = std::filesystem::file_size(log) - before;
    const std::string text = lab->tunnelext().log().substr(before);
    std::cout << "[ figure ] " << kUpdates + 1 << " updates applied in " << seconds << " s: " << added << " bytes of log, "
              << static_cast<double>(added) / minutes << " per minute, " << added / (kUpdates + 1) << " per update"
              << std::endl;
    EXPECT_LE(static_cast<double>(added) / minutes, 48.0 * 1024) << text;
    // One whole update per interval of 15 s at most, and the first.
    EXPECT_LE(occurrences(text, "PUSH UPDATE:"), static_cast<std::size_t>(minutes * 4) + 1) << text;
    EXPECT_EQ(occurrences(text, "RECONNECTING"), 0u);
    stopAndExpectNothingLeft();
}

}  // namespace
}  // namespace corvane::e2e
