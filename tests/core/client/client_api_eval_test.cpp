// Profile evaluation, merging and credential submission of the client API, without a network.

#include <gtest/gtest.h>

#include <string>

#include "core/corvane/client/client_state.hpp"
#include "core/corvane/client/corvane_client.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/recording_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using ClientAPI::Config;
using ClientAPI::EvalResult;
using test::RecordingClient;

// One shared instance, built on the first call, serves the static evaluation and merge calls of
// these tests.
const ClientAPI::StaticServices& services()
{
    static const ClientAPI::StaticServices holder;
    return holder;
}

// A small self-contained profile: two servers, a friendly name, a static challenge.
const char* const PROFILE =
    "# CRVN_PORTWAY_FRIENDLY_NAME=Office\n"
    "remote vpn1.example.net 1194 udp\n"
    "remote vpn2.example.net 443 tcp\n"
    "auth-user-pass\n"
    "static-challenge \"Enter PIN\" 1\n"
    "<ca>\nnot checked here\n</ca>\n";

Config config_of(const std::string& content)
{
    Config c;
    c.content = content;
    return c;
}

TEST(ClientApiRecords, DefaultsAreEmptyExceptTheDocumentedOnes)
{
    const Config c;
    EXPECT_TRUE(c.dhcp_domains_as_dns_domains);
    EXPECT_TRUE(c.autologin_sessions);
    EXPECT_EQ(c.reserved_number, -1);
    // The flags are joined by "or", so a single one that defaults to true fails the check.
    EXPECT_FALSE(c.tun_persist || c.dco || c.echo || c.info || c.retry_on_auth_failed || c.disable_client_cert);
    EXPECT_EQ(c.connect_timeout, 0);
    EXPECT_EQ(c.clock_tick_ms, 0u);
    EXPECT_EQ(c.proto_version_override, 0);
    EXPECT_TRUE(c.content.empty() && c.content_list.empty() && c.peer_info.empty() && c.ipv6.empty());

    const EvalResult e;
    EXPECT_FALSE(e.error || e.autologin || e.external_pki || e.allow_password_save || e.dco_compatible);
    EXPECT_EQ(ClientAPI::TransportCounters().last_packet_received, -1);
}

// The facts of a profile, the static form and the client form alike; "client" and "dev tun" are added
// to the client's own option list when the profile lacks them, and an existing "dev" is kept.
TEST(ClientApiEval, ReportsTheProfileFactsAndAddsClientAndDev)
{
    const EvalResult s = ClientAPI::StaticServices::evaluate_config(services(), config_of(PROFILE));
    ASSERT_FALSE(s.error) << s.message;
    EXPECT_EQ(s.friendly_name, "Office");
    EXPECT_EQ(s.remote_host, "vpn1.example.net");
    EXPECT_EQ(s.remote_port, "1194");
    EXPECT_EQ(s.static_challenge, "Enter PIN");
    // The trailing 1 of the static-challenge line in PROFILE turns echo on.
    EXPECT_TRUE(s.static_challenge_echo);
    EXPECT_FALSE(s.autologin);
    EXPECT_TRUE(s.allow_password_save);
    EXPECT_TRUE(s.dco_compatible);

    Config overridden = config_of(PROFILE);
    // PROFILE's first remote is vpn1.example.net, so seeing this name in the result proves that
    // the override replaced it.
    overridden.server_override = "override.example.net";
    RecordingClient client;
    const EvalResult c = client.evaluate_config(overridden);
    ASSERT_FALSE(c.error) << c.message;
    EXPECT_EQ(c.remote_host, "override.example.net");
    OptionList& opts = client.state().options;
    EXPECT_TRUE(opts.exists("client"));
    ASSERT_TRUE(opts.exists("dev"));
    // Index 0 is the directive's own name, so index 1 is its first argument.
    EXPECT_EQ(opts.get("dev").get(1, 64), "tun");

    RecordingClient with_dev;
    ASSERT_FALSE(with_dev.evaluate_config(config_of(std::string(PROFILE) + "dev tun7\npull\n")).error);
    EXPECT_EQ(with_dev.state().options.get("dev").get(1, 64), "tun7");
    // This profile has "pull" but no "client", and none is added.
    EXPECT_FALSE(with_dev.state().options.exists("client"));
}

