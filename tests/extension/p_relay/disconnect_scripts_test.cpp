// hasDisconnectScripts: the echo entries of an OPTIONS text, against a Python reference of the same
// expression on random texts, and on long hostile texts.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "extension/provider/disconnect_scripts.hpp"
#include "platform/foundation/base64.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

std::string b64(std::string_view text)
{
    return platform::foundation::base64Encode(text);
}

std::string echo(std::string_view status, std::string_view payload)
{
    return "[echo] [3:" + std::string(status) + ":" + std::string(payload) + "]";
}

TEST(DisconnectScripts, EchoEntries)
{
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"mac script", "push-peer-info," + echo("0", b64("script.mac.disconnect") + ".sh"), true},
        {"all script", echo("0", b64("script.all.x")), true},
        {"other platform", echo("0", b64("script.win.x")), false},
        {"status other than 0 is ignored", echo("1", b64("script.mac.x")) + echo("00", b64("script.mac.x")), false},
        {"payload not Base64", echo("0", "not*base64"), true},
        {"payload part empty", echo("0", ".sh"), true},
        {"decoded name not UTF-8", echo("0", b64("\xff\xfe")), true},
        {"tab counts as the space", "[echo]\t[7:0:" + b64("script.mac.y") + "]", true},
        {"two spaces do not", "[echo]  [7:0:" + b64("script.mac.y") + "]", false},
        {"no closing bracket", "[echo] [1:0:" + b64("script.mac.x"), false},
        {"empty payload", "[echo] [1:0:]", false},
        // The first entry's payload swallows the second: matches do not overlap.
        {"no overlap", "[echo] [1:1:abc " + echo("0", b64("script.mac.x")), false},
        {"later entry after a non-script", echo("0", b64("info.x")) + "," + echo("0", b64("script.all.z")), true},
        {"no echo at all", "ifconfig 10.8.0.2 255.255.255.0", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasDisconnectScripts(c.text), c.expected);
    }
}

// Random texts: echo entries whose every part may be right or broken, between noise pieces, so that
// many texts come close to matching and a fair share of them name a script.
std::string randomText(std::mt19937& rng)
{
    using Choices = std::vector<std::string>;
    static const Choices spaces = {" ", "\t", "\n", "", "  ", "\r"};
    static const Choices counters = {"1", "42", "", "x", "0"};
    static const Choices statuses = {"0", "0", "0", "1", "00", "", "a"};
    static const Choices names = {
        b64("script.mac.a"), b64("script.all.bb"), b64("script.win.c"), b64("script.macx"), b64("\xc3\xa9t\xc3\xa9"),
        b64("\xed\xa0\x80"), b64("\xff"), "QQ==QQ==", "QR==", "Q===", "QQ=A", "abc", "AAAA", "", "=", "\xff",
    };
    static const Choices tails = {"", ".sh", ".", "..x", "]", "[echo] [1:0:"};
    static const Choices noise = {"[echo]", "[echo] [", " ", "]", "[", ":", "0", ",", ".", "x", std::string(1, '\0'), "\n"};
    const auto pick = [&rng](const Choices& choices) -> const std::string& {
        return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(rng)];
    };
    std::string text;
    for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) {
        if (rng() % 3 == 0) {
            text += pick(noise);
            continue;
        }
        text += "[echo]" + pick(spaces) + "[" + pick(counters) + ":" + pick(statuses) + ":" + pick(names) + pick(tails);
        if (rng() % 8 != 0)
            text += "]";
    }
    return text;
}

std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The reference's answers, one character and a line feed per text.
std::string referenceAnswers(const std::vector<std::string>& texts)
{
    corvane::test::TempDir dir;
    std::string lines;
    for (const std::string& text : texts)
        lines += hex(text) + '\n';
    return corvane::test::run_tool({"python3", CRVN_SOURCE_DIR "/tests/extension/p_relay/disconnect_scripts_reference.py",
                                    dir.write("texts", lines).string()});
}

TEST(DisconnectScripts, AgreesWithPythonReferenceOnRandomTexts)
{
    std::mt19937 rng(4242);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i)
        texts.push_back(randomText(rng));
    const std::string answers = referenceAnswers(texts);
    ASSERT_EQ(answers.size(), texts.size() * 2);
    std::size_t positives = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const bool expected = answers[i * 2] == '1';
        positives += expected;
        EXPECT_EQ(hasDisconnectScripts(texts[i]), expected) << "text (hex): " << hex(texts[i]);
    }
    // The generator must exercise both answers for the comparison to mean anything.
    EXPECT_GT(positives, texts.size() / 20);
    EXPECT_LT(positives, texts.size() - texts.size() / 20);
}

TEST(DisconnectScripts, MebibyteTextsStayLinear)
{
    constexpr std::size_t kSize = 1 << 20;
    const auto repeat = [&](std::string_view unit) {
        std::string text;
        while (text.size() < kSize)
            text += unit;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    std::vector<Case> cases = {
        // Each payload runs on to the "]" of the next tag.
        {"entries swallowing the next tag", repeat("[echo] [1:1:x"), false},
        {"non-script entries", repeat(echo("0", b64("info.a"))), false},
        {"long digit runs", repeat("[echo] [" + std::string(1000, '7')), false},
        {"one huge payload", "[echo] [1:0:" + std::string(kSize, 'A') + "]", false},
    };
    cases.push_back({"script at the very end", repeat(echo("1", "x")) + echo("0", b64("script.mac.last")), true});
    const auto started = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasDisconnectScripts(c.text), c.expected);
    }
    // A quadratic scan of these texts takes many minutes; a linear one well under a second under the
    // sanitizers, and some seconds where every core is busy several times over.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
