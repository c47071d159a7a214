#pragma once
// Events: how the core tells the application what happens to a connection. The client session and the
// facade make one event object per occurrence and post it to the client's ClientEvent::Queue, which the
// client facade implements; the application receives each as a record of name, rendered info, error
// flag and fatal flag. Events may be held on other threads than the core's, hence the atomic count.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/corvane/foundation/rc.hpp"

namespace corvane::ClientEvent {

enum Type : unsigned int {
    DISCONNECTED = 0,
    CONNECTED,
    RECONNECTING,
    AUTH_PENDING,
    RESOLVE,
    WAIT,
    WAIT_PROXY,
    CONNECTING,
    GET_CONFIG,
    ASSIGN_IP,
    ADD_ROUTES,
    ECHO,
    INFO,
    CUSTOM_CONTROL,
    WARN,
    PAUSE,
    RESUME,
    RELAY,
    COMPRESSION_ENABLED,
    UNSUPPORTED_FEATURE,

    // Errors from here on.
    TRANSPORT_ERROR,
    TUN_ERROR,
    CLIENT_RESTART,

    // Fatal errors from here on.
    AUTH_FAILED,
    CERT_VERIFY_FAIL,
    SSL_CA_MD_TOO_WEAK,
    SSL_CA_KEY_TOO_SMALL,
    TLS_VERSION_MIN,
    TLS_ALERT_PROTOCOL_VERSION,
    TLS_ALERT_UNKNOWN_CA,
    TLS_ALERT_MISC,
    TLS_ALERT_HANDSHAKE_FAILURE,
    TLS_ALERT_CERTIFICATE_EXPIRED,
    TLS_ALERT_CERTIFICATE_REVOKED,
    TLS_ALERT_BAD_CERTIFICATE,
    TLS_ALERT_UNSUPPORTED_CERTIFICATE,
    TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED,
    CLIENT_HALT,
    CLIENT_SETUP,
    TUN_HALT,
    CONNECTION_TIMEOUT,
    INACTIVE_TIMEOUT,
    DYNAMIC_CHALLENGE,
    PROXY_NEED_CREDS,
    PROXY_ERROR,
    TUN_SETUP_FAILED,
    TUN_IFACE_CREATE,
    TUN_IFACE_DISABLED,
    EPKI_ERROR,
    EPKI_INVALID_ALIAS,
    RELAY_ERROR,
    COMPRESS_ERROR,
    NTLM_MISSING_CRYPTO,
    SESSION_EXPIRED,
    NEED_CREDS,

    N_TYPES,
    ERROR_START = TRANSPORT_ERROR,
    FATAL_ERROR_START = AUTH_FAILED,
};

static_assert(N_TYPES == 55 && ERROR_START == 20 && FATAL_ERROR_START == 23);

// The name of a type; "UNKNOWN_EVENT_TYPE" for a value at or above N_TYPES.
const char* event_name(std::size_t type) noexcept;

// Types 20 and above are errors, 23 and above fatal (also beyond the table).
constexpr bool is_error(std::size_t type) noexcept { return type >= ERROR_START; }
constexpr bool is_fatal(std::size_t type) noexcept { return type >= FATAL_ERROR_START; }

class Base : public RC<thread_safe_refcount> {
public:
    using Ptr = RCPtr<Base>;

    Type id() const noexcept { return id_; }
    const char* name() const noexcept { return event_name(id_); }
    bool is_error() const noexcept { return ClientEvent::is_error(id_); }
    bool is_fatal() const noexcept { return ClientEvent::is_fatal(id_); }