// Every directive costs 64 bytes and every argument 16 on top of its text, so a profile well below
// the byte limit can still be too large.
TEST(ClientApiEval, ProfileTooLargeBelowTheByteLimit)
{
    std::string big;
    // Each line is 25 bytes, so the loop ends at 60000 bytes with 2400 directives. Counting two
    // arguments and 22 bytes of text, a line costs at least 64 + 2 * 16 + 22 = 118 bytes, which
    // makes 283200 in total and exceeds the limit of 262144.
    while (big.size() < 60000)
        big += "route 10.0.0.0 255.0.0.0\n";
    ASSERT_LT(big.size(), static_cast<std::size_t>(ClientAPI::StaticServices::max_profile_size()));
    EXPECT_EQ(ClientAPI::StaticServices::max_profile_size(), 262144);
    const EvalResult e = ClientAPI::StaticServices::evaluate_config(services(), config_of(big));
    EXPECT_TRUE(e.error);
    // A search with rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.message.rfind("ERR_PROFILE_GENERIC: ", 0), 0u) << e.message;
    EXPECT_NE(e.message.find("profile is too large"), std::string::npos) << e.message;
    // Stays true in a failed evaluation, although a default EvalResult has false here.
    EXPECT_TRUE(e.allow_password_save);
    EXPECT_LE(e.message.size(), 256u + 3);
}

