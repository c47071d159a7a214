#pragma once
// The plain value records that the client API exchanges with the embedding application and that the
// client configuration holds by value: the application's settings and one entry of a profile's server
// list. They live here, below the client API, because the client options copy them.
//
// Field order is part of the interface with the embedding application; fields marked "no effect" are
// kept only so that the order stays.

#include <cstdint>
#include <string>

#include "core/corvane/foundation/secret_string.hpp"

namespace corvane::ClientAPI {

// The application's settings. A record made with defaults has every text empty, every flag false and
// every number 0, except where a field says otherwise.
struct ConfigBase {
    std::string gui_version;           // sent as IV_GUI_VER when not empty
    std::string sso_methods;           // sent as IV_SSO when not empty
    std::string app_custom_protocols;  // colon-separated; IV_ACC when not empty
    std::string hw_addr_override;      // sent as IV_HWADDR when not empty
    std::string platform_version;      // sent as IV_PLAT_VER when not empty
    std::string server_override;       // replaces every server's host when not empty
    std::string port_override;         // replaces every server's port when not empty
    std::int32_t connect_timeout = 0;  // seconds, for the connection driver
    bool tun_persist = false;          // keep the tunnel across reconnects; also the resolution cache
    bool google_dns_fallback = false;
    bool dhcp_domains_as_dns_domains = true;  // "dhcp-option" domains become split (resolve) domains
    bool reserved_flag_a = false;             // no effect
    bool autologin_sessions = true;           // announce IV_AUTO_SESS on autologin profiles
    bool retry_on_auth_failed = false;
    bool disable_client_cert = false;
    std::int32_t ssl_debug_level = 0;
    SecretString private_key_password;
    std::int32_t reserved_number = -1;  // no effect
    std::string tls_version_min_override;
    std::string tls_cert_profile_override;
    std::string tls_cipher_list;
    std::string tls_ciphersuites;
    std::string proxy_host;
    std::string proxy_port;
    std::string proxy_username;
    SecretString proxy_password;
    bool proxy_allow_cleartext_auth = false;
    bool alt_proxy = false;  // no effect in the core
    bool dco = false;        // data-channel offload requested: refuse profiles that cannot run with it
    bool echo = false;
    bool info = false;
    bool reserved_flag_c = false;  // no effect
    std::uint32_t clock_tick_ms = 0;
    std::string gremlin;
    bool reserved_flag_d = false;  // no effect
    bool dns_allow_loopback = false;
    bool enable_legacy_algorithms = false;
    bool enable_nonpreferred_dc_algorithms = false;
    bool reserved_flag_e = false;  // no effect
};

// One entry of a profile's server list as shown to the user.
struct ServerEntry {
    std::string server;
    std::string friendly_name;
};

}  // namespace corvane::ClientAPI
