// Application verification: cleaning, the block and its rules, matching (against the JavaScript engine
// of `node` as the oracle of the patterns' meaning, and against hostile patterns), and the whole
// preprocessing with a scripted helper in the sandbox.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>

#include <json/json.h>

#include "extension/ipc/app_verify.hpp"
#include "helper_test_support.hpp"
#include "ipc_test_support.hpp"
#include "platform/foundation/base64.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Apps = std::map<std::string, std::string>;
using Rules = std::map<std::string, std::string>;

constexpr const char* kStart = "# CRVN_PORTWAY_APP_VERIFY_START";
constexpr const char* kStop = "# CRVN_PORTWAY_APP_VERIFY_STOP";

// The block lines of `rules` text: its Base64 cut into comment lines of 40 characters.
std::string block(const std::string& rules)
{
    const std::string encoded = platform::foundation::base64Encode(rules);
    std::string out = std::string(kStart) + "\n";
    for (std::size_t at = 0; at < encoded.size(); at += 40)
        out += "# " + encoded.substr(at, 40) + "\n";
    return out + kStop + "\n";
}

TEST(AppVerifyCleaning, OnlyWholeAnswerLinesGo)
{
    const std::pair<std::string, bool> lines[] = {
        {"setenv UV_APPVER_OS x", true},
        {"  \tsetenv \t UV_APPVER_OS", true},
        {"setenv UV_APPVER_OS \"a b\" # anything after", true},
        {"setenv UV_APPVER_\xff\x01", true},
        {"setenv UV_APPVER_OS x\ry", true},
        {"setenv UV_APPVER_ x", false},
        {"setenv UV_APPVER_", false},
        {"SETENV UV_APPVER_OS x", false},
        {"setenvUV_APPVER_OS x", false},
        {"setenv uv_appver_OS x", false},
        {"# setenv UV_APPVER_OS x", false},
        {"setenv UV_OTHER x", false},
    };
    for (const auto& [line, injected] : lines)
        EXPECT_EQ(app_verify::isInjectedAnswer(line), injected) << line;

    // Nothing to remove: byte for byte, carriage returns included.
    const std::string untouched = "client\r\nremote a.example 1194\r\nsetenv UV_APPVER_ x\r\n";
    EXPECT_EQ(app_verify::cleanProfile(untouched), untouched);
    // A CRLF line is an answer too; what stays loses its carriage returns.
    EXPECT_EQ(app_verify::cleanProfile("client\r\nsetenv UV_APPVER_OS 14\r\nremote a\r\n"), "client\nremote a\n");
    EXPECT_EQ(app_verify::cleanProfile("setenv UV_APPVER_OS 14"), "");
}

