/*
 * Pins down the error and event name tables, the type and text of the event classes, and the
 * reference counting of events handed to a queue. The expected tables are lists in numeric order,
 * so a list position is the value passed to the lookup, and the error and fatal cutoffs are
 * checked against the same positions. The class tests then build events, read them through the
 * base pointer and compare their type, name and rendered text. The last test follows one event
 * from its creator into a queue and checks who still holds it.
 */
#include "core/corvane/foundation/client_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/foundation/error_type.hpp"

using namespace corvane;

TEST(EventTables, ErrorAndEventNamesAndCutoffs)
{
    // Order matters here: position i must hold the name for error value i. A name inserted in the
    // middle of the enumeration shifts the ones after it, and the loop below then reports each
    // shifted index.
    const std::vector<std::string> errors = {
        "SUCCESS", "NETWORK_RECV_ERROR", "NETWORK_EOF_ERROR", "NETWORK_SEND_ERROR", "NETWORK_UNAVAILABLE",
        "DECRYPT_ERROR", "HMAC_ERROR", "REPLAY_ERROR", "BUFFER_ERROR", "CC_ERROR", "BAD_SRC_ADDR",
        "COMPRESS_ERROR", "RESOLVE_ERROR", "SOCKET_PROTECT_ERROR", "TUN_READ_ERROR", "TUN_WRITE_ERROR",
        "TUN_FRAMING_ERROR", "TUN_SETUP_FAILED", "TUN_IFACE_CREATE", "TUN_IFACE_DISABLED", "TUN_ERROR",
        "TUN_REGISTER_RINGS_ERROR", "TAP_NOT_SUPPORTED", "REROUTE_GW_NO_DNS", "TRANSPORT_ERROR", "TCP_OVERFLOW",
        "TCP_SIZE_ERROR", "TCP_CONNECT_ERROR", "UDP_CONNECT_ERROR", "SSL_ERROR", "SSL_PARTIAL_WRITE",
        "SSL_CA_MD_TOO_WEAK", "SSL_CA_KEY_TOO_SMALL", "SSL_DH_KEY_TOO_SMALL", "ENCAPSULATION_ERROR",
        "EPKI_CERT_ERROR", "EPKI_SIGN_ERROR", "HANDSHAKE_TIMEOUT", "KEEPALIVE_TIMEOUT", "INACTIVE_TIMEOUT",
        "CONNECTION_TIMEOUT", "PRIMARY_EXPIRE", "TLS_VERSION_MIN", "CERT_VERIFY_FAIL",
        "TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED", "TLS_ALERT_PROTOCOL_VERSION", "TLS_ALERT_UNKNOWN_CA",
        "TLS_ALERT_HANDSHAKE_FAILURE", "TLS_ALERT_CERTIFICATE_REQUIRED", "TLS_ALERT_CERTIFICATE_EXPIRED",
        "TLS_ALERT_CERTIFICATE_REVOKED", "TLS_ALERT_BAD_CERTIFICATE", "TLS_ALERT_UNSUPPORTED_CERTIFICATE",
        "TLS_ALERT_MISC", "TLS_AUTH_FAIL", "TLS_CRYPT_META_FAIL", "PEM_PASSWORD_FAIL", "AUTH_FAILED",
        "CLIENT_HALT", "CLIENT_RESTART", "TUN_HALT", "RELAY", "RELAY_ERROR", "N_PAUSE", "N_RECONNECT",
        "N_KEY_LIMIT_RENEG", "KEY_STATE_ERROR", "PROXY_ERROR", "PROXY_NEED_CREDS", "EARLY_NEG_INVALID",
        "NTLM_MISSING_CRYPTO", "UNUSED_OPTIONS_ERROR", "SESSION_EXPIRED", "NEED_CREDS", "KEV_NEGOTIATE_ERROR",
        "KEV_PENDING_ERROR", "N_KEV_EXPIRE", "KEV_EXPANSION_ERROR", "PKTID_INVALID", "PKTID_BACKTRACK",
        "PKTID_EXPIRE", "PKTID_REPLAY", "PKTID_TIME_BACKTRACK",
    };
    // The loop runs over the expected list, so a larger table would leave its tail unchecked. Both
    // sizes are therefore asserted before any name is compared.
    ASSERT_EQ(errors.size(), 83u);
    ASSERT_EQ(Error::N_ERRORS, 83u);
    for (std::size_t i = 0; i < errors.size(); ++i)
        EXPECT_EQ(Error::name(i), errors[i]) << "error type " << i;
    // Valid indexes are 0 to 82, so 83 is the first one past the table.
    EXPECT_STREQ(Error::name(83), "UNKNOWN_ERROR_TYPE");
    // The largest size_t value must also reach the fallback text; a bounds test that added to the
    // index would wrap to a small number here.
    EXPECT_STREQ(Error::name(~std::size_t{0}), "UNKNOWN_ERROR_TYPE");

    // The order also carries the severity: positions 0 to 19 are plain notices, 20 to 22
    // (TRANSPORT_ERROR, TUN_ERROR, CLIENT_RESTART) are errors that are not fatal, and from 23
    // (AUTH_FAILED) on they are fatal. A new event has to go into the group that matches its
    // severity.
    const std::vector<std::string> events = {
        "DISCONNECTED", "CONNECTED", "RECONNECTING", "AUTH_PENDING", "RESOLVE", "WAIT", "WAIT_PROXY",
        "CONNECTING", "GET_CONFIG", "ASSIGN_IP", "ADD_ROUTES", "ECHO", "INFO", "CUSTOM_CONTROL", "WARN", "PAUSE",
        "RESUME", "RELAY", "COMPRESSION_ENABLED", "UNSUPPORTED_FEATURE", "TRANSPORT_ERROR", "TUN_ERROR",
        "CLIENT_RESTART", "AUTH_FAILED", "CERT_VERIFY_FAIL", "SSL_CA_MD_TOO_WEAK", "SSL_CA_KEY_TOO_SMALL",
        "TLS_VERSION_MIN", "TLS_ALERT_PROTOCOL_VERSION", "TLS_ALERT_UNKNOWN_CA", "TLS_ALERT_MISC",
        "TLS_ALERT_HANDSHAKE_FAILURE", "TLS_ALERT_CERTIFICATE_EXPIRED", "TLS_ALERT_CERTIFICATE_REVOKED",
        "TLS_ALERT_BAD_CERTIFICATE", "TLS_ALERT_UNSUPPORTED_CERTIFICATE", "TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED",
        "CLIENT_HALT", "CLIENT_SETUP", "TUN_HALT", "CONNECTION_TIMEOUT", "INACTIVE_TIMEOUT", "DYNAMIC_CHALLENGE",
        "PROXY_NEED_CREDS", "PROXY_ERROR", "TUN_SETUP_FAILED", "TUN_IFACE_CREATE", "TUN_IFACE_DISABLED",
        "EPKI_ERROR", "EPKI_INVALID_ALIAS", "RELAY_ERROR", "COMPRESS_ERROR", "NTLM_MISSING_CRYPTO",
        "SESSION_EXPIRED", "NEED_CREDS",
    };
    ASSERT_EQ(events.size(), 55u);
    ASSERT_EQ(ClientEvent::N_TYPES, 55u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(ClientEvent::event_name(i), events[i]) << "event type " << i;
        // Severity is a comparison with a cutoff, not a property stored per event, so moving an
        // entry across position 20 or 23 changes how it is classified.
        EXPECT_EQ(ClientEvent::is_error(i), i >= 20) << "event type " << i;
        EXPECT_EQ(ClientEvent::is_fatal(i), i >= 23) << "event type " << i;
    }
    EXPECT_STREQ(ClientEvent::event_name(55), "UNKNOWN_EVENT_TYPE");
    // Beyond the table a type still counts as a fatal error.
    EXPECT_TRUE(ClientEvent::is_error(55) && ClientEvent::is_fatal(55));
}

