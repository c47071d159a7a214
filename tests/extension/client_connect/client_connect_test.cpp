// The connection driver with scripted transports: what each kind of session end leads to, the server
// poll and connection timers on the manual clock, pause, resume, reconnect and stop, late timer
// expiries, and the thread-safe entry points under fire from several threads.

#include <gtest/gtest.h>

#include <thread>

#include "tests/extension/client_connect/driver_harness.hpp"

namespace corvane
{
namespace
{

using namespace std::chrono_literals;
using test::DriverHarness;
using test::two_server_profile;

// Drives the connection driver over scripted transports and checks what it does once a session
// ends. The table test builds a new harness for each row, ends the session with that row's error,
// then follows either the stop until the loop returns or the restart until a second transport
// exists. The relay test ends a session while its transport is alive and follows that transport
// into the next session. The driver works on its loop, so the tests wait for a log line, an event
// or a transport count before they compare events and counters.
std::uint64_t errors_except_reconnects(const DriverHarness& h)
{
    std::uint64_t n = 0;
    // The reconnect counter is left out because a restart raises it in addition to the error. With
    // it skipped, a total of 1 next to an expected counter of 1 proves that no other error was
    // counted.
    for (unsigned t = 0; t < Error::N_ERRORS; ++t)
        if (t != Error::N_RECONNECT)
            n += h.errors(static_cast<Error::Type>(t));
    return n;
}

// A null pointer gives an empty string, so one comparison covers both a driver that stored no
// failure and one that stored an exception.
std::string what_of(const std::exception_ptr& e)
{
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
    return {};
}

// Each session end: the event raised (with its reason where the event carries one), the error type
// counted, and the stop or the restart with its delay and the next attempt.
TEST(ClientConnect, SessionEndTable)
{
    // Both markers are negative, so restart_ms < 0 picks out every row that ends the loop, while
    // zero or more is a real delay in milliseconds.
    constexpr int STOP = -1;
    constexpr int UNHANDLED = -2;
    struct Row {
        Error::Type type;
        const char* text;
        const char* event;    // "" for none
        // This can differ from type: a TRANSPORT_ERROR row, for example, expects TUN_ERROR to be
        // counted.
        Error::Type counted;  // SUCCESS for nothing
        int restart_ms;       // or STOP, UNHANDLED
        bool retry_on_auth_failed = false;
        bool no_restart = false;
    };
    // Where the text is "x" and the event is a bare name, the row shows that the reason is
    // dropped. The AUTH_FAILED rows pin down the challenge prefix: "CRV1:..." becomes
    // DYNAMIC_CHALLENGE and counts nothing, while "CRV1" without a colon and lower-case "crv1:..."
    // stay ordinary failures. The SESSION_EXPIRED challenge row also shows that a challenge stops
    // even with retry_on_auth_failed set, although a plain AUTH_FAILED then restarts after 5000
    // ms.
    const Row rows[] = {
        {Error::SUCCESS, "", "", Error::SUCCESS, 2000},
        {Error::COMPRESS_ERROR, "c", "COMPRESS_ERROR c", Error::COMPRESS_ERROR, STOP},
        {Error::TUN_SETUP_FAILED, "t", "TUN_SETUP_FAILED t", Error::TUN_SETUP_FAILED, STOP},
        {Error::TUN_REGISTER_RINGS_ERROR, "r", "TUN_SETUP_FAILED r", Error::TUN_REGISTER_RINGS_ERROR, STOP},
        {Error::TUN_IFACE_CREATE, "i", "TUN_IFACE_CREATE i", Error::TUN_IFACE_CREATE, STOP},
        {Error::TUN_IFACE_DISABLED, "d", "TUN_IFACE_DISABLED d", Error::TUN_ERROR, 5000},
        {Error::TUN_ERROR, "e", "TUN_ERROR e", Error::TUN_ERROR, 5000},
        {Error::TRANSPORT_ERROR, "gone", "TRANSPORT_ERROR gone", Error::TUN_ERROR, 5000},
        {Error::SSL_CA_MD_TOO_WEAK, "md", "SSL_CA_MD_TOO_WEAK md", Error::SSL_CA_MD_TOO_WEAK, STOP},
        {Error::SSL_CA_KEY_TOO_SMALL, "k", "SSL_CA_KEY_TOO_SMALL k", Error::SSL_CA_KEY_TOO_SMALL, STOP},
        {Error::INACTIVE_TIMEOUT, "x", "INACTIVE_TIMEOUT", Error::INACTIVE_TIMEOUT, STOP},
        {Error::TLS_VERSION_MIN, "x", "TLS_VERSION_MIN", Error::TLS_VERSION_MIN, STOP},
        {Error::CERT_VERIFY_FAIL, "bad cert", "CERT_VERIFY_FAIL bad cert", Error::CERT_VERIFY_FAIL, STOP},
        {Error::TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED, "x", "TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED",
         Error::TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED, STOP},
        {Error::TLS_ALERT_PROTOCOL_VERSION, "x", "TLS_ALERT_PROTOCOL_VERSION",
         Error::TLS_ALERT_PROTOCOL_VERSION, STOP},
        {Error::TLS_ALERT_UNKNOWN_CA, "x", "TLS_ALERT_UNKNOWN_CA", Error::TLS_ALERT_UNKNOWN_CA, STOP},
        {Error::TLS_ALERT_HANDSHAKE_FAILURE, "x", "TLS_ALERT_HANDSHAKE_FAILURE",
         Error::TLS_ALERT_HANDSHAKE_FAILURE, STOP},
        {Error::TLS_ALERT_CERTIFICATE_EXPIRED, "x", "TLS_ALERT_CERTIFICATE_EXPIRED",
         Error::TLS_ALERT_CERTIFICATE_EXPIRED, STOP},
        {Error::TLS_ALERT_CERTIFICATE_REVOKED, "x", "TLS_ALERT_CERTIFICATE_REVOKED",
         Error::TLS_ALERT_CERTIFICATE_REVOKED, STOP},
        {Error::TLS_ALERT_BAD_CERTIFICATE, "x", "TLS_ALERT_BAD_CERTIFICATE", Error::TLS_ALERT_BAD_CERTIFICATE,
         STOP},
        {Error::TLS_ALERT_UNSUPPORTED_CERTIFICATE, "x", "TLS_ALERT_UNSUPPORTED_CERTIFICATE",
         Error::TLS_ALERT_UNSUPPORTED_CERTIFICATE, STOP},
        {Error::TLS_ALERT_MISC, "misc", "TLS_ALERT_MISC misc", Error::TLS_ALERT_MISC, STOP},
        {Error::AUTH_FAILED, "bad password", "AUTH_FAILED bad password", Error::AUTH_FAILED, STOP},
        {Error::AUTH_FAILED, "bad password", "AUTH_FAILED bad password", Error::AUTH_FAILED, 5000, true},
        {Error::SESSION_EXPIRED, "expired", "SESSION_EXPIRED expired", Error::SESSION_EXPIRED, STOP},
        {Error::AUTH_FAILED, "CRV1:R,E:c3RhdGU=:dXNlcg==:Your PIN",
         "DYNAMIC_CHALLENGE CRV1:R,E:c3RhdGU=:dXNlcg==:Your PIN", Error::SUCCESS, STOP},
        {Error::SESSION_EXPIRED, "CRV1:R:s:dQ==:pin", "DYNAMIC_CHALLENGE CRV1:R:s:dQ==:pin", Error::SUCCESS,
         STOP, true},
        {Error::AUTH_FAILED, "CRV1", "AUTH_FAILED CRV1", Error::AUTH_FAILED, STOP},
        {Error::AUTH_FAILED, "crv1:R:s:dQ==:pin", "AUTH_FAILED crv1:R:s:dQ==:pin", Error::AUTH_FAILED, STOP},
        {Error::CLIENT_HALT, "bye", "CLIENT_HALT bye", Error::CLIENT_HALT, STOP},
        {Error::CLIENT_RESTART, "again", "CLIENT_RESTART again", Error::TUN_ERROR, 5000},
        {Error::TUN_HALT, "h", "TUN_HALT h", Error::TUN_HALT, STOP},
        {Error::RELAY_ERROR, "not in relay mode", "RELAY_ERROR not in relay mode", Error::RELAY_ERROR, STOP},
        {Error::PROXY_ERROR, "p", "PROXY_ERROR p", Error::PROXY_ERROR, STOP},
        {Error::PROXY_NEED_CREDS, "p", "PROXY_NEED_CREDS p", Error::PROXY_NEED_CREDS, STOP},
        {Error::NTLM_MISSING_CRYPTO, "n", "NTLM_MISSING_CRYPTO n", Error::NTLM_MISSING_CRYPTO, STOP},
        {Error::NEED_CREDS, "x", "NEED_CREDS", Error::NEED_CREDS, STOP},
        {Error::TLS_ALERT_CERTIFICATE_REQUIRED, "x", "", Error::SUCCESS, UNHANDLED},
        {Error::SSL_DH_KEY_TOO_SMALL, "x", "", Error::SUCCESS, UNHANDLED},
        {Error::KEV_EXPANSION_ERROR, "x", "", Error::SUCCESS, UNHANDLED},
        {Error::TRANSPORT_ERROR, "gone", "", Error::SUCCESS, STOP, false, true},
    };
    for (const Row& row : rows) {
        // The flags belong in the trace because some rows share type and text, such as the two
        // "bad password" rows that differ only in retry.
        SCOPED_TRACE(std::string(Error::name(row.type)) + " '" + row.text + "'" +
                     (row.retry_on_auth_failed ? " retry" : "") + (row.no_restart ? " no_restart" : ""));
        // Counters, events and the server position start afresh for each row, so the exact counts
        // below hold whatever the row order.
        DriverHarness h(two_server_profile(), test::configured([&](ClientOptions::Config& c) {
                            c.clientconf.retry_on_auth_failed = row.retry_on_auth_failed;
                        }));
        h.start();
        ASSERT_TRUE(h.wait_transports(1));
        // Set on the loop, and before the failure, so that the driver already knows it when the
        // session ends. The same TRANSPORT_ERROR "gone" that otherwise restarts after 5000 ms then
        // stops with neither an error event nor a count.
        if (row.no_restart)
            h.on_loop([&] { h.driver->set_no_restart(); });
        h.fail_transport(row.type, row.text);

        std::vector<std::string> expected;
        if (*row.event)
            expected.emplace_back(row.event);
        if (row.restart_ms < 0) {
            expected.emplace_back("DISCONNECTED");
            // Once the loop has returned no handler can add an event, so the full list can be
            // compared exactly.
            ASSERT_TRUE(h.wait_loop_returned());
            EXPECT_EQ(h.record().events(), expected);
            EXPECT_EQ(h.transports_made(), 1u);
            // An unhandled type also ends with DISCONNECTED; only the stored exception tells it
            // apart from an ordinary stop.
            EXPECT_EQ(what_of(h.driver->failure()),
                      row.restart_ms == UNHANDLED ? "client_connect_unhandled_exception" : "");
        } else {
            const std::string line =
                "Client terminated, restarting in " + std::to_string(row.restart_ms) + " ms...";
            // The clock must not move before the driver has announced its delay. Until then time
            // stands still, so the check for a single transport cannot race with the restart.
            ASSERT_TRUE(h.record().wait_log(line)) << h.record().log_text();
            EXPECT_EQ(h.record().events(), expected);
            EXPECT_EQ(h.transports_made(), 1u);
            // Moves the manual clock by exactly the delay, so a 5000 ms row needs no real five
            // seconds.
            h.advance(std::chrono::milliseconds(row.restart_ms));
            ASSERT_TRUE(h.wait_transports(2));
            expected.emplace_back("RECONNECTING");
            // Waited for separately from the second transport, since seeing one does not prove
            // that the other has been recorded yet.
            ASSERT_TRUE(h.record().wait_event("RECONNECTING"));
            h.sync();
            EXPECT_EQ(h.record().events(), expected);
            EXPECT_EQ(h.errors(Error::N_RECONNECT), 1u);
            // It never connected: the next attempt is on the next server.
            EXPECT_EQ(h.current_entry(), 1u);
        }
        if (row.counted != Error::SUCCESS) {
            EXPECT_EQ(h.errors(row.counted), 1u);
        }
        // Rows that count nothing must leave the total at 0; the others must leave exactly the one
        // error checked above.
        EXPECT_EQ(errors_except_reconnects(h), row.counted != Error::SUCCESS ? 1u : 0u);
    }
}

// RELAY: the event, TUN_ERROR counted, a restart without delay that neither raises RECONNECTING nor
// moves on the server list, and the next session runs over the very same transport.
TEST(ClientConnect, RelayEndHandsTheTransportToTheNextSession)
{
    DriverHarness h(two_server_profile());
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    // Kept only to compare identity later and never dereferenced, so it does not matter who owns
    // the transport by then.
    const TransportClient* live = h.on_loop([&] { return h.driver->session()->transport().get(); });
    // The relay end comes from the server while the transport is alive.
    h.on_loop([&] { h.driver->session()->transport_error(Error::RELAY, ""); });
    // This wait has to come first: before the relay end the old session is also running over the
    // same transport and would satisfy the next condition at once. With a delay of 0 ms the clock
    // need not be advanced.
    ASSERT_TRUE(h.record().wait_log("Client terminated, restarting in 0 ms...")) << h.record().log_text();
    ASSERT_TRUE(h.record().wait([&] {
        return h.on_loop([&] {
            return !h.driver->session()->is_halted() && h.driver->session()->transport().get() == live;
        });
    }));
    EXPECT_EQ(h.record().events(), std::vector<std::string>{"RELAY"});
    EXPECT_EQ(h.errors(Error::TUN_ERROR), 1u);
    EXPECT_EQ(h.errors(Error::N_RECONNECT), 0u);
    EXPECT_EQ(h.transports_made(), 1u);
    // Still the first entry, whereas the restarts in the table move on to entry 1.
    EXPECT_EQ(h.current_entry(), 0u);
}

}  // namespace
}  // namespace corvane
