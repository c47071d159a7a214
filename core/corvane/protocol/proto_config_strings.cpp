// The two texts of the key-method-2 message that the protocol configuration builds: the options string
// and the peer information.

#include "core/corvane/protocol/proto_config.hpp"

#include <string>

namespace corvane {

namespace {

const char* dev_type_name(std::uint32_t dev_type) noexcept
{
    switch (dev_type) {
    case ProtoConfig::DEV_TAP:
        return "tap";
    case ProtoConfig::DEV_TUN:
        return "tun";
    default:
        return "null";
    }
}

// The "proto" field: peers compare the transport kind only, so IPv6 prints as IPv4.
const char* occ_proto_name(Protocol protocol, bool server) noexcept
{
    // The local and named-pipe kinds have no name in this field; they leave the switch and end as
    // UNDEF_PROTO.
    switch (protocol.kind()) {
    case Protocol::Kind::DATAGRAM:
        return "UDPv4";
    case Protocol::Kind::STREAM:
        return server ? "TCPv4_SERVER" : "TCPv4_CLIENT";
    case Protocol::Kind::TLS_STREAM:
        return "TLSv4";
    case Protocol::Kind::NONE:
    case Protocol::Kind::LOCAL_STREAM:
    case Protocol::Kind::LOCAL_DATAGRAM:
    case Protocol::Kind::NAMED_PIPE:
        break;
    }
    return "UNDEF_PROTO";
}

// The IV_PROTO bits this client always supports.
constexpr unsigned IV_PROTO_BASE = 6558;
// Neither this bit nor IV_PROTO_EPOCH is contained in 6558, so peer_info_string can add them as if
// it were or-ing them: with both, the value is 6558 + 512 + 1024 = 8094. A bit already in the base
// would corrupt the sum.
constexpr unsigned IV_PROTO_DYN_TLS_CRYPT = 512;
constexpr unsigned IV_PROTO_EPOCH = 1024;

}  // namespace

std::uint32_t ProtoConfig::link_mtu_overhead()
{
    const CryptoAlgs::Type cipher = dc_settings.cipher();
    // BF-CBC peers predate negotiation; its overhead is known without making a context, so the string
    // can be built even where the library no longer offers the cipher.
    const std::size_t dc_overhead = cipher == CryptoAlgs::BF_CBC
                                        ? CryptoAlgs::size(dc_settings.digest()) + 16
                                        : dc_settings.current_context()->encap_overhead();
    // Three bytes, matching the 24-bit range that push_peer_id accepts. The id counts as soon as
    // it was pushed, even when it is -1.
    const std::uint32_t peer_id_overhead = peer_id_set ? 3 : 0;
    // For BF-CBC with a 20-byte digest the data-channel part is 36; without framing and peer id
    // the total is 36 + 5 = 41.
    return static_cast<std::uint32_t>(dc_overhead) + protocol.framing_bytes() + compression.framing_overhead() +
           peer_id_overhead + 5;
}

std::string ProtoConfig::options_string()
{
    // The finished text begins with "V4" and is never empty, so an empty cache can stand for "not
    // built yet".
    if (!options_string_cache.empty())
        return options_string_cache;

    const bool server = tls_factory && tls_factory->mode() == 1;
    // Added to both MTU fields: a tap device with tun_mtu 1500 and an overhead of 41 reports
    // tun-mtu 1532 and link-mtu 1573.
    const std::uint32_t tap = dev_type == DEV_TAP ? 32 : 0;
    const CryptoAlgs::Type cipher = dc_settings.cipher();
    const CryptoAlgs::Type digest = dc_settings.digest();

    std::string out = "V4";
    out += ",dev-type ";
    out += dev_type_name(dev_type);
    out += ",link-mtu " + std::to_string(tun_mtu + tap + link_mtu_overhead());
    out += ",tun-mtu " + std::to_string(tun_mtu + tap);
    out += ",proto ";
    out += occ_proto_name(protocol, server);
    // Printed for every method but NONE, the stubs included, whichever algorithm is really in use.
    if (compression.method() != CompressContext::NONE)
        out += ",comp-lzo";
    // A bidirectional key (-1) has no direction to compare, so the field is left out.
    if (tls_auth_enabled() && key_direction >= 0)
        out += ",keydir " + std::to_string(key_direction);
    out += ",cipher ";
    out += cipher == CryptoAlgs::NONE ? "[null-cipher]" : CryptoAlgs::name(cipher);
    out += ",auth ";
    // For an AEAD cipher the digest is reported as null even when dc_settings holds one.
    out += CryptoAlgs::mode(cipher) == CryptoAlgs::AEAD || digest == CryptoAlgs::NONE ? "[null-digest]"
                                                                                       : CryptoAlgs::name(digest);
    out += ",keysize " + std::to_string(CryptoAlgs::size(cipher) * 8);
    if (tls_auth_enabled())
        out += ",tls-auth";
    out += ",key-method 2";
    out += server ? ",tls-server" : ",tls-client";

    options_string_cache = out;
    return out;
}

std::string ProtoConfig::peer_info_string(bool epoch_supported) const
{
    CryptoAlgs::Type tls_crypt_digest = CryptoAlgs::NONE;
    CryptoAlgs::Type tls_crypt_cipher = CryptoAlgs::NONE;
    unsigned iv_proto = IV_PROTO_BASE;
    // Only the result matters; the two algorithms are passed because the function demands them.
    // The bit is announced only when the table knows both, which is also what set_tls_crypt_algs
    // needs if the server answers with "dyn-tls-crypt".
    if (tls_crypt_algs(tls_crypt_digest, tls_crypt_cipher))
        iv_proto += IV_PROTO_DYN_TLS_CRYPT;
    if (epoch_supported)
        iv_proto += IV_PROTO_EPOCH;

    std::string ciphers;
    CryptoAlgs::for_each([&ciphers](CryptoAlgs::Type, const CryptoAlgs::Alg& alg) {
        constexpr std::uint32_t wanted = CryptoAlgs::IS_CIPHER | CryptoAlgs::DC_ALLOWED;
        // Both flags must be present, so digests and ciphers not allowed on the data channel stay
        // out of the list. push_cipher_and_digest later holds the server's choice to the
        // data-channel rule as well.
        if ((alg.flags & wanted) == wanted) {
            if (!ciphers.empty())
                ciphers += ':';
            ciphers += alg.name;
        }
        return true;
    });

    std::string out = "IV_VER=3.11.8\n"
                      "IV_PLAT=mac\n"
                      "IV_NCP=2\n"
                      "IV_TCPNL=1\n";
    out += "IV_PROTO=" + std::to_string(iv_proto) + "\n";
    out += "IV_MTU=" + std::to_string(tun_mtu_max) + "\n";
    out += "IV_CIPHERS=" + ciphers + "\n";
    out += compression.peer_info_string();
    // Either set may be null. The connection's pairs come after the client's.
    if (client_peer_info)
        out += client_peer_info->render();
    if (transport_peer_info)
        out += transport_peer_info->render();
    // Depends on the cipher chosen at the time of the call; BF-CBC, with its 8-byte blocks, is
    // such a case.
    if (CryptoAlgs::block_size(dc_settings.cipher()) == 8)
        out += "IV_BS64DL=1\n";
    if (relay_mode)
        out += "IV_RELAY=1\n";

    CRVN_LOG_AT(Logging::log_, 1, "Sending Peer Info:\n" << out);
    return out;
}

}  // namespace corvane