// The settings checked by both evaluations (IPv6 setting, transport override) and those only the
// client applies (compression, gremlin, proxy port), with the messages of their failures.
TEST(ClientApiEval, SettingsTable)
{
    // The setters capture nothing, so they convert to plain function pointers. An empty expected
    // message stands for success in both columns.
    struct Case {
        const char* name;
        void (*set)(Config&);
        const char* static_error;  // expected message of the static form (empty: success)
        const char* client_error;  // of the client form
    };
    // Row pairs pin the case rules: "yes" and "asym" pass while "Yes" and "ASYM" fail, but
    // "AdAptive" is accepted. A row with only a client message shows that the static form lets the
    // setting through. Port 99999 fails because ports end at 65535.
    const Case cases[] = {
        {"ipv6 yes", [](Config& c) { c.ipv6 = "yes"; }, "", ""},
        {"ipv6 Yes", [](Config& c) { c.ipv6 = "Yes"; },
         "ERR_PROFILE_GENERIC: IPv6Setting: unrecognized setting: 'Yes'",
         "ERR_PROFILE_GENERIC: IPv6Setting: unrecognized setting: 'Yes'"},
        {"proto adaptive any case", [](Config& c) { c.proto_override = "AdAptive"; }, "", ""},
        {"proto tcp", [](Config& c) { c.proto_override = "tcp"; }, "", ""},
        {"proto bogus", [](Config& c) { c.proto_override = "bogus"; },
         "ERR_PROFILE_GENERIC: ERR_INVALID_OPTION_VAL: option_error: error parsing protocol: bogus",
         "ERR_PROFILE_GENERIC: ERR_INVALID_OPTION_VAL: option_error: error parsing protocol: bogus"},
        {"compression asym", [](Config& c) { c.compression_mode = "asym"; }, "", ""},
        {"compression ASYM", [](Config& c) { c.compression_mode = "ASYM"; }, "",
         "ERR_INVALID_OPTION_VAL: option_error: error parsing compression mode: ASYM"},
        {"gremlin", [](Config& c) { c.gremlin = "1,2"; }, "", "client not built with CORVANE_GREMLIN"},
        {"proxy port", [](Config& c) { c.proxy_host = "proxy.example.net"; c.proxy_port = "99999"; }, "",
         "host_port_error: bad http proxy port port number: 99999"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Config c = config_of(PROFILE);
        k.set(c);
        const EvalResult s = ClientAPI::StaticServices::evaluate_config(services(), c);
        // The error flag must be set exactly when a message is expected; the next check also
        // demands an empty message on success.
        EXPECT_EQ(s.error, *k.static_error != '\0');
        EXPECT_EQ(s.message, k.static_error);
        // A new client for each row keeps settings stored by an earlier row out of this one.
        RecordingClient client;
        const EvalResult r = client.evaluate_config(c);
        EXPECT_EQ(r.error, *k.client_error != '\0');
        EXPECT_EQ(r.message, k.client_error);
    }
}

// What the apply step stores for connect: overrides, family preference (5 leaves it), IPv6,
// compression, the external-PKI alias, peer info and the proxy options.
TEST(ClientApiEval, ClientEvaluationStoresTheSettings)
{
    RecordingClient client;
    Config c = config_of(PROFILE);
    c.proto_override = "tcp";
    c.proto_version_override = 6;
    c.ipv6 = "no";
    c.compression_mode = "yes";
    c.external_pki_alias = "ignored";
    c.peer_info = {{"UV_A", "1"}, {"UV_B", "2"}};
    c.proxy_host = "proxy.example.net";
    c.proxy_port = "3128";
    c.proxy_username = "pu";
    c.proxy_password = SecretString("proxy-secret");
    c.connect_timeout = 17;
    ASSERT_FALSE(client.evaluate_config(c).error);

    // A reference, not a copy: the checks after the second evaluation below read the updated state
    // through it.
    auto& st = client.state();
    EXPECT_EQ(st.saved.clientconf.connect_timeout, 17);
    EXPECT_EQ(st.saved.proto_override, Protocol(Protocol::TCP));
    // The family is given as 6 but stored as 2, so the two numberings must not be mixed up.
    EXPECT_EQ(st.saved.proto_version_override, 2);
    EXPECT_EQ(st.saved.ipv6, ClientOptions::IPV6_NO);
    EXPECT_EQ(st.compression->compression_mode, ProtoContextCompressionOptions::COMPRESS_YES);
    EXPECT_EQ(st.saved.external_pki_alias, "ignored");  // no cert and key: an external-PKI profile
    ASSERT_TRUE(st.peer_info);
    EXPECT_EQ(st.peer_info->render(), "UV_A=1\nUV_B=2\n");
    ASSERT_TRUE(st.http_proxy);
    EXPECT_EQ(st.http_proxy->username, "pu");
    EXPECT_EQ(st.http_proxy->password, "proxy-secret");

    // Family 5 and an empty IPv6 setting both mean "leave as is". On a client that was already
    // evaluated, the values of the first run therefore survive: still 2 and IPV6_NO.
    c.proto_version_override = 5;
    c.ipv6.clear();
    ASSERT_FALSE(client.evaluate_config(c).error);
    EXPECT_EQ(st.saved.proto_version_override, 2);
    EXPECT_EQ(st.saved.ipv6, ClientOptions::IPV6_NO);

    // Here the profile itself asks for an external key, so the result must report external_pki as
    // well as store the alias.
    RecordingClient epki;
    Config e = config_of(test::read_data("profiles/external-pki.crvn"));
    e.external_pki_alias = "my-key";
    const EvalResult r = epki.evaluate_config(e);
    ASSERT_FALSE(r.error) << r.message;
    EXPECT_TRUE(r.external_pki);
    EXPECT_EQ(epki.state().saved.external_pki_alias, "my-key");
}

// Extra directives arrive as key/value pairs; a ".<n>" suffix orders pairs of one name; a key with the
// meta prefix acts as the meta comment does.
TEST(ClientApiEval, ContentListPairsBecomeDirectives)
{
    RecordingClient client;
    Config c = config_of(PROFILE);
    // route.2 is listed before route.1 on purpose: only ordering by suffix, not by position in the
    // list, gives the result expected below.
    c.content_list = {{"block-ipv6", "NOARGS"},
                      {"route.2", "10.2.0.0 255.255.0.0"},
                      {"route.1", "10.1.0.0 255.255.0.0"},
                      {"CRVN_PORTWAY_FRIENDLY_NAME", "FromKV"}};
    const EvalResult r = client.evaluate_config(c);
    ASSERT_FALSE(r.error) << r.message;
    // PROFILE sets the name to Office in its meta comment; the pair from the list wins.
    EXPECT_EQ(r.friendly_name, "FromKV");
    OptionList& opts = client.state().options;
    ASSERT_TRUE(opts.exists("block-ipv6"));
    // Size 1 is the name alone: NOARGS marks a directive without arguments and must not become one
    // itself.
    EXPECT_EQ(opts.get("block-ipv6").size(), 1u);
    // get_index returns positions in the option list, hence the second lookup through opts[...]
    // below.
    const auto& routes = opts.get_index("route");
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(opts[routes[0]].get(1, 64), "10.1.0.0");
    EXPECT_EQ(opts[routes[1]].get(1, 64), "10.2.0.0");
}

TEST(ClientApiEval, DataChannelOffloadReasons)
{
    Config c = config_of(PROFILE);
    c.enable_legacy_algorithms = true;
    c.enable_nonpreferred_dc_algorithms = true;
    c.proxy_host = "proxy.example.net";
    const EvalResult e = ClientAPI::StaticServices::evaluate_config(services(), c);
    EXPECT_FALSE(e.dco_compatible);
    // PROFILE alone is compatible, so the three settings above cause these reasons. They come in a
    // fixed order, separated by newlines with none at the end.
    EXPECT_EQ(e.dco_incompatibility_reasons,
              "legacy algorithms are not compatible with dco\n"
              "non-preferred data channel algorithms are not compatible with dco\n"
              "proxyHost config setting is not compatible with dco");
}

TEST(ClientApiMerge, StatusesOfFileAndText)
{
    test::TempDir dir;
    const std::string text = "remote vpn.example.net 1194\n";
    // Both files hold the same text, so the extension alone decides the outcome. The upper-case
    // form is accepted, and basename keeps its case.
    const auto upper = dir.write("office.CRVN", text);
    const auto wrong = dir.write("office.conf", text);

    const ClientAPI::MergeResult ok = ClientAPI::StaticServices::merge_config(services(), upper.string(), 1);
    EXPECT_EQ(ok.status, "MERGE_SUCCESS");
    EXPECT_EQ(ok.basename, "office.CRVN");
    EXPECT_EQ(ok.profile_content, text);
    EXPECT_TRUE(ok.error_text.empty());

    const ClientAPI::MergeResult ext = ClientAPI::StaticServices::merge_config(services(), wrong.string(), 1);
    EXPECT_EQ(ext.status, "MERGE_CRVN_EXT_FAIL");
    EXPECT_FALSE(ext.error_text.empty());
    EXPECT_TRUE(ext.profile_content.empty());

    const ClientAPI::MergeResult str = ClientAPI::StaticServices::merge_config_string(services(), text);
    EXPECT_EQ(str.status, "MERGE_SUCCESS");
    EXPECT_EQ(str.profile_content, text);

    // This directive names another file instead of holding its content. The check asks only for
    // some failure status and no content, so the exact status may change.
    const ClientAPI::MergeResult ref = ClientAPI::StaticServices::merge_config_string(services(), "ca ca.crt\n");
    EXPECT_NE(ref.status, "MERGE_SUCCESS");
    EXPECT_TRUE(ref.profile_content.empty());
}

// A malformed challenge keeps the credentials held before; a good one is attached. The session token
// is not readable before connect.
TEST(ClientApiCredentials, BadCookieKeepsThePreviousCredentials)
{
    RecordingClient client;
    ClientAPI::Credentials good;
    good.username = "alice";
    good.password = SecretString("pw-1");
    ASSERT_FALSE(client.submit_credentials(good).error);
    // Holding the pointer lets the check after the bad submission compare identity: the very same
    // object must remain, not an equal copy.
    const ClientCreds::Ptr first = client.state().creds();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->password(), "pw-1");
    EXPECT_TRUE(first->password_given());

    ClientAPI::Credentials bad = good;
    bad.password = SecretString("pw-2");
    // The fourth field is not valid base64, so parsing the cookie fails and the new password pw-2
    // must not take effect either.
    bad.dynamic_challenge_cookie = SecretString("CRV1:R:state:not base64!:text");
    const ClientAPI::Status s = client.submit_credentials(bad);
    EXPECT_TRUE(s.error);
    EXPECT_EQ(s.message, "dynamic_challenge_parse_error");
    EXPECT_TRUE(s.status.empty());
    EXPECT_EQ(client.state().creds(), first);

    ClientAPI::Credentials answer = good;
    answer.response = SecretString("123456");
    answer.dynamic_challenge_cookie = SecretString("CRV1:R,E:st4te:Ym9i:Your code?");
    ASSERT_FALSE(client.submit_credentials(answer).error);
    // With a challenge attached, the password sent is built from the state id st4te and the
    // response 123456; the submitted pw-1 does not appear in it.
    EXPECT_EQ(client.state().creds()->effective_password(), "CRV1::st4te::123456");

    ClientAPI::SessionToken token;
    // A marker value: a refused call must leave the caller's record as it was.
    token.username = "untouched";
    EXPECT_FALSE(client.session_token(token));
    EXPECT_EQ(token.username, "untouched");
}

