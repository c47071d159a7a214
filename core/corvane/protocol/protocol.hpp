#pragma once
// The transport protocol of a connection (datagram, stream, TLS stream and their IP versions) as one
// value. The server list and the client configuration parse it from profile text; the protocol
// configuration holds the connected transport's value, and the protocol engine derives from it the
// "proto" field of the options string, the framing overhead of the link MTU, whether control packets
// are retransmitted, and whether a damaged control packet ends its key context. The transports report
// their own value and print its name.

#include <cstdint>
#include <string_view>

namespace corvane {

class Protocol {
public:
    enum Type : std::uint32_t {
        NONE = 0,
        UDPv4 = 1,
        TCPv4 = 2,
        UDPv6 = 3,
        TCPv6 = 4,
        TLSv4 = 5,  // TLS over TCPv4
        TLSv6 = 6,  // TLS over TCPv6
        UnixStream = 7,
        UnixDGram = 8,
        NamedPipe = 9,
        UDP = 10,  // either IP version
        TCP = 11,
        TLS = 12,
    };

    // Two protocols of the same kind reach the same transport.
    enum class Kind : std::uint32_t {
        NONE,
        DATAGRAM,
        STREAM,
        TLS_STREAM,
        LOCAL_STREAM,
        LOCAL_DATAGRAM,
        NAMED_PIPE,
    };

    // What parse() strips from the end of the text before reading it.
    enum AllowSuffix : std::uint32_t {
        NO_SUFFIX = 0,
        CLIENT_SUFFIX = 1,  // a trailing "-client"
        SERVER_SUFFIX = 2,  // a trailing "-server"
    };

    constexpr Protocol() noexcept = default;
    constexpr explicit Protocol(std::uint32_t type) noexcept : type_(type) {}

    constexpr std::uint32_t type() const noexcept { return type_; }
    constexpr bool defined() const noexcept { return type_ != NONE; }

    // Printed name ("UDPv4", "TLS/TCP", ...); "UNDEF_PROTO" for 0 and every code above 12.
    const char* name() const noexcept;
    Kind kind() const noexcept;

    // Codes 1, 2, 5 / 3, 4, 6. The either-version codes 10 to 12 answer false to both.
    bool is_ipv4() const noexcept { return type_ == UDPv4 || type_ == TCPv4 || type_ == TLSv4; }
    bool is_ipv6() const noexcept { return type_ == UDPv6 || type_ == TCPv6 || type_ == TLSv6; }
    // Codes 1, 3, 10.
    bool is_udp() const noexcept { return type_ == UDPv4 || type_ == UDPv6 || type_ == UDP; }
    // Plain TCP: codes 2, 4, 11 (the TLS codes answer false). On these a damaged control packet also
    // invalidates its key context, since the stream cannot resynchronise past it.
    bool is_tcp() const noexcept { return type_ == TCPv4 || type_ == TCPv6 || type_ == TCP; }
    // A transport that delivers in order and without loss (TCP and TLS kinds: 2, 4, 5, 6, 11, 12):
    // control packets are not retransmitted over it.
    bool is_reliable() const noexcept { return framing_bytes() != 0; }
    // Bytes of the stream transports' length prefix: 2 for codes 2, 4, 5, 6, 11, 12, else 0.
    unsigned framing_bytes() const noexcept;

    // The IPv4 and IPv6 forms of the same kind (a code without IP version maps to itself).
    Protocol ipv4_variant() const noexcept;
    Protocol ipv6_variant() const noexcept;

    // The code named by `text` in any letter case ("udp", "tcp6", "TLSv4", "unix-dgram", ...); 0 when
    // it names none. Fails only when memory runs out.
    static Type parse(std::string_view text, AllowSuffix suffix);
    // "adaptive" (any case, the whole text) gives the undefined protocol; any other text that names no
    // protocol throws option_error ERR_INVALID_OPTION_VAL "error parsing <title>: <text>", the title
    // defaulting to "protocol".
    static Protocol parse_with_title(std::string_view text, AllowSuffix suffix, const char* title = nullptr);

    friend constexpr bool operator==(Protocol a, Protocol b) noexcept { return a.type_ == b.type_; }

private:
    std::uint32_t type_ = NONE;
};

}  // namespace corvane
