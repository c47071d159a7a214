// The client facade where no connection runs: connect endings before the driver starts, the adapters
// that carry core callbacks to the application, the clock tick and the external-key steps.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/corvane/client/client_state.hpp"
#include "core/corvane/client/corvane_client.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/null_tun_factory.hpp"
#include "tests/support/recording_client.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::RecordingClient;

ClientAPI::Config external_pki_config(const std::string& alias)
{
    ClientAPI::Config c;
    c.content = test::read_data("profiles/external-pki.crvn");
    c.external_pki_alias = alias;
    return c;
}

// An event of a type beyond the table.
class OutOfTableEvent : public ClientEvent::Base {
public:
    OutOfTableEvent() : Base(static_cast<ClientEvent::Type>(55)) {}
};

// Without an alias connect ends at once, raising nothing; the banner is the first log line; a second
// connect on the same client is refused.
TEST(ClientApiFacade, MissingExternalPkiAliasAndSecondConnect)
{
    RecordingClient client;
    ASSERT_FALSE(client.evaluate_config(external_pki_config("")).error);
    const ClientAPI::Status s = client.connect();
    EXPECT_TRUE(s.error);
    EXPECT_EQ(s.message, "Missing External PKI alias");
    EXPECT_TRUE(s.status.empty());
    EXPECT_TRUE(client.events.empty());
    EXPECT_EQ(client.cert_requests, 0);
    ASSERT_FALSE(client.log_lines.empty());
    EXPECT_EQ(client.log_lines[0], ClientAPI::CorvaneClient::platform_text("Corvane core", "") + "\n");

    const ClientAPI::Status again = client.connect();
    EXPECT_TRUE(again.error);
    EXPECT_EQ(again.message, "ClientState::attach() can only be called once per ClientState instantiation");
    EXPECT_TRUE(again.status.empty());
}

// A refused certificate request: EPKI_INVALID_ALIAS (only with invalid_alias), then EPKI_ERROR, one
// EPKI_CERT_ERROR counted, and connect returns without an error.
TEST(ClientApiFacade, RefusedCertificateRequestRaisesEvents)
{
    for (const bool invalid_alias : {true, false}) {
        SCOPED_TRACE(invalid_alias);
        RecordingClient client;
        client.cert_answer.error = true;
        client.cert_answer.invalid_alias = invalid_alias;
        client.cert_answer.error_text = "no such identity";
        ASSERT_FALSE(client.evaluate_config(external_pki_config("my-key")).error);
        const ClientAPI::Status s = client.connect();
        EXPECT_FALSE(s.error) << s.message;
        EXPECT_EQ(client.cert_requests, 1);
        std::vector<std::string> expected;
        if (invalid_alias)
            expected.push_back("EPKI_INVALID_ALIAS");
        expected.push_back("EPKI_ERROR");
        EXPECT_EQ(client.event_names(), expected);
        EXPECT_EQ(client.events.back().info, "no such identity");
        EXPECT_TRUE(client.events.back().fatal);
        if (invalid_alias) {
            EXPECT_EQ(client.events.front().info, "my-key");
        }
        EXPECT_EQ(client.state().stats->get_error_count(Error::EPKI_CERT_ERROR), 1u);
    }
}

// Failures while the client options are built become the connect result: the error type's name for a
// coded error, nothing for others. "allow-name-constraints" is reported before.
TEST(ClientApiFacade, SetupFailuresBecomeTheResult)
{
    RecordingClient coded;
    coded.tun_factory = [](const ExternalTunSettings&) { return TunClientFactory::Ptr(new test::NullTunFactory()); };
    ClientAPI::Config c;
    c.content = test::read_data("profiles/udp-tls-crypt.crvn") + "allow-name-constraints\nfrobnicate-widget 1\n";
    const ClientAPI::EvalResult coded_eval = coded.evaluate_config(c);
    ASSERT_FALSE(coded_eval.error) << coded_eval.message;
    const ClientAPI::Status s = coded.connect();
    EXPECT_TRUE(s.error);
    EXPECT_EQ(s.status, "UNUSED_OPTIONS_ERROR");
    EXPECT_NE(s.message.find("frobnicate-widget"), std::string::npos) << s.message;
    ASSERT_EQ(coded.event_names(), std::vector<std::string>{"UNSUPPORTED_FEATURE"});
    EXPECT_EQ(coded.events[0].info,
              "name: allow-name-constraints, reason: Always verified correctly with OpenSSL, critical: 0");

    RecordingClient no_tun;
    c.content = test::read_data("profiles/udp-tls-crypt.crvn");
    ASSERT_FALSE(no_tun.evaluate_config(c).error);
    const ClientAPI::Status t = no_tun.connect();
    EXPECT_TRUE(t.error);
    EXPECT_TRUE(t.status.empty());
    EXPECT_NE(t.message.find("no tun factory"), std::string::npos) << t.message;
}

// CUSTOM_CONTROL reaches only the application-control slot; a type beyond the table is delivered as
// UNKNOWN_EVENT_TYPE, error and fatal; a CONNECTED is kept but not reported before connect started.
TEST(ClientApiFacade, EventAdapter)
{
    RecordingClient client;
    ClientAPI::MyClientEvents::Ptr events(new ClientAPI::MyClientEvents());
    events->add_event(make_rc<ClientEvent::Info>("dropped: no parent"));
    client.attach_hook();
    events = client.state().events;
    events->add_event(make_rc<ClientEvent::AppCustomControlMessage>("cck1", "payload"));
    events->add_event(make_rc<OutOfTableEvent>());
    events->add_event(make_rc<ClientEvent::Connected>());

    ASSERT_EQ(client.app_messages.size(), 1u);
    EXPECT_EQ(client.app_messages[0].protocol, "cck1");
    EXPECT_EQ(client.app_messages[0].payload, "payload");
    ASSERT_EQ(client.event_names(), (std::vector<std::string>{"UNKNOWN_EVENT_TYPE", "CONNECTED"}));
    EXPECT_TRUE(client.events[0].error);
    EXPECT_TRUE(client.events[0].fatal);
    EXPECT_FALSE(client.events[1].error);
    EXPECT_TRUE(events->last_connected());
    EXPECT_FALSE(client.connection_info().defined);
}

