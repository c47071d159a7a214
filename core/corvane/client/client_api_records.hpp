#pragma once
// The plain value records that the client API exchanges with the embedding application: the settings
// and profile it hands in (Config, Credentials), what evaluation and merging report back (EvalResult,
// MergeResult, ChallengeInfo), what connect and the callbacks deliver (Status, Event, AppControlMessage,
// ConnectionInfo, SessionToken, the counters) and the external-key requests the application answers.
// The records hold no pointer into the core and are copied by value across the API.
//
// Field order is part of the interface with the embedding application. Secrets (passwords, challenge
// answers and cookies, session tokens) are SecretString: copyable, wiped when they go.

#include <cstdint>
#include <string>
#include <vector>

#include "core/corvane/config/client_api_config.hpp"
#include "core/corvane/foundation/log_receiver.hpp"
#include "core/corvane/foundation/secret_string.hpp"

namespace corvane::ClientAPI {

// An extra profile directive (key = name; value "NOARGS" = no arguments) or an extra peer-info pair.
struct KeyValue {
    KeyValue() = default;
    KeyValue(std::string key_arg, std::string value_arg) : key(std::move(key_arg)), value(std::move(value_arg)) {}

    std::string key;
    std::string value;
};

// The application's settings and the profile for one client.
struct Config : ConfigBase {
    std::string content;                  // the profile text
    std::vector<KeyValue> content_list;   // extra directives; a ".<n>" key suffix orders same-named ones
    std::string proto_override;           // transport override; empty or "adaptive" (any case): none
    std::int32_t proto_version_override = 0;  // 4: IPv4 servers only, 6: IPv6 only, else none
    std::string ipv6;                     // "no", "yes", "default"; empty keeps the client's setting
    std::string compression_mode;         // "no", "yes", "asym"; empty keeps the client's setting
    std::string external_pki_alias;       // key alias for external-PKI requests
    std::vector<KeyValue> peer_info;      // extra peer information for the server
};

// What a profile needs, as evaluation found it.
struct EvalResult {
    bool error = false;
    std::string message;  // at most 256 printable characters
    std::string userlocked_username;
    std::string profile_name;
    std::string friendly_name;
    bool autologin = false;
    bool external_pki = false;
    std::string ca;
    std::string static_challenge;
    bool static_challenge_echo = false;
    bool private_key_password_required = false;
    bool allow_password_save = false;
    std::string remote_host;
    std::string remote_port;
    std::string remote_proto;
    std::vector<ServerEntry> servers;
    std::string windows_driver;
    bool dco_compatible = false;
    std::string dco_incompatibility_reasons;  // LF-separated; empty when compatible
};

// The user's credentials for one connect.
struct Credentials {
    std::string username;
    SecretString password;
    std::string http_proxy_user;
    SecretString http_proxy_pass;
    SecretString response;                  // answer to a static or dynamic challenge
    SecretString dynamic_challenge_cookie;  // the "CRV1:..." challenge that `response` answers
};

// Outcome of an operation: `status` names the core error type behind a failure (or is empty).
struct Status {
    bool error = false;
    std::string status;
    std::string message;
};

// One core event as the application sees it.
struct Event {
    bool error = false;  // type 20 or above
    bool fatal = false;  // type 23 or above
    std::string name;
    std::string info;
};

// One message of the application control channel.
struct AppControlMessage {
    std::string protocol;
    std::string payload;
};

// The facts of the current connection, from its CONNECTED event.
struct ConnectionInfo {
    bool defined = false;
    std::string user;
    std::string server_host;
    std::string server_port;
    std::string server_proto;
    std::string server_ip;
    std::string vpn_ip4;
    std::string vpn_ip6;
    std::string vpn_mtu;
    std::string gw4;
    std::string gw6;
    std::string client_ip;
    std::string tun_name;
};

// The token the server gave in place of the password.
struct SessionToken {
    std::string username;
    SecretString session_id;
};

// Tunnel-side counters: "in" came through the tunnel to the system, "out" went from it.
struct TunnelCounters {
    std::int64_t bytes_in = 0;
    std::int64_t packets_in = 0;
    std::int64_t errors_in = 0;
    std::int64_t bytes_out = 0;
    std::int64_t packets_out = 0;
    std::int64_t errors_out = 0;
};

// Transport-side counters and the age of the last packet from the server.
struct TransportCounters {
    std::int64_t bytes_in = 0;
    std::int64_t bytes_out = 0;
    std::int64_t packets_in = 0;
    std::int64_t packets_out = 0;
    // Ticks (1/1024 s) since the last packet from the server; -1 when none, not finite or over a day.
    std::int32_t last_packet_received = -1;
};

// The common head of the external-key requests; the application fills the "out" fields.
struct ExternalPKIRequest {
    bool error = false;        // out
    std::string error_text;    // out
    bool invalid_alias = false;  // out
    std::string alias;         // in
};

struct CertificateRequest : ExternalPKIRequest {
    std::string cert;              // out: PEM
    std::string supporting_chain;  // out: PEM, may be empty
};

struct SignatureRequest : ExternalPKIRequest {
    std::string data;            // in: Base64
    std::string sig;             // out: Base64
    std::string algorithm;       // in
    std::string hash_algorithm;  // in
    std::string salt_len;        // in
};

// The server the application wants tried next; a non-empty `error` refuses the move.
struct RemoteOverrideInfo {
    std::string host;
    std::string ip;
    std::string port;
    std::string proto;
    std::string error;
};

// A dynamic challenge taken apart.
struct ChallengeInfo {
    std::string challenge;
    bool echo = false;
    bool response_required = false;
    std::string state_id;
};

// Outcome of merging a profile with the files it references.
struct MergeResult {
    std::string status;  // MERGE_UNDEFINED ... MERGE_MULTIPLE_REF_FAIL, or "MERGE_?"
    std::string error_text;
    std::string basename;
    std::string profile_content;
    std::vector<std::string> ref_path_list;
};

}  // namespace corvane::ClientAPI