TEST(AppVerifyBlock, TheBlockIsTheLinesBetweenTheLastStartAndTheFirstStop)
{
    const std::string rules = "['mac']\nOffice=^microsoft word\n";
    const std::string encoded = block(rules);
    struct Case {
        std::string profile;
        Rules expected;
        bool decodeFailed;
    };
    const Case cases[] = {
        {"client\n" + encoded, {{"Office", "^microsoft word"}}, false},
        // CRLF lines.
        {"client\r\n" + std::string(kStart) + "\r\n# " + platform::foundation::base64Encode(rules) + "\r\n" + kStop +
             "\r\n",
         {{"Office", "^microsoft word"}}, false},
        // Two starts: only the lines after the second count.
        {std::string(kStart) + "\n# !!!!\n" + encoded, {{"Office", "^microsoft word"}}, false},
        {std::string(kStart) + "\n" + block("['all']\nA=1\n"), {{"A", "1"}}, false},
        // A stop before any start, no stop, adjacent markers: no block.
        {std::string(kStop) + "\n" + encoded.substr(encoded.find('\n') + 1), {}, false},
        {std::string(kStart) + "\n# " + platform::foundation::base64Encode(rules) + "\n", {}, false},
        {std::string(kStart) + "\n" + kStop + "\n", {}, false},
        // Only the first stop counts: a block after it is not looked at.
        {std::string(kStart) + "\n" + kStop + "\n" + encoded, {}, false},
        // Lines of two characters or fewer contribute nothing; the first two are dropped.
        {std::string(kStart) + "\n#\n##" + platform::foundation::base64Encode(rules) + "\n" + kStop, {{"Office", "^microsoft word"}}, false},
        // Not Base64, and not UTF-8.
        {std::string(kStart) + "\n# QUJD=\n" + kStop, {}, true},
        {block("\xff\xfe['all']\nA=1\n"), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        bool failed = !c.decodeFailed;
        EXPECT_EQ(app_verify::blockRules(c.profile, &failed), c.expected);
        EXPECT_EQ(failed, c.decodeFailed);
    }
}

TEST(AppVerifyBlock, MacRulesOverrideAllRulesAndOtherPlatformsAndBadNamesAreIgnored)
{
    EXPECT_EQ(app_verify::parseRules("['mac']\nOffice=^microsoft word\n['all']\nOffice=excel\nZoom=zoom\n"),
              (Rules{{"Office", "^microsoft word"}, {"Zoom", "zoom"}}));
    EXPECT_EQ(app_verify::parseRules("Before=x\n['win']\nWin=x\n['linux']\nLin=x\n['mac']\n# C=x\nMac=a=b\nNoEquals\n"
                                     "['all']\nAll= spaced \nAll=later\n['all']\nMore=1\r\n"),
              (Rules{{"All", "later"}, {"Mac", "a=b"}, {"More", "1"}}));
    // Names that could add an argument or end the directive are dropped.
    EXPECT_EQ(app_verify::parseRules("['all']\n=x\nA B=x\nA\tB=x\nA\"B=x\nA\\B=x\nA#B=x\nA;B=x\nA\x01=x\nOK_1.2-x=y\n"),
              (Rules{{"OK_1.2-x", "y"}}));
}

TEST(AppVerifyMatching, ResultsAndHowValuesAreWritten)
{
    const Apps one{{"Microsoft Word", "16.80"}};
    const Apps two{{"Microsoft Word", "16.80"}, {"Microsoft Excel", "16.79"}};
    const std::tuple<std::string, Apps, std::string> cases[] = {
        {"^microsoft word", two, "16.80"},
        {"MICROSOFT", two, "ERR_MANY_FOUND"},
        {"", one, "16.80"},
        {"", two, "ERR_MANY_FOUND"},
        {"", {}, "ERR_NOT_FOUND"},
        {"powerpoint", two, "ERR_NOT_FOUND"},
        {"(", two, "ERR_REGEX"},
        // Forms the linear-time engine refuses, and patterns too long to compile.
        {"(w)\\1", two, "ERR_REGEX"},
        {"word(?=x)", two, "ERR_REGEX"},
        {std::string(1025, 'a'), two, "ERR_REGEX"},
        {std::string(1024, 'a'), two, "ERR_NOT_FOUND"},
    };
    for (const auto& [pattern, apps, expected] : cases)
        EXPECT_EQ(app_verify::evaluateRule(pattern, apps), expected) << pattern;

    EXPECT_EQ(app_verify::directives({{"B", "x"}, {"A", "("}, {"C", "b"}}, {{"b", "a\"b\\c\n"}}),
              "\nsetenv UV_APPVER_A \"ERR_REGEX\"\nsetenv UV_APPVER_B \"ERR_NOT_FOUND\""
              "\nsetenv UV_APPVER_C \"a\\\"b\\\\c\"");
}

// `node` answers `new RegExp(p, 'i').test(k)` for each case ("error" when the pattern does not
// compile); nullopt when node is missing.
std::optional<std::vector<std::string>> nodeAnswers(const std::vector<std::pair<std::string, std::string>>& cases)
{
    corvane::test::TempDir dir;
    Json::Value input(Json::arrayValue);
    for (const auto& [pattern, key] : cases) {
        Json::Value pair(Json::arrayValue);
        pair.append(pattern);
        pair.append(key);
        input.append(pair);
    }
    std::ofstream(dir.path() / "cases.json") << Json::FastWriter().write(input);
    std::ofstream(dir.path() / "oracle.js")
        << "const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
           "for (const [p, k] of cases) {\n"
           "  let r; try { r = new RegExp(p, 'i').test(k) ? 'true' : 'false'; } catch (e) { r = 'error'; }\n"
           "  console.log(r);\n"
           "}\n";
    const std::string command = "node " + (dir.path() / "oracle.js").string() + " " + (dir.path() / "cases.json").string() + " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out))
        text.append(buffer, n);
    if (::pclose(out) != 0)
        return std::nullopt;
    std::vector<std::string> answers;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        answers.push_back(text.substr(at, end - at));
    return answers;
}

TEST(AppVerifyMatching, AgreesWithJavaScriptOnTheFormsProfilesUse)
{
    const std::vector<std::string> patterns = {
        "word",        "^microsoft",   "word$",     "^$",          "",           "micro.*word", "w.rd",      "^a|b$",
        "(ab)+",       "a{2,3}",       "a{2,}",     "[a-c]+x",     "[^a-z]",     "\\d+\\.\\d+", "\\w+ \\w+", "\\bword\\b",
        "colou?r",     "x*?y",         "(?:ab)*c",  "[A-Z]{3}",    "\\.app$",    "^Zoom\\.us", "a\\/b",    "[.]",
        "\\s",         "\\S+",         "(a|ab)(c|bcd)(d*)", "^(?:a|b)*$", "a{0}",  "\\Qx",      "a{,2}",     "\\x41",
        "\\zoom",    "\\Ax",       "[[:alpha:]]", "[\\s\\d]+", "\\s\\S", "[^a][b]",   "(?i)x",     "[]a]",
    };
    const std::vector<std::string> keys = {
        "Microsoft Word", "WORD", "", "abcd", "zoom.us", "Zoom.us", "aa", "aaa", "1.2.3", "a/b", "x y", "color",
        "COLOUR", "xxy", "abab c", "ABC", "Safari.app", "wird", "a{,2}", "Q x", "ab", "Qx", "zoom", "Ax", "a:]",
        "p]", "\v\v", "x\vy",
    };
    std::vector<std::pair<std::string, std::string>> cases;
    for (const auto& p : patterns)
        for (const auto& k : keys)
            cases.emplace_back(p, k);
    const auto expected = nodeAnswers(cases);
    if (!expected)
        GTEST_SKIP() << "node is not installed (scripts/bootstrap installs it)";
    ASSERT_EQ(expected->size(), cases.size());

    std::set<std::string> refused;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [pattern, key] = cases[i];
        const auto ours = app_verify::searchIgnoringCase(pattern, key);
        if (!ours) {
            refused.insert(pattern);
            continue;
        }
        EXPECT_EQ(*ours ? "true" : "false", (*expected)[i]) << "/" << pattern << "/i on \"" << key << "\"";
    }
    // Refused: inline flags and an empty class, which RE2 would read otherwise.
    EXPECT_EQ(refused, (std::set<std::string>{"(?i)x", "[]a]"}));
}