TEST(ClientApiCredentials, ParseChallengeCookie)
{
    ClientAPI::ChallengeInfo info;
    // The challenge text has a colon of its own, so only the first four colons separate fields and
    // the rest stays whole.
    ASSERT_TRUE(ClientAPI::CorvaneClient::parse_challenge_cookie("CRV1:R,E:st4te:Ym9i:Your: code?", info));
    EXPECT_EQ(info.challenge, "Your: code?");
    EXPECT_TRUE(info.echo);
    EXPECT_TRUE(info.response_required);
    EXPECT_EQ(info.state_id, "st4te");

    ClientAPI::ChallengeInfo untouched;
    untouched.challenge = "before";
    // Two kinds of rejection, a wrong prefix and too few fields; neither may write to the output
    // record.
    EXPECT_FALSE(ClientAPI::CorvaneClient::parse_challenge_cookie("CRV2:R:s:Ym9i:x", untouched));
    EXPECT_FALSE(ClientAPI::CorvaneClient::parse_challenge_cookie("CRV1:R:s", untouched));
    EXPECT_EQ(untouched.challenge, "before");
}

TEST(ClientApiStatistics, NamesAndValuesBeforeConnect)
{
    EXPECT_EQ(ClientAPI::CorvaneClient::stats_count(), 91);
    // With 91 entries the valid indexes are 0 to 90. The table tests both ends, the neighbours 7
    // and 8, and the first index outside on either side, which gives an empty name.
    const std::pair<int, const char*> names[] = {
        {0, "BYTES_IN"}, {7, "TUN_PACKETS_OUT"}, {8, "SUCCESS"}, {90, "PKTID_TIME_BACKTRACK"}, {91, ""}, {-1, ""},
    };
    for (const auto& [index, name] : names)
        EXPECT_EQ(ClientAPI::CorvaneClient::statistic_name(index), name) << index;

    RecordingClient client;
    EXPECT_EQ(client.statistic_value(0), 0);
    // An index past the end reads as 0 instead of failing.
    EXPECT_EQ(client.statistic_value(91), 0);
    // The vector has its full length of 91 even before connect, so callers can index it at once.
    EXPECT_EQ(client.all_statistics(), std::vector<std::int64_t>(91, 0));
    EXPECT_EQ(client.transport_statistics().last_packet_received, -1);
    EXPECT_FALSE(client.connection_info().defined);
}