TEST(ClientEvent, EachClassCarriesItsTypeAndRendering)
{
    // The counted pointer in each row takes over the newly allocated event, so the events are
    // released when the array goes out of scope.
    struct Case {
        ClientEvent::Base::Ptr event;
        ClientEvent::Type type;
        std::string info;
    } cases[] = {
        {new ClientEvent::Disconnected, ClientEvent::DISCONNECTED, ""},
        {new ClientEvent::AuthPending("visit url"), ClientEvent::AUTH_PENDING, "visit url"},
        {new ClientEvent::AppCustomControlMessage("cck1", "payload"), ClientEvent::CUSTOM_CONTROL, ""},
        {new ClientEvent::UnsupportedFeature("comp-lzo", "not supported", true), ClientEvent::UNSUPPORTED_FEATURE,
         "name: comp-lzo, reason: not supported, critical: 1"},
        {new ClientEvent::UnsupportedFeature("x", "", false), ClientEvent::UNSUPPORTED_FEATURE,
         "name: x, reason: , critical: 0"},
        {new ClientEvent::ClientRestart("restart"), ClientEvent::CLIENT_RESTART, "restart"},
        {new ClientEvent::TLSVersionMinFail, ClientEvent::TLS_VERSION_MIN, ""},
        {new ClientEvent::TLSAlertProtocolUnknownCA, ClientEvent::TLS_ALERT_UNKNOWN_CA, ""},
        {new ClientEvent::EpkiInvalidAlias("alias"), ClientEvent::EPKI_INVALID_ALIAS, "alias"},
        {new ClientEvent::NeedCreds, ClientEvent::NEED_CREDS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.event->id(), c.type);
        // The name an object reports must be the table entry for its type, which keeps the class
        // and the table from drifting apart.
        EXPECT_STREQ(c.event->name(), ClientEvent::event_name(c.type));
        // Classes without text to show render an empty string, and so does the custom control
        // message although it was given a payload. A bool renders as 1 or 0, and an empty reason
        // leaves its label and separators in place.
        EXPECT_EQ(c.event->render(), c.info);
    }
}