TEST(AppVerifyMatching, HostilePatternsTakeLinearTime)
{
    Apps apps;
    for (int i = 0; i < 100; ++i)
        apps[std::string(999 - i % 7, 'a') + "b" + std::to_string(i)] = "v";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(app_verify::evaluateRule("(a+)+$", apps), "ERR_NOT_FOUND");
    EXPECT_EQ(app_verify::evaluateRule("(.*a){20}$", apps), "ERR_NOT_FOUND");
    EXPECT_EQ(app_verify::evaluateRule("(x+x+)+y", apps), "ERR_NOT_FOUND");
    // A backtracking engine takes exponential time on these (longer than any test runs); a linear one
    // a few milliseconds, or a few seconds on a machine whose every core is busy several times over.
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 60s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

class AppVerifyWithHelper : public ::testing::Test {
protected:
    ~AppVerifyWithHelper() override { helper->stop(); }
    bool logged(const std::string& text) { return sandbox.log().contains(text); }

    platform::testing::Sandbox sandbox;
    std::shared_ptr<ipc_test::ScriptedHelper> helper = ipc_test::ScriptedHelper::start(sandbox);
};

TEST_F(AppVerifyWithHelper, AnswersAreAppendedAfterTheCleanedProfile)
{
    helper->answer(R"({"list":{"Microsoft Word":"16.80","Microsoft Excel":16,"Zoom":null}})");
    const std::string profile = "client\r\nsetenv UV_APPVER_Office \"forged\"\r\n" +
                                block("['all']\nOffice=excel\nTeams=teams\nAny=\n['mac']\nOffice=^microsoft word\nBad=(\n") +
                                "remote a.example";
    const std::string cleaned = app_verify::cleanProfile(profile);
    EXPECT_EQ(processAppVerifyBlock(profile), cleaned + "\nsetenv UV_APPVER_Any \"ERR_MANY_FOUND\""
                                                       "\nsetenv UV_APPVER_Bad \"ERR_REGEX\""
                                                       "\nsetenv UV_APPVER_Office \"16.80\""
                                                       "\nsetenv UV_APPVER_Teams \"ERR_NOT_FOUND\"");
    EXPECT_EQ(cleaned.find("forged"), std::string::npos);
    EXPECT_EQ(helper->requests(), std::vector<std::string>{"list"});
    EXPECT_TRUE(logged("[AppVerify] computed 4 UV_APPVER var(s) from 3 installed app(s)"));

    // Any list that is not an object is an empty list.
    helper->answer(R"({"list":["Microsoft Word"]})");
    EXPECT_EQ(processAppVerifyBlock(block("['all']\nA=word\n")),
              block("['all']\nA=word\n") + "\nsetenv UV_APPVER_A \"ERR_NOT_FOUND\"");
}

TEST_F(AppVerifyWithHelper, WithoutRulesOrWithoutAnswersTheCleanedProfileGoesOn)
{
    // No rules: the helper is not asked.
    const std::string noRules = "client\n" + block("['win']\nA=x\n");
    EXPECT_EQ(processAppVerifyBlock(noRules), noRules);
    EXPECT_EQ(processAppVerifyBlock("client\n# CRVN_PORTWAY_APP_VERIFY_START\n# %%%%\n# CRVN_PORTWAY_APP_VERIFY_STOP\n"),
              "client\n# CRVN_PORTWAY_APP_VERIFY_START\n# %%%%\n# CRVN_PORTWAY_APP_VERIFY_STOP\n");
    EXPECT_TRUE(logged("[AppVerify] app-verify block failed to base64-decode"));
    EXPECT_TRUE(helper->requests().empty());

    const std::string profile = "setenv UV_APPVER_A x\n" + block("['all']\nA=x\n");
    const std::string cleaned = app_verify::cleanProfile(profile);
    const std::pair<std::string, std::string> failures[] = {
        {"{", "list-apps reply parse failed: * Line 1, Column 2"},
        {R"({"list":{"A":{"v":1}}})", "list-apps reply: value of A is not text"},
    };
    for (const auto& [answer, text] : failures) {
        helper->answer(answer);
        EXPECT_EQ(processAppVerifyBlock(profile), cleaned);
        EXPECT_TRUE(logged("[AppVerify] list-apps dial failed: " + text)) << text;
    }

    // A helper that does not answer within 30 s.
    helper->setHold(true);
    const auto waitsBefore = sandbox.clock().timedWaits();
    auto result = std::async(std::launch::async, [&] { return processAppVerifyBlock(profile); });
    ASSERT_TRUE(ipc_test::eventually([&] { return helper->requests().size() == 3; }));
    // The caller takes its 30 s deadline after the request has gone out: the clock moves once it waits.
    ASSERT_TRUE(ipc_test::eventually([&] { return sandbox.clock().timedWaits() > waitsBefore; }));
    sandbox.clock().advance(30s);
    EXPECT_EQ(result.get(), cleaned);
    EXPECT_TRUE(logged("[AppVerify] list-apps dial failed: helper XPC request timeout \xe2\x80\x94 proceeding without "
                       "UV_APPVER"));
    helper->release();
}

}  // namespace