// The age of the last packet: -1 without one, over a day or when not finite; exactly a day is kept.
TEST(ClientApiStatistics, LastPacketAgeBound)
{
    // Raw time counts 1/1024 seconds: 86400 * 1024 = 88473600 is one day.
    const Time day = Time::from_raw(88473600);
    // Not zero, because a default Time stands for "no packet yet" in the first check.
    const Time base = Time::from_raw(1000);
    EXPECT_EQ(ClientAPI::last_packet_received_age(Time(), base), -1);
    EXPECT_EQ(ClientAPI::last_packet_received_age(base, base + Time::from_raw(5)), 5);
    // A packet stamped later than the current time gives age 0, not a negative number that could
    // be taken for the -1 of "none".
    EXPECT_EQ(ClientAPI::last_packet_received_age(base + Time::from_raw(5), base), 0);
    EXPECT_EQ(ClientAPI::last_packet_received_age(base, base + day), 88473600);
    EXPECT_EQ(ClientAPI::last_packet_received_age(base, base + day + Time::from_raw(1)), -1);
    EXPECT_EQ(ClientAPI::last_packet_received_age(base, Time::infinite()), -1);
}

TEST(ClientApiFacade, PlatformText)
{
    // An empty second argument drops the slash as well. The version is spelled out here, so
    // raising it means changing both expected texts.
    EXPECT_EQ(ClientAPI::CorvaneClient::platform_text("Corvane core", ""), "Corvane core 3.11.8 mac x86_64 64-bit");
    EXPECT_EQ(ClientAPI::CorvaneClient::platform_text("P", "sub"), "P sub/3.11.8 mac x86_64 64-bit");
    EXPECT_FALSE(ClientAPI::CorvaneClient::legal_notice().empty());
}

}  // namespace
}  // namespace corvane
