/*
 * Checks how Protocol turns option text into a numeric code and what it then answers from that
 * code alone. Plain parsing reports unknown text as code 0, while parsing with a title throws an
 * option_error that names the title and the text. The codes expected from parsing are the same
 * ones that index the property table, so a renumbering has to change both. The tests share no
 * state and can run in any order.
 */
#include "core/corvane/protocol/protocol.hpp"

#include <gtest/gtest.h>

#include "core/corvane/foundation/exception.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

// Matching ignores case and covers the whole text, so udp46 and unix-streamy give 0. Names without
// an IP version get 10 to 12, versioned ones 1 to 6.
TEST(Protocol, ParseTexts)
{
    struct Case {
        const char* text;
        Protocol::AllowSuffix suffix;
        std::uint32_t code;
    };
    // A suffix has to be the one the mode asks for: tcp-client under CLIENT_SUFFIX reads as tcp,
    // code 11, but gives 0 under the other two modes. Once its suffix is taken off, -client has no
    // name left and gives 0 too.
    const Case cases[] = {
        {"UDP", Protocol::NO_SUFFIX, 10},         {"udp", Protocol::NO_SUFFIX, 10},
        {"Udp", Protocol::NO_SUFFIX, 10},         {"UDPV6", Protocol::NO_SUFFIX, 3},
        {"udp6", Protocol::NO_SUFFIX, 3},         {"udpv4", Protocol::NO_SUFFIX, 1},
        {"udp4", Protocol::NO_SUFFIX, 1},         {"tls", Protocol::NO_SUFFIX, 12},
        {"TLSv6", Protocol::NO_SUFFIX, 6},        {"tcp4", Protocol::NO_SUFFIX, 2},
        {"tcpv6", Protocol::NO_SUFFIX, 4},        {"tls4", Protocol::NO_SUFFIX, 5},
        {"tcp-client", Protocol::CLIENT_SUFFIX, 11}, {"tcp-client", Protocol::NO_SUFFIX, 0},
        {"tcp-client", Protocol::SERVER_SUFFIX, 0},  {"tcp-server", Protocol::CLIENT_SUFFIX, 0},
        {"tcp-server", Protocol::SERVER_SUFFIX, 11}, {"TCP6-CLIENT", Protocol::CLIENT_SUFFIX, 4},
        {"udp46", Protocol::NO_SUFFIX, 0},        {"udpx", Protocol::NO_SUFFIX, 0},
        {"ud", Protocol::NO_SUFFIX, 0},           {"sctp", Protocol::NO_SUFFIX, 0},
        {"", Protocol::NO_SUFFIX, 0},             {"unix", Protocol::NO_SUFFIX, 0},
        {"unixdgram", Protocol::NO_SUFFIX, 0},    {"unix-streamy", Protocol::NO_SUFFIX, 0},
        {"UNIX-DGRAM", Protocol::NO_SUFFIX, 8},   {"unix-stream", Protocol::NO_SUFFIX, 7},
        {"Named-Pipe", Protocol::NO_SUFFIX, 9},   {"-client", Protocol::CLIENT_SUFFIX, 0},
    };
    for (const Case& c : cases) {
        // The mode is part of the trace because tcp-client occurs with three different modes.
        SCOPED_TRACE(std::string(c.text) + " suffix mode " + std::to_string(c.suffix));
        EXPECT_EQ(Protocol::parse(c.text, c.suffix), c.code);
    }
}

// Failure is an exception here, which leaves type 0 free as a valid result for adaptive.
TEST(Protocol, ParseWithTitle)
{
    EXPECT_EQ(Protocol::parse_with_title("Adaptive", Protocol::NO_SUFFIX).type(), 0u);
    EXPECT_EQ(Protocol::parse_with_title("tcp-client", Protocol::CLIENT_SUFFIX).type(), 11u);
    // The word adaptive takes no suffix, even in a mode that accepts one. With no title given, the
    // message says protocol, and it quotes the text with its suffix.
    test::expect_what<option_error>(
        [] { Protocol::parse_with_title("adaptive-client", Protocol::CLIENT_SUFFIX); },
        "ERR_INVALID_OPTION_VAL: option_error: error parsing protocol: adaptive-client");
    test::expect_what<option_error>([] { Protocol::parse_with_title("sctp", Protocol::NO_SUFFIX, "proto"); },
                                    "ERR_INVALID_OPTION_VAL: option_error: error parsing proto: sctp");
}

// Every code with every answer; 13 stands for all codes above the table.
TEST(Protocol, Properties)
{
    using K = Protocol::Kind;
    struct Row {
        std::uint32_t code;
        const char* name;
        K kind;
        bool v4, v6, udp, tcp, reliable;
        // Framing is 2 bytes for plain and TLS streams over TCP and 0 for the rest, local streams
        // included. The TLS codes are framed and reliable although is_tcp() is false for them.
        unsigned framing;
        // A variant keeps the kind and sets the IP version: code 12 gives 5 and 6. Local
        // transports map to themselves.
        std::uint32_t v4_variant, v6_variant;
    };
    const Row rows[] = {
        {0, "UNDEF_PROTO", K::NONE, false, false, false, false, false, 0, 0, 0},
        {1, "UDPv4", K::DATAGRAM, true, false, true, false, false, 0, 1, 3},
        {2, "TCPv4", K::STREAM, true, false, false, true, true, 2, 2, 4},
        {3, "UDPv6", K::DATAGRAM, false, true, true, false, false, 0, 1, 3},
        {4, "TCPv6", K::STREAM, false, true, false, true, true, 2, 2, 4},
        {5, "TLS/TCPv4", K::TLS_STREAM, true, false, false, false, true, 2, 5, 6},
        {6, "TLS/TCPv6", K::TLS_STREAM, false, true, false, false, true, 2, 5, 6},
        {7, "UnixStream", K::LOCAL_STREAM, false, false, false, false, false, 0, 7, 7},
        {8, "UnixDGram", K::LOCAL_DATAGRAM, false, false, false, false, false, 0, 8, 8},
        {9, "NamedPipe", K::NAMED_PIPE, false, false, false, false, false, 0, 9, 9},
        {10, "UDP", K::DATAGRAM, false, false, true, false, false, 0, 1, 3},
        {11, "TCP", K::STREAM, false, false, false, true, true, 2, 2, 4},
        {12, "TLS/TCP", K::TLS_STREAM, false, false, false, false, true, 2, 5, 6},
        {13, "UNDEF_PROTO", K::NONE, false, false, false, false, false, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        // The constructor accepts a code outside the table. 13 then answers like 0, and its
        // variants have type 0 rather than 13.
        const Protocol p(r.code);
        EXPECT_STREQ(p.name(), r.name);
        EXPECT_EQ(p.kind(), r.kind);
        EXPECT_EQ(p.is_ipv4(), r.v4);
        EXPECT_EQ(p.is_ipv6(), r.v6);
        EXPECT_EQ(p.is_udp(), r.udp);
        EXPECT_EQ(p.is_tcp(), r.tcp);
        EXPECT_EQ(p.is_reliable(), r.reliable);
        EXPECT_EQ(p.framing_bytes(), r.framing);
        EXPECT_EQ(p.ipv4_variant().type(), r.v4_variant);
        EXPECT_EQ(p.ipv6_variant().type(), r.v6_variant);
    }
}

}  // namespace
}  // namespace corvane
