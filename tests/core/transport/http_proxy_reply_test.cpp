// The proxy reply grammar fed byte by byte, and the ceiling on what a proxy may send before the tunnel.
#include <gtest/gtest.h>

#include <string>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/transport/http_proxy_reply.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using namespace HTTPProxyTransport;

struct Fed {
    int result = REPLY_MORE;
    std::size_t at = 0;  // bytes fed when the result became non-zero (all of them otherwise)
    Reply reply;
};

Fed feed(const std::string& text)
{
    Fed f;
    std::uint32_t state = 0;
    for (const char c : text) {
        ++f.at;
        f.result = parse_reply_byte(state, f.reply, static_cast<unsigned char>(c));
        if (f.result != REPLY_MORE)
            break;
    }
    return f;
}

TEST(HTTPProxyReply, StatusLinesAndHeaders)
{
    const std::string ok = "HTTP/1.1 200 Connection established\r\n";
    struct Case {
        std::string text;
        int result;
        std::size_t at;  // 0: the whole text
    };
    const Case cases[] = {
        {ok + "\r\n", REPLY_COMPLETE, 0},
        {"HTTP/1.1 200\r\n", REPLY_ERROR, 13},            // no SP after the code
        {"HTTP/1.0 407 \r\n\r\n", REPLY_COMPLETE, 0},     // empty reason phrase
        {"HTTP/1.1 200  OK\r\n", REPLY_ERROR, 14},        // reason starting with SP
        {"HTTP/1.1 200 \xC3\xA9\r\n", REPLY_ERROR, 14},   // high byte in the reason
        {"HTTP/1.1 200 O\x01K\r\n", REPLY_ERROR, 15},
        {"HTTP/11 200 OK\r\n", REPLY_ERROR, 8},
        {"HTTP/1.1 2O0 OK\r\n", REPLY_ERROR, 11},
        {"http/1.1 200 OK\r\n", REPLY_ERROR, 1},
        {ok + "Via:x\r\n", REPLY_ERROR, ok.size() + 5},  // no SP after the colon
        {ok + "Via: a\tb\r\n", REPLY_ERROR, ok.size() + 7},
        {ok + "V\xC3\xA9: x\r\n", REPLY_ERROR, ok.size() + 2},
        {ok + " x\r\n\r\n", REPLY_ERROR, ok.size() + 1},  // continuation before any header
        {ok + "A: b\r\nC: d\rx", REPLY_ERROR, ok.size() + 12},
        {ok + "\r\r", REPLY_ERROR, ok.size() + 2},
        {"HTTP/1.1 2147483647 x\r\n\r\n", REPLY_COMPLETE, 0},
        {"HTTP/1.1 2147483648 x\r\n\r\n", REPLY_ERROR, 19},  // past 2^31-1
        {"HTTP/99999999999.1 200 x\r\n\r\n", REPLY_ERROR, 15},
        {"HTTP/1.00000000000000000001 000000000000000200 x\r\n\r\n", REPLY_COMPLETE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Fed f = feed(c.text);
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.at, c.at ? c.at : c.text.size());
    }

    const Fed f = feed(ok + "\r\n");
    EXPECT_EQ(f.reply.http_major, 1);
    EXPECT_EQ(f.reply.http_minor, 1);
    EXPECT_EQ(f.reply.status_code, 200);
    EXPECT_EQ(f.reply.status_text, "Connection established");
    EXPECT_TRUE(f.reply.headers.empty());
    EXPECT_EQ(feed("HTTP/1.00000000000000000001 000000000000000200 x\r\n\r\n").reply.status_code, 200);
}

TEST(HTTPProxyReply, HeaderValuesKeepTheirBytesAndContinuationsJoin)
{
    const Fed f = feed(
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate:  Basic realm=\"x\"\r\n"
        "X-High: caf\xC3\xA9 \r\n"
        "Proxy-Authenticate: Digest realm=\"r\",\r\n"
        " \t nonce=\"n\"\r\n"
        "\tqop=\"auth\"\r\n"
        "\r\n");
    ASSERT_EQ(f.result, REPLY_COMPLETE);
    EXPECT_EQ(f.reply.status_text, "Proxy Authentication Required");
    ASSERT_EQ(f.reply.headers.size(), 3u);
    EXPECT_EQ(f.reply.headers[0].name, "Proxy-Authenticate");
    EXPECT_EQ(f.reply.headers[0].value, " Basic realm=\"x\"");
    EXPECT_EQ(f.reply.headers[1].value, "caf\xC3\xA9 ");
    EXPECT_EQ(f.reply.headers[2].value, "Digest realm=\"r\",nonce=\"n\"qop=\"auth\"");
}

TEST(HTTPProxyReply, StateOutsideTheTableIsAnError)
{
    std::uint32_t state = 21;
    Reply r;
    EXPECT_EQ(parse_reply_byte(state, r, 'H'), REPLY_ERROR);
}

TEST(HTTPProxyReply, ResponseLimitCountsBytesThenLines)
{
    const auto charge = [](ProxyResponseLimit& limit, const std::string& s) {
        limit.add(ConstBuffer(reinterpret_cast<const unsigned char*>(s.data()), s.size(), true));
    };
    {
        ProxyResponseLimit limit;
        charge(limit, std::string(65535, 'x'));
        charge(limit, "y");
        EXPECT_EQ(limit.bytes, 65536u);
        test::expect_what<Exception>([&] { charge(limit, "\n\n"); },
                                     "HTTP proxy response too large (> 65536 bytes)");
        EXPECT_EQ(limit.bytes, 65538u);
        EXPECT_EQ(limit.lines, 0u);  // the overflowing buffer adds no lines
    }
    {
        ProxyResponseLimit limit;
        charge(limit, std::string(1000, '\n'));
        charge(limit, std::string(24, '\n'));
        EXPECT_EQ(limit.lines, 1024u);
        test::expect_what<Exception>([&] { charge(limit, "a\nb\n"); },
                                     "HTTP proxy response too large (> 1024 lines)");
        EXPECT_EQ(limit.lines, 1025u);  // stopped at the line feed that crossed the ceiling
        EXPECT_EQ(limit.bytes, 1028u);
    }
}

}  // namespace
}  // namespace corvane
