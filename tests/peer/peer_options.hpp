#pragma once
// What the loopback test server is asked to be: transport and listen address, control-channel
// protection, the data-channel settings it announces and applies, how it authenticates a client, what
// it does with data, and the impairment of its link. The same settings come from the library's callers
// and, as flags, from the program's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::peer {

// The source tree's tests/data, fixed at build time.
std::string default_data_dir();

enum class Transport { UDP, TCP };
enum class Protection { NONE, TLS_AUTH, TLS_CRYPT, TLS_CRYPT_V2 };
enum class KeyDerivation { PRF, TLS_EKM };
// What the server does with the client's tunnel traffic: sends it back as it came, answers pings
// itself, or hands it to a TUN device of its own (its tunnel addresses on it), so that the server's
// network namespace is reachable through the tunnel as through a real server.
enum class Echo { REFLECT, ICMP, TUN };

const char* transport_name(Transport t) noexcept;
const char* protection_name(Protection p) noexcept;

// Seeded loss, duplication and reordering of one direction, in percent per packet.
struct Impairment {
    unsigned int loss = 0;
    unsigned int duplicate = 0;
    unsigned int reorder = 0;
};

struct PeerOptions {
    Transport transport = Transport::UDP;
    std::string listen = "127.0.0.1";  // any local address: 127.0.0.1, ::1, a namespace's own
    unsigned short port = 0;           // 0: the kernel's choice (a restarted server takes its old one)
    Protection protection = Protection::NONE;
    int key_direction = 1;  // tls-auth: the server's half of the key (the client uses the other)

    // Data channel: applied to the server's own configuration and announced in its PUSH_REPLY.
    std::string cipher = "AES-256-GCM";
    KeyDerivation key_derivation = KeyDerivation::PRF;
    bool epoch = false;
    int peer_id = -1;  // -1: none announced, P_DATA_V1
    bool cc_exit = false;
    bool dyn_tls_crypt = false;

    // Authentication: a password (user and password must both match), a client certificate, both or
    // neither. Without require_cert the TLS server lets a client omit its certificate.
    std::optional<std::string> auth_user;
    std::optional<std::string> auth_password;
    bool require_cert = false;
    std::string auth_failed_reason;  // sent as "AUTH_FAILED,<reason>" when not empty

    std::optional<std::string> push;  // PUSH_REPLY text sent verbatim; built from the settings when unset
    // Whole PUSH_REPLY messages sent ahead of push_reply(), in order (each carrying "push-continuation 2"
    // for a push in several parts); the server applies them together with the last one.
    std::vector<std::string> push_before;
    int reneg_sec = 0;                // server-started renegotiation interval; 0 keeps the profile's
    Echo echo = Echo::REFLECT;
    // With Echo::TUN: whether the server's device speaks with the offload header (large TCP segments cut
    // on the way in, the client's consecutive packets joined on the way out), or takes and gives one
    // plain packet at a time, as a server without offload does.
    bool tun_offload = true;
    // The tunnel's MTU: pushed to the client (tun-mtu) and set on the server's device; 0 pushes none
    // and leaves the device at 1500.
    int tun_mtu = 0;

    // Clients held at once (addresses with a session, stream connections); one more evicts the oldest
    // that has not authenticated.
    std::size_t max_clients = 16;

    Impairment to_client;
    Impairment from_client;
    std::uint32_t seed = 1;

    // The flag word put into the server's hard reset as an early-negotiation entry (bit 0: resend the
    // wrapped client key); 0 sends the reset without one.
    std::uint16_t early_neg_flags = 0;
    // tls-crypt-v2: refuse every client key's metadata.
    bool refuse_metadata = false;

    // Tunnel addresses: the server's and the client's, as announced in the built PUSH_REPLY.
    std::string server_ip4 = "10.8.0.1";
    std::string client_ip4 = "10.8.0.2";
    std::string netmask4 = "255.255.255.0";
    std::string server_ip6 = "fd00:8::1";
    std::string client_ip6 = "fd00:8::2";
    int prefix6 = 64;
    int ping_sec = 10;
    int ping_restart_sec = 60;

    // The committed fixtures: profiles under peer/, the PKI under pki/, keys under keys/.
    std::string data_dir = default_data_dir();

    // The PUSH_REPLY the settings make (without the NUL): push when set, else built.
    std::string push_reply() const;
};

// Reads the program's flags (argv without the program name) into `opt`; `--auth-file FILE` reads the
// file. Throws std::invalid_argument naming the flag for an unknown flag, a missing value, a bad value
// or a file it cannot read.
void parse_flags(const std::vector<std::string>& args, PeerOptions& opt);

// The flags' one-line summaries, for --help and for an error.
std::string flags_usage();

}  // namespace corvane::peer