// The statistics count for their client only: a session or transport that still holds them after the
// client's teardown counts nothing into them.
TEST(ClientApiFacade, StatisticsStopCountingAtTeardown)
{
    ClientAPI::MySessionStats::Ptr stats;
    {
        RecordingClient client;
        client.attach_hook();
        stats = client.state().stats;
        stats->error(Error::NETWORK_EOF_ERROR);
    }
    stats->error(Error::NETWORK_EOF_ERROR);
    EXPECT_EQ(stats->get_error_count(Error::NETWORK_EOF_ERROR), 1u);
}

// The tick runs on the loop every period, survives a throwing callback, and a DISCONNECTED event
// cancels it, after which the loop runs out of work.
TEST(ClientApiFacade, ClockTickUntilDisconnected)
{
    RecordingClient client;
    client.throw_on_tick = true;
    client.attach_hook();
    auto& st = client.state();
    st.clock_tick = std::make_unique<ClientAPI::MyClockTick>(st.io_context(), &client, Time::milliseconds(1));
    st.clock_tick->schedule();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (client.clock_ticks < 3 && std::chrono::steady_clock::now() < deadline)
        st.io_context().run_one_for(100ms);
    EXPECT_GE(client.clock_ticks, 3);
    st.events->add_event(make_rc<ClientEvent::Disconnected>());
    st.io_context().run_for(5s);  // returns at once: nothing is pending
    EXPECT_TRUE(st.io_context().stopped());
}

// The remote override: the application's answer as a server entry, or the error it names.
TEST(ClientApiFacade, RemoteOverride)
{
    struct Case {
        ClientAPI::RemoteOverrideInfo info;
        const char* host;  // expected; empty: `what` is expected instead
        const char* what;
    };
    const Case cases[] = {
        {{"vpn.example.net", "", "443", "tcp", ""}, "vpn.example.net", ""},
        {{"", "192.0.2.7", "1194", "udp", ""}, "192.0.2.7", ""},
        {{"", "", "", "", "no more servers"}, "", "remote override exception: no more servers"},
        {{"bad host!", "", "443", "tcp", ""}, "", "host_port_error: bad remote-override host: bad host!"},
        {{"vpn.example.net", "", "443", "carrier-pigeon", ""}, "",
         "ERR_INVALID_OPTION_VAL: option_error: error parsing remote-override: carrier-pigeon"},
        {{"vpn.example.net", "not-an-ip", "443", "tcp", ""}, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.info.host + "|" + k.info.ip + "|" + k.info.proto);
        RecordingClient client;
        client.override_fn = [&](ClientAPI::RemoteOverrideInfo& info) { info = k.info; };
        EXPECT_FALSE(client.state().remote_override.get());  // no parent yet
        client.attach_hook();
        try {
            const RemoteList::Item::Ptr item = client.state().remote_override.get();
            ASSERT_TRUE(item);
            EXPECT_EQ(item->server_host, k.host);
            EXPECT_EQ(item->server_port, k.info.port);
            EXPECT_EQ(item->has_addresses(), !k.info.ip.empty());
        } catch (const std::exception& e) {
            EXPECT_EQ(*k.host, '\0') << e.what();
            if (*k.what) {
                EXPECT_EQ(std::string(e.what()), k.what);
            }
        }
    }
}

// Slot 40 asks slot 31; a refusal raises EPKI_ERROR, counts EPKI_SIGN_ERROR and answers false.
TEST(ClientApiFacade, SignThroughTheApplication)
{
    RecordingClient client;
    client.attach_hook();
    client.sign_fn = [](ClientAPI::SignatureRequest& r) {
        if (r.alias == "good" && r.algorithm == "RSA_PKCS1_PSS_PADDING" && r.salt_len == "digest")
            r.sig = "c2lnbmVk";
        else {
            r.error = true;
            r.error_text = "refused";
        }
    };
    std::string sig;
    EXPECT_TRUE(client.sign("good", "ZGF0YQ==", sig, "RSA_PKCS1_PSS_PADDING", "SHA256", "digest"));
    EXPECT_EQ(sig, "c2lnbmVk");
    EXPECT_TRUE(client.events.empty());

    std::string none;
    EXPECT_FALSE(client.sign("bad", "ZGF0YQ==", none, "ECDSA", "SHA256", ""));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(client.event_names(), std::vector<std::string>{"EPKI_ERROR"});
    EXPECT_EQ(client.state().stats->get_error_count(Error::EPKI_SIGN_ERROR), 1u);
}

// Before connect has set up its connection the entry points do nothing.
TEST(ClientApiFacade, EntryPointsBeforeConnectDoNothing)
{
    RecordingClient client;
    client.stop();
    client.pause("user");
    client.resume();
    client.reconnect(1);
    client.post_cc_msg("hello");
    client.send_app_control_channel_msg("cck1", "x");
    client.start_cert_check("cert", SecretString("key"), std::nullopt);
    client.start_cert_check_epki("alias", std::nullopt);
    client.cancel_clock_tick();
    EXPECT_FALSE(client.state().async_stop.is_stopped());
    EXPECT_EQ(client.cert_requests, 0);
}

}  // namespace
}  // namespace corvane
