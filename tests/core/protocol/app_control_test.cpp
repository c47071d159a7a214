/*
 * Checks how application messages are cut into textual "ACC,protocol,length,flags,payload" control
 * messages and joined again. Formatting picks plain text (flag A) or Base64 (flag 6), splits to
 * fit the peer's size limit and marks every fragment but the last with F. Reassembly takes the
 * fragments in order, keeps the unfinished message between calls and hands it over once a fragment
 * without F has arrived. The tests drive both halves together through a round trip, and each alone
 * with handwritten input and exact error texts.
 */
#include "core/corvane/protocol/app_control.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "core/corvane/init_process.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::what_of;

class AppControl : public ::testing::Test {
protected:
    // Must live as long as the test body, because both directions of the Base64 path use the
    // codecs it sets up.
    InitProcess::Init init;  // the Base64 codecs

    // A peer that announces two protocols and, by default, both encodings; the tests vary the size
    // limit and switch encodings off.
    static AppControlSettings settings(std::int32_t msg_size, bool text = true, bool b64 = true)
    {
        AppControlSettings s;
        s.allow_ascii = text;
        s.allow_base64 = b64;
        s.protocols = {"dpc1", "p"};
        s.msg_size = msg_size;
        return s;
    }

    // Formats, checks each control message against the limit and the "F" rule, reassembles, and
    // returns the control messages.
    static std::vector<std::string> round_trip(const AppControlSettings& s, const std::string& protocol,
                                               const std::string& message)
    {
        const std::vector<std::string> texts = s.format_message(protocol, message);
        AppControlReassembly reassembly;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE("fragment " + std::to_string(i));
            // The limit applies to the whole control message, header included, not just to the
            // payload.
            EXPECT_LE(texts[i].size(), static_cast<std::size_t>(s.msg_size));
            // Base64 output has to pass this as well, so raw control characters may appear in no
            // fragment.
            EXPECT_TRUE(Unicode::is_valid_utf8(texts[i], Unicode::UTF8_NO_CTRL));
            // Only the last fragment may complete the message; an earlier true would mean a
            // missing F flag.
            const bool last = i + 1 == texts.size();
            EXPECT_EQ(reassembly.receive(texts[i]), last);
        }
        // An empty message formats to no control messages, so there would be nothing to take.
        if (!texts.empty()) {
            const auto [proto, payload] = reassembly.take_message();
            EXPECT_EQ(proto, protocol);
            // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print payloads
            // of up to 100000 bytes.
            EXPECT_TRUE(payload == message) << "payload differs";
        }
        return texts;
    }

    // The fragment field of one control message.
    static std::string fragment_of(const std::string& text)
    {
        // Steps past four commas and returns the rest, so commas in the payload survive. In
        // "ACC,p,3,A,abc" pos moves 4, 6, 8, 10 and the result is "abc". The text must have four
        // commas, since npos + 1 would wrap to 0.
        std::size_t pos = 0;
        for (int i = 0; i < 4; ++i)
            pos = text.find(',', pos) + 1;
        return text.substr(pos);
    }
    static std::string flags_of(const std::string& text)
    {
        // The flags lie between the third and fourth commas: in "ACC,p,3,AF,abc" pos ends at 8 and
        // two characters are taken.
        std::size_t pos = 0;
        for (int i = 0; i < 3; ++i)
            pos = text.find(',', pos) + 1;
        return text.substr(pos, text.find(',', pos) - pos);
    }
};

