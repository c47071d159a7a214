/*
 * Turns transport codes into their properties and profile text into codes. Name, kind and IP
 * variants come from one constant table indexed by the numeric code, while the framing size has
 * its own switch. Parsing lowers the case, drops the permitted role suffix, matches the local
 * transports whole and splits the rest into a three-letter base and an IP version. The titled
 * parser builds on that and turns a failed parse into an exception.
 */
#include "core/corvane/protocol/protocol.hpp"

#include <string>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/string_util.hpp"

namespace corvane {

namespace {

struct Row {
    const char* name;
    Protocol::Kind kind;
    std::uint32_t v4;
    std::uint32_t v6;
};

// A row's position is its type code, so the order must follow the Type enum: code 10 finds "UDP",
// whose IPv4 form is code 1 and IPv6 form code 3.
constexpr Row rows[] = {
    {"UNDEF_PROTO", Protocol::Kind::NONE, Protocol::NONE, Protocol::NONE},
    {"UDPv4", Protocol::Kind::DATAGRAM, Protocol::UDPv4, Protocol::UDPv6},
    {"TCPv4", Protocol::Kind::STREAM, Protocol::TCPv4, Protocol::TCPv6},
    {"UDPv6", Protocol::Kind::DATAGRAM, Protocol::UDPv4, Protocol::UDPv6},
    {"TCPv6", Protocol::Kind::STREAM, Protocol::TCPv4, Protocol::TCPv6},
    {"TLS/TCPv4", Protocol::Kind::TLS_STREAM, Protocol::TLSv4, Protocol::TLSv6},
    {"TLS/TCPv6", Protocol::Kind::TLS_STREAM, Protocol::TLSv4, Protocol::TLSv6},
    {"UnixStream", Protocol::Kind::LOCAL_STREAM, Protocol::UnixStream, Protocol::UnixStream},
    {"UnixDGram", Protocol::Kind::LOCAL_DATAGRAM, Protocol::UnixDGram, Protocol::UnixDGram},
    {"NamedPipe", Protocol::Kind::NAMED_PIPE, Protocol::NamedPipe, Protocol::NamedPipe},
    {"UDP", Protocol::Kind::DATAGRAM, Protocol::UDPv4, Protocol::UDPv6},
    {"TCP", Protocol::Kind::STREAM, Protocol::TCPv4, Protocol::TCPv6},
    {"TLS/TCP", Protocol::Kind::TLS_STREAM, Protocol::TLSv4, Protocol::TLSv6},
};

const Row& row(std::uint32_t type) noexcept
{
    // Codes past the table, such as 13, share the undefined row, so no lookup reads out of bounds.
    return type < std::size(rows) ? rows[type] : rows[0];
}

bool strip_suffix(std::string& s, std::string_view suffix)
{
    if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    s.resize(s.size() - suffix.size());
    return true;
}

}  // namespace

const char* Protocol::name() const noexcept
{
    return row(type_).name;
}

Protocol::Kind Protocol::kind() const noexcept
{
    return row(type_).kind;
}

// is_reliable() tests this result for nonzero, so a code added here also counts as a reliable
// transport.
unsigned Protocol::framing_bytes() const noexcept
{
    switch (type_) {
    case TCPv4:
    case TCPv6:
    case TLSv4:
    case TLSv6:
    case TCP:
    case TLS:
        return 2;
    default:
        return 0;
    }
}

Protocol Protocol::ipv4_variant() const noexcept
{
    return Protocol(row(type_).v4);
}

Protocol Protocol::ipv6_variant() const noexcept
{
    return Protocol(row(type_).v6);
}

Protocol::Type Protocol::parse(std::string_view text, AllowSuffix suffix)
{
    std::string s = string::to_lower_copy(text);
    if (suffix == CLIENT_SUFFIX)
        strip_suffix(s, "-client");
    else if (suffix == SERVER_SUFFIX)
        strip_suffix(s, "-server");

    if (s.starts_with("unix")) {
        if (s == "unix-stream")
            return UnixStream;
        if (s == "unix-dgram")
            return UnixDGram;
        return NONE;
    }
    if (s == "named-pipe")
        return NamedPipe;
    // The split below needs three characters, because substr(3) on a shorter view throws
    // std::out_of_range.
    if (s.size() <= 2)
        return NONE;

    // Both views point into s, which must stay unchanged from here on. "tcp6-client" with
    // CLIENT_SUFFIX gives base "tcp" and version "6", hence TCPv6.
    const std::string_view base = std::string_view(s).substr(0, 3);
    const std::string_view version = std::string_view(s).substr(3);
    int ip = 0;  // 0 either, 4, 6
    if (version == "4" || version == "v4")
        ip = 4;
    else if (version == "6" || version == "v6")
        ip = 6;
    else if (!version.empty())
        return NONE;

    const auto pick = [ip](Type either, Type v4, Type v6) { return ip == 4 ? v4 : ip == 6 ? v6 : either; };
    if (base == "udp")
        return pick(UDP, UDPv4, UDPv6);
    if (base == "tcp")
        return pick(TCP, TCPv4, TCPv6);
    if (base == "tls")
        return pick(TLS, TLSv4, TLSv6);
    return NONE;
}

Protocol Protocol::parse_with_title(std::string_view text, AllowSuffix suffix, const char* title)
{
    // Compared before any suffix is stripped, so "adaptive-client" is rejected even with
    // CLIENT_SUFFIX.
    if (string::to_lower_copy(text) == "adaptive")
        return Protocol();
    const Type type = parse(text, suffix);
    if (type == NONE) {
        std::string detail = "error parsing ";
        detail += title ? title : "protocol";
        detail += ": ";
        detail += text;
        throw option_error(ERR_INVALID_OPTION_VAL, detail);
    }
    return Protocol(type);
}

}  // namespace corvane