    // The event's info text for the application; empty unless the event carries facts.
    virtual std::string render() const;

protected:
    explicit Base(Type id) noexcept : id_(id) {}

private:
    Type id_;
};

// An event that carries a reason text and renders as that text.
class ReasonBase : public Base {
public:
    const std::string& reason() const noexcept { return reason_; }
    std::string render() const override;

protected:
    ReasonBase(Type id, std::string reason) : Base(id), reason_(std::move(reason)) {}

private:
    std::string reason_;
};

// One class per event type that carries nothing.
template <Type TYPE>
class PlainEvent : public Base {
public:
    PlainEvent() noexcept : Base(TYPE) {}
};

// One class per event type that carries a reason.
template <Type TYPE>
class ReasonEvent : public ReasonBase {
public:
    explicit ReasonEvent(std::string reason) : ReasonBase(TYPE, std::move(reason)) {}
};

using Disconnected = PlainEvent<DISCONNECTED>;
using Reconnecting = PlainEvent<RECONNECTING>;
// The server holds the authentication back (a web login, a second factor): its info text, rendered as
// the event's text, and how many seconds it grants, 0 when it named none.
class AuthPending : public ReasonBase {
public:
    explicit AuthPending(std::string info, int timeout = 0) : ReasonBase(AUTH_PENDING, std::move(info)), timeout(timeout)
    {
    }
    int timeout;
};
using Resolve = PlainEvent<RESOLVE>;
using Wait = PlainEvent<WAIT>;
using WaitProxy = PlainEvent<WAIT_PROXY>;
using Connecting = PlainEvent<CONNECTING>;
using GetConfig = PlainEvent<GET_CONFIG>;
using AssignIP = PlainEvent<ASSIGN_IP>;
using AddRoutes = PlainEvent<ADD_ROUTES>;
using Echo = ReasonEvent<ECHO>;
using Info = ReasonEvent<INFO>;
using Warn = ReasonEvent<WARN>;
using Pause = ReasonEvent<PAUSE>;
using Resume = PlainEvent<RESUME>;
using Relay = PlainEvent<RELAY>;
using CompressionEnabled = ReasonEvent<COMPRESSION_ENABLED>;
using TransportError = ReasonEvent<TRANSPORT_ERROR>;
using TunError = ReasonEvent<TUN_ERROR>;
using ClientRestart = ReasonEvent<CLIENT_RESTART>;
using AuthFailed = ReasonEvent<AUTH_FAILED>;
using CertVerifyFail = ReasonEvent<CERT_VERIFY_FAIL>;
using SSLCAMDTooWeak = ReasonEvent<SSL_CA_MD_TOO_WEAK>;
using SSLCAKeyTooSmall = ReasonEvent<SSL_CA_KEY_TOO_SMALL>;
using TLSVersionMinFail = PlainEvent<TLS_VERSION_MIN>;
using TLSAlertProtocolVersion = PlainEvent<TLS_ALERT_PROTOCOL_VERSION>;
using TLSAlertProtocolUnknownCA = PlainEvent<TLS_ALERT_UNKNOWN_CA>;
using TLSAlertMisc = ReasonEvent<TLS_ALERT_MISC>;
using TLSAlertHandshakeFailure = PlainEvent<TLS_ALERT_HANDSHAKE_FAILURE>;
using TLSAlertCertificateExpire = PlainEvent<TLS_ALERT_CERTIFICATE_EXPIRED>;
using TLSAlertCertificateRevoked = PlainEvent<TLS_ALERT_CERTIFICATE_REVOKED>;
using TLSAlertBadCertificate = PlainEvent<TLS_ALERT_BAD_CERTIFICATE>;
using TLSAlertUnsupportedCertificate = PlainEvent<TLS_ALERT_UNSUPPORTED_CERTIFICATE>;
using TLSSigAlgDisallowedOrUnsupported = PlainEvent<TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED>;
using ClientHalt = ReasonEvent<CLIENT_HALT>;
using ClientSetup = ReasonEvent<CLIENT_SETUP>;
using TunHalt = ReasonEvent<TUN_HALT>;
using ConnectionTimeout = PlainEvent<CONNECTION_TIMEOUT>;
using InactiveTimeout = PlainEvent<INACTIVE_TIMEOUT>;
using DynamicChallenge = ReasonEvent<DYNAMIC_CHALLENGE>;
using ProxyNeedCreds = ReasonEvent<PROXY_NEED_CREDS>;
using ProxyError = ReasonEvent<PROXY_ERROR>;
using TunSetupFailed = ReasonEvent<TUN_SETUP_FAILED>;
using TunIfaceCreate = ReasonEvent<TUN_IFACE_CREATE>;
using TunIfaceDisabled = ReasonEvent<TUN_IFACE_DISABLED>;
using EpkiError = ReasonEvent<EPKI_ERROR>;
using EpkiInvalidAlias = ReasonEvent<EPKI_INVALID_ALIAS>;
using RelayError = ReasonEvent<RELAY_ERROR>;
using CompressError = ReasonEvent<COMPRESS_ERROR>;
using NtlmMissingCryptoError = ReasonEvent<NTLM_MISSING_CRYPTO>;
using SessionExpired = ReasonEvent<SESSION_EXPIRED>;
using NeedCreds = PlainEvent<NEED_CREDS>;

// A feature of the profile or the server that this client does not support.
class UnsupportedFeature : public Base {
public:
    UnsupportedFeature(std::string name, std::string reason, bool critical)
        : Base(UNSUPPORTED_FEATURE), name_(std::move(name)), reason_(std::move(reason)), critical_(critical)
    {
    }
    // "name: <name>, reason: <reason>, critical: <1|0>"
    std::string render() const override;

private:
    std::string name_;
    std::string reason_;
    bool critical_;
};

// One message of the application control channel; the facade hands protocol and message to the
// application separately, so it renders as the empty text.
class AppCustomControlMessage : public Base {
public:
    AppCustomControlMessage(std::string protocol, std::string message)
        : Base(CUSTOM_CONTROL), protocol(std::move(protocol)), message(std::move(message))
    {
    }

    std::string protocol;
    std::string message;
};

// The facts of an established tunnel, filled by the client session when the tunnel is up.
class Connected : public Base {
public:
    Connected() noexcept : Base(CONNECTED) {}

    // "[user@]host:port (server_ip) via client_ip/proto on tun/ip4/ip6 gw=[gw4/gw6] mtu=M", with the
    // host in square brackets when it contains ':', and " vpn_interface_index=N" when the index is known.
    std::string render() const override;

    std::string user;
    std::string server_host;
    std::string server_port;
    std::string server_proto;
    std::string server_ip;
    std::string vpn_ip4;
    std::string vpn_ip6;
    std::string vpn_gw4;
    std::string vpn_gw6;
    std::string vpn_mtu;
    std::string client_ip;
    std::string tun_name;
    std::int32_t vpn_interface_index = -1;  // -1 when unknown
};

// Where the core posts its events; implemented by the client facade.
class Queue : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<Queue>;

    // Takes one reference to the event; the queue may keep it.
    virtual void add_event(Base::Ptr event) = 0;
};

}  // namespace corvane::ClientEvent
