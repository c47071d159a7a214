// The embedded-profile reader on images built from bytes, read from memory.
#include "tools/imagepeel/profile_trailer.hpp"

#include "imagepeel_fixtures.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace imagepeel::test {
namespace {

// Both output streams of the reader go into one buffer, so `messages` shows everything it said in
// the order it was said.
ExtractedProfile readFromBytes(const Bytes& image, std::string& messages)
{
    std::istringstream in(std::string(image.begin(), image.end()));
    std::ostringstream out;
    ExtractedProfile profile = readProfileFrom(in, "disk.dmg", out, out);
    messages = out.str();
    return profile;
}

TEST(ProfileTrailer, ReadsTheProfileBeforeTheTrailer)
{
    // 23 bytes long, a number that the length cases of the next test rely on too.
    const Bytes profile = toBytes("remote vpn.example.net\n");
    struct Case {
        const char* name;
        ImageLayout layout;
    };
    // The last case has neither prefix nor profile and is just 4 + 1 + 11 + 512 bytes. An empty
    // profile still counts as found, which is why `found` is checked apart from the bytes.
    const Case cases[] = {
        {"with image data before", {.profile = profile}},
        {"profile starts the file", {.prefix = {}, .profile = profile}},
        {"empty profile", {}},
        {"528-byte file", {.prefix = {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string messages;
        const ExtractedProfile read = readFromBytes(buildImage(c.layout), messages);
        EXPECT_TRUE(read.found);
        EXPECT_EQ(read.bytes, c.layout.profile);
        EXPECT_EQ(messages, "Extracting profile from DMG at 'disk.dmg'\n");
    }
}

TEST(ProfileTrailer, RejectsBrokenTrailers)
{
    const Bytes profile = toBytes("remote vpn.example.net\n");
    // 23 + 16 + 512 = 551 bytes, so the tails cut from it below are real ends of a valid image:
    // 511 bytes lose the "k" of the signature, 527 lose only the first byte of the stored length.
    const Bytes valid = buildImage({.prefix = {}, .profile = profile});
    const std::string noKoly = "Extracting profile from DMG at 'disk.dmg'\n'koly' block not found\n";
    // The cases that expect only this line are refused without a reason being printed.
    const std::string quiet = "Extracting profile from DMG at 'disk.dmg'\n";
    ImageLayout wrongMagic{.profile = profile};
    // Flips one bit of the first byte, 0xba to 0x3a, and leaves the other ten as they were.
    wrongMagic.magic.front() ^= 0x80;
    struct Case {
        const char* name;
        Bytes image;
        std::string messages;
    };
    // With no prefix, 23 bytes stand before the stored length, so a length of 24 would begin at
    // offset -1. The length 0x80000000 would turn negative in a signed 32-bit integer.
    const Case cases[] = {
        {"empty file", {}, noKoly},
        {"511 bytes", Bytes(valid.end() - 511, valid.end()), noKoly},
        // "koly" in place but too short for the length, type and magic before it.
        {"512 bytes", Bytes(valid.end() - 512, valid.end()), quiet},
        {"527 bytes", Bytes(valid.end() - 527, valid.end()), quiet},
        {"signature", buildImage({.profile = profile, .signature = "KOLY"}), noKoly},
        {"type", buildImage({.profile = profile, .type = 'a'}), quiet + "Embedded data not of type 'A'\n"},
        {"magic", buildImage(wrongMagic), quiet + "Magic string mismatch\n"},
        {"length one before the start", buildImage({.prefix = {}, .profile = profile, .length = 24}), quiet},
        {"length beyond 2^31", buildImage({.profile = profile, .length = 0x80000000u}), quiet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string messages;
        const ExtractedProfile read = readFromBytes(c.image, messages);
        EXPECT_FALSE(read.found);
        // A refused image must not hand over part of a profile.
        EXPECT_TRUE(read.bytes.empty());
        EXPECT_EQ(messages, c.messages);
    }
}

// This goes through the overload that takes a path. A missing file gives the same message as an
// image without a signature, and a directory is not a regular file either.
TEST(ProfileTrailer, MissingFileIsNotRegularAndHasNoKoly)
{
    const TempDir dir;
    const std::string missing = (dir.path() / "missing.dmg").string();
    EXPECT_FALSE(is_regular_file(missing));
    EXPECT_FALSE(is_regular_file(dir.path().string()));
    std::ostringstream out;
    EXPECT_FALSE(readProfileFrom(missing, out, out).found);
    EXPECT_EQ(out.str(), "Extracting profile from DMG at '" + missing + "'\n'koly' block not found\n");
}

}  // namespace
}  // namespace imagepeel::test