TEST(ClientEvent, ConnectedRendering)
{
    ClientEvent::Connected ev;
    ev.server_host = "192.0.2.1";
    ev.server_port = "443";
    ev.server_ip = "192.0.2.1";
    ev.client_ip = "198.51.100.7";
    ev.server_proto = "UDPv4";
    ev.tun_name = "utun5";
    ev.vpn_ip4 = "10.8.0.2";
    ev.vpn_ip6 = "fd00::2";
    ev.vpn_gw4 = "10.8.0.1";
    ev.vpn_gw6 = "fd00::1";
    ev.vpn_mtu = "1500";
    ev.vpn_interface_index = 12;
    EXPECT_EQ(ev.id(), ClientEvent::CONNECTED);
    // The text reads host:port (ip) via client/protocol on device/ip4/ip6, then gateways, MTU and
    // the interface index. With no user set there is no name and no @ in front.
    EXPECT_EQ(ev.render(),
              "192.0.2.1:443 (192.0.2.1) via 198.51.100.7/UDPv4 on utun5/10.8.0.2/fd00::2 "
              "gw=[10.8.0.1/fd00::1] mtu=1500 vpn_interface_index=12");

    // Three changes alter the layout: a user adds "alice@", an IPv6 host gets brackets so that its
    // colons cannot be mistaken for the one before the port, and a negative interface index drops
    // the last item.
    ev.user = "alice";
    ev.server_host = "2001:db8::1";
    ev.vpn_interface_index = -1;
    EXPECT_EQ(ev.render(),
              "alice@[2001:db8::1]:443 (192.0.2.1) via 198.51.100.7/UDPv4 on utun5/10.8.0.2/fd00::2 "
              "gw=[10.8.0.1/fd00::1] mtu=1500");

    // Empty fields leave their separators standing, and the default interface index adds no
    // suffix.
    EXPECT_EQ(ClientEvent::Connected().render(), ": () via / on // gw=[/] mtu=");
}

TEST(ClientEvent, QueueTakesCountedEvents)
{
    struct Keeper : ClientEvent::Queue {
        // The pointer arrives by value, so the call already holds a reference of its own; moving
        // it into the member passes that reference on without raising the count.
        void add_event(ClientEvent::Base::Ptr event) override { last = std::move(event); }
        ClientEvent::Base::Ptr last;
    };
    RCPtr<Keeper> queue(new Keeper);
    {
        // The inner block ends the life of the creator's pointer, so that afterwards the queue
        // alone holds the event.
        ClientEvent::Base::Ptr ev(new ClientEvent::Info("hello"));
        queue->add_event(ev);
        // One reference is the local pointer and the other is the queue's member. A count of 3
        // would mean that a reference was left behind on the way.
        EXPECT_EQ(ev.use_count(), 2);
    }
    // This has to stop the test on a null pointer, because the next lines dereference it.
    ASSERT_TRUE(queue->last);
    EXPECT_EQ(queue->last.use_count(), 1);  // the queue's reference keeps the event alive
    EXPECT_EQ(queue->last->render(), "hello");
}