TEST_F(AppControl, MalformedMessagesAreRefusedWithTheirDetail)
{
    const std::string malformed = "parse_acc_message: Discarding malformed custom app control message";
    // The length must be plain decimal digits and equal the payload size exactly: 4 and 2 are both
    // refused for "abc", as are signs, spaces, hex and overflow. Having both encodings gives the
    // same detail as having none. The last two rows pass the length check and fail only in the
    // Base64 decoder.
    const struct {
        const char* msg;
        std::string what;
    } cases[] = {
        {"ACC,p,4,A,abc", malformed},
        {"ACC,p,2,A,abc", malformed},
        {"ACC,p,+3,A,abc", malformed},
        {"ACC,p,-3,A,abc", malformed},
        {"ACC,p, 3,A,abc", malformed},
        {"ACC,p,3 ,A,abc", malformed},
        {"ACC,p,,A,", malformed},
        {"ACC,p,0x3,A,abc", malformed},
        {"ACC,p,99999999999999999999999,A,abc", malformed},
        {"ACC,p,3,A", malformed},
        {"ACC,p,3", malformed},
        {"ACC", malformed},
        {"acc,p,3,A,abc", malformed},
        {"ACC ,p,3,A,abc", malformed},
        {"ACC,p,4,6A,YWJj", malformed + ". Unknown or no encoding flag in message found"},
        {"ACC,p,3,F,abc", malformed + ". Unknown or no encoding flag in message found"},
        {"ACC,p,3,,abc", malformed + ". Unknown or no encoding flag in message found"},
        {"ACC,p,3,B,abc", malformed + ". Unknown flag 'B' in message found"},
        {"ACC,p,3,Aa,abc", malformed + ". Unknown flag 'a' in message found"},
        {"ACC,p,3,A ,abc", malformed + ". Unknown flag ' ' in message found"},
        {"ACC,p,3,6,abc", "base64_decode_error"},
        {"ACC,p,4,6,YW=j", "base64_decode_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        // A fresh object for each row, so no state left by a refused message can influence the
        // next.
        AppControlReassembly reassembly;
        EXPECT_EQ(what_of([&] { reassembly.receive(c.msg); }), c.what);
    }
}

TEST_F(AppControl, FlagsInAnyOrderAndRepeated)
{
    // Flags act as a set: repeats change nothing, and F leaves the message open wherever it
    // stands.
    const struct {
        const char* msg;
        bool complete;
    } cases[] = {
        {"ACC,p,3,A,abc", true}, {"ACC,p,3,AA,abc", true}, {"ACC,p,3,FA,abc", false}, {"ACC,p,3,AFAF,abc", false},
        {"ACC,p,4,6,YWJj", true}, {"ACC,p,4,F6,YWJj", false}, {"ACC,p,4,66F,YWJj", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        AppControlReassembly reassembly;
        EXPECT_EQ(reassembly.receive(c.msg), c.complete);
        if (!c.complete) {
            // An empty closing fragment adds no bytes, so the result is "abc" for every row.
            EXPECT_TRUE(reassembly.receive("ACC,p,0,A,"));
        }
        EXPECT_EQ(reassembly.take_message(), std::make_pair(std::string("p"), std::string("abc")));
    }
}

TEST_F(AppControl, FragmentsJoinCommasStayAndProtocolsMayNotInterleave)
{
    AppControlReassembly reassembly;
    // The declared 4 covers "a,b,": commas after the fourth one belong to the payload.
    EXPECT_FALSE(reassembly.receive("ACC,p,4,AF,a,b,"));
    // The length counts the encoded characters, here 4, not the two decoded bytes. Fragments of
    // one message may use different encodings.
    EXPECT_FALSE(reassembly.receive("ACC,p,4,6F,AAE="));  // bytes 00 01
    EXPECT_TRUE(reassembly.receive("ACC,p,1,A,c"));
    // The explicit size 7 (4 + 2 + 1 bytes) is needed because the literal contains a zero byte,
    // where a plain conversion would stop.
    EXPECT_EQ(reassembly.take_message(), std::make_pair(std::string("p"), std::string("a,b,\0\1c", 7)));

    // A finished message frees the way for another protocol; an unfinished one does not.
    EXPECT_TRUE(reassembly.receive("ACC,q,1,A,x"));
    EXPECT_EQ(reassembly.take_message().first, "q");
    EXPECT_FALSE(reassembly.receive("ACC,p,1,AF,x"));
    EXPECT_EQ(what_of([&] { reassembly.receive("ACC,q,1,A,y"); }),
              "parse_acc_message: custom app control framing error: message with different protocol and "
              "previous fragmented message not finished");
    // Even an empty first fragment opens the message.
    AppControlReassembly other;
    // Whether a message is open must therefore be tracked apart from the collected bytes, which
    // are still empty here.
    EXPECT_FALSE(other.receive("ACC,p,0,AF,"));
    EXPECT_THROW(other.receive("ACC,q,1,A,y"), parse_acc_message);
}

TEST_F(AppControl, ReassembledMessageIsCappedAtTheLimit)
{
    const std::string chunk(65536, 'x');
    const std::string head = "ACC,p," + std::to_string(chunk.size()) + ",AF," + chunk;
    // Guarantees that whole chunks add up to exactly the limit; otherwise the loops below would
    // stop short of it.
    static_assert(app_control_message_limit % 65536 == 0);
    const std::size_t chunks = app_control_message_limit / chunk.size();

    AppControlReassembly at_limit;
    for (std::size_t i = 0; i < chunks; ++i)
        ASSERT_FALSE(at_limit.receive(head));
    // Reaching the limit exactly is still allowed, and the empty last fragment does not push past
    // it.
    EXPECT_TRUE(at_limit.receive("ACC,p,0,A,"));
    EXPECT_EQ(at_limit.take_message().second.size(), app_control_message_limit);

    AppControlReassembly beyond;
    for (std::size_t i = 0; i < chunks; ++i)
        ASSERT_FALSE(beyond.receive(head));
    // One byte over the limit is refused as soon as it is received, before the message is taken.
    EXPECT_EQ(what_of([&] { beyond.receive("ACC,p,1,A,x"); }),
              "parse_acc_message: custom app control message too large");
}

TEST_F(AppControl, FragmentSizesAt2048ForDpc1)
{
    const AppControlSettings s = settings(2048);

    // 5000 bytes split into 2029 + 2029 + 942. The header "ACC,dpc1,2029,AF," takes 17 characters,
    // so a full fragment is 2046 long and stays below 2048.
    const std::string text(5000, 'x');
    const auto texts = round_trip(s, "dpc1", text);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(fragment_of(texts[0]).size(), 2029u);
    EXPECT_EQ(texts[0].substr(0, 17), "ACC,dpc1,2029,AF,");
    EXPECT_EQ(flags_of(texts[1]), "AF");
    EXPECT_EQ(texts[2], "ACC,dpc1,942,A," + std::string(942, 'x'));

    std::string binary(4000, '\0');
    // The values wrap modulo 256, and as 7 is odd they run through every byte value, which rules
    // out text.
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7);
    const auto encoded = round_trip(s, "dpc1", binary);
    ASSERT_EQ(encoded.size(), 3u);  // 1520 + 1520 + 960
    // Each piece is encoded on its own, so a receiver can decode it without its neighbours. 1520
    // bytes make 507 groups of four, the 2028 characters expected below.
    EXPECT_EQ(fragment_of(encoded[0]), base64->encode(std::string_view(binary).substr(0, 1520)));
    EXPECT_EQ(fragment_of(encoded[0]).size(), 2028u);
    EXPECT_EQ(flags_of(encoded[0]), "6F");
    EXPECT_EQ(flags_of(encoded[1]), "6F");
    EXPECT_EQ(flags_of(encoded[2]), "6");
}

TEST_F(AppControl, RoundTripsChooseTheEncodingAndCutWhereAllowed)
{
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    // With the one-letter protocol, text has msg_size - 16 bytes of room: 2048 leaves 2032, so
    // 2033 bytes need a second fragment. At 19 a Base64 fragment carries a single byte, hence
    // three for three bytes.
    const struct {
        const char* name;
        std::int32_t msg_size;
        std::string message;
        char flag;
        std::size_t count;
    } cases[] = {
        {"exactly one fragment", 2048, std::string(2032, 'y'), 'A', 1},
        {"one byte more", 2048, std::string(2033, 'y'), 'A', 2},
        {"tab forces Base64", 2048, "plain\ttext", '6', 1},
        {"line feed forces Base64", 2048, "a\nb", '6', 1},
        {"invalid UTF-8 forces Base64", 2048, "a\xC3(", '6', 1},
        {"multibyte text cut at characters", 1 + 15 + 7, euro + euro + euro + "ab" + euro, 'A', 3},
        {"huge maximum", INT_MAX, std::string(100000, 'z'), 'A', 1},
        {"huge maximum, Base64", INT_MAX, std::string(100000, '\x01'), '6', 1},
        {"smallest Base64 fragment", 1 + 18, "\x01\x02\x03", '6', 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto texts = round_trip(settings(c.msg_size), "p", c.message);
        ASSERT_EQ(texts.size(), c.count);
        // The encoding flag comes first and F, if present, after it, so the first character tells
        // the choice.
        for (const auto& t : texts)
            EXPECT_EQ(flags_of(t)[0], c.flag);
    }
    // Each multibyte piece ends on a character: 7 bytes of room give "€€", "€ab", "€".
    const auto texts = settings(1 + 15 + 7).format_message("p", euro + euro + euro + "ab" + euro);
    // The 14 bytes would fit two fragments of 7, but a third euro would make the first 9 bytes and
    // the last one would make the second 8, so three are needed.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(fragment_of(texts[0]), euro + euro);
    EXPECT_EQ(fragment_of(texts[1]), euro + "ab");
    EXPECT_EQ(fragment_of(texts[2]), euro);
}

TEST_F(AppControl, FormatRefusals)
{
    const std::string no_encoding = "no encoding available to encode app custom control message";
    const std::string no_room = "no room for a custom app control fragment";
    // Sizes are written as protocol length plus overhead: 1 + 15 leaves text no room, and 1 + 17
    // is one short of the smallest Base64 fragment. In the last row the room is 2 bytes and the
    // character needs 3, so it cannot be cut to fit.
    const struct {
        const char* name;
        AppControlSettings s;
        const char* protocol;
        std::string message;
        std::string what;
    } cases[] = {
        {"protocol not announced", settings(2048), "cck1", "x", "protocol [cck1] is not supported by peer"},
        {"nothing announced", AppControlSettings{}, "p", "x", "protocol [p] is not supported by peer"},
        {"text-only server, binary", settings(2048, true, false), "p", std::string("\0", 1), no_encoding},
        {"text-only server, tab", settings(2048, true, false), "p", "a\tb", no_encoding},
        {"neither encoding", settings(2048, false, false), "p", "x", no_encoding},
        {"text, no room", settings(1 + 15), "p", "x", no_room},
        {"Base64, no room", settings(1 + 17), "p", "\x01", no_room},
        {"negative room", settings(1), "p", "x", no_room},
        {"character longer than the room", settings(1 + 15 + 2), "p", "\xE2\x82\xAC", no_room},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(what_of<std::invalid_argument>([&] { c.s.format_message(c.protocol, c.message); }), c.what);
    }
    EXPECT_TRUE(settings(2048).format_message("p", "").empty());
    // An empty message needs no fragment, so even a limit that refuses "x" above raises no error.
    EXPECT_TRUE(settings(1).format_message("p", "").empty());
    // A server without text takes printable text Base64-encoded.
    EXPECT_EQ(settings(2048, false, true).format_message("p", "hi"), std::vector<std::string>{"ACC,p,4,6,aGk="});
}

}  // namespace
}  // namespace corvane
