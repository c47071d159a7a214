// The linear matchers must agree with the regular expressions they stand for, groups included.
#include "tools/imagepeel/text_patterns.hpp"

#include <gtest/gtest.h>

#include <random>

// libstdc++ 12's regex compiler trips gcc's false -Wmaybe-uninitialized inside its own headers.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop

namespace imagepeel {
namespace {

// Whole-string match of `expression` in the ECMAScript grammar: the reference for the scans.
std::optional<std::pair<std::string, std::string>> byRegex(const std::regex& re, const std::string& text)
{
    std::smatch match;
    if (!std::regex_match(text, match, re))
        return std::nullopt;
    return std::make_pair(match[1].str(), match[2].str());
}

std::optional<std::pair<std::string, std::string>> byScan(const PackagePath* path)
{
    return path ? std::optional(std::make_pair(path->volume, path->package)) : std::nullopt;
}

std::optional<std::pair<std::string, std::string>> byScan(const KeyValueLine* line)
{
    return line ? std::optional(std::make_pair(line->key, line->value)) : std::nullopt;
}

void expectSameAsRegex(const std::string& text)
{
    SCOPED_TRACE(::testing::PrintToString(text));
    static const std::regex packagePath{std::string(kPackagePathExpression)};
    static const std::regex keyValueLine{std::string(kKeyValueLineExpression)};
    const auto path = matchPackagePath(text);
    EXPECT_EQ(byScan(path ? &*path : nullptr), byRegex(packagePath, text));
    const auto line = matchKeyValueLine(text);
    EXPECT_EQ(byScan(line ? &*line : nullptr), byRegex(keyValueLine, text));
}

TEST(TextPatterns, AgreeWithTheRegularExpressions)
{
    const std::string cases[] = {
        "/Volumes/Disk/Install.pkg",
        "/Volumes/Disk/Folder/Install.pkg",
        "/Volumes/Disk/Install.pkg/",  // the trailing "/" goes to the package group
        "/Volumes/Disk/",
        "/Volumes//x",
        "/Volumes/a/b",
        "/Volumes/a\r/b",
        "/Volumes/ /\t",
        "/volumes/Disk/x",
        "image-path      : /Users/me/disk.dmg",
        "  image-alias : /Users/me/disk.dmg  \r",
        "a : b : c",
        "abc : d : efg",
        "abc : de",
        "ab : def",
        "abc\t:\tdef",
        "abc :def",
        "abc: def",
        "a\rc : def",
        "abc : d\rf",
        "abc : def : g\rh",
        "a b c : d e f",
        "abc :  : def",
        " : abc : def",
        "abc : : : def",
        "x\x01y : \xff\xfe\xfd",
        "",
        "   ",
    };
    for (const std::string& text : cases)
        expectSameAsRegex(text);
}

TEST(TextPatterns, AgreeWithTheRegularExpressionsOnRandomText)
{
    // Short strings over the characters that matter to either expression.
    const std::string alphabet = " :\t\r/abV";
    std::mt19937 random(12);
    for (int i = 0; i < 20000; ++i) {
        std::string text = (i % 3 == 0) ? "/Volumes/" : "";
        const std::size_t length = random() % 14;
        for (std::size_t k = 0; k < length; ++k)
            text += alphabet[random() % alphabet.size()];
        expectSameAsRegex(text);
        if (HasFailure())
            return;
    }
}

TEST(TextPatterns, LongInputsNeitherOverflowNorStall)
{
    // Texts on which a backtracking matcher recurses per character or goes cubic.
    const std::string longName(200000, 'a');
    const auto path = matchPackagePath("/Volumes/" + longName + "/x");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->volume.size(), 9 + longName.size());
    EXPECT_FALSE(matchKeyValueLine(longName + ":" + longName));
    const auto line = matchKeyValueLine(longName + " : " + longName);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->key, longName);
}

}  // namespace
}  // namespace imagepeel
