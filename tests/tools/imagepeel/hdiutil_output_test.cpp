// Readers of the disk-image utility's text and property-list outputs.
#include "tools/imagepeel/hdiutil_output.hpp"

#include "imagepeel_fixtures.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace imagepeel::test {
namespace {

// These tests feed text and property lists to getImageAliases and getImageInfoFromPlist and
// compare the parsed values with exact expectations. For the property list they also compare the
// messages, character for character. imageWith and mountPoints build image entries as Json values,
// and plistXml turns the whole document into the XML that the reader takes. No utility is run and
// no image file is opened, so a path here only has to be a string.
TEST(ImageAliases, PairsEachPathWithItsAlias)
{
    const std::string text =
        "framework       : 671.100.2\n"
        "================================================\n"
        "image-path      : /Users/me/a.dmg\n"
        "shadow-path     : <none>\n"
        "image-alias     : /Users/me/Downloads/a.dmg\n"
        "================================================\n"
        "image-alias     : /private/b-alias.dmg\n"  // the alias may come first
        "image-path      : /Users/me/b.dmg\r\n"
        "image-path      : /Users/me/a.dmg\n"  // a later pair replaces the earlier alias
        "image-alias     : /Users/me/a2.dmg\n"
        // The key takes the last separator, so this is no "image-path" line and the alias that
        // follows finds no path to pair with.
        "image-path : /Users/me/c.dmg : with separator\n"
        "image-alias : /x.dmg\n"
        "image-path:/Users/me/d.dmg\n"  // no blanks around ":": not a field line
        "image-alias : /y.dmg";
    // The first path keeps the alias of its last pair, a2.dmg rather than Downloads/a.dmg. The
    // path of b.dmg carries no carriage return although its line ends in "\r\n".
    const ImageAliases expected = {
        {"/Users/me/a.dmg", "/Users/me/a2.dmg"},
        {"/Users/me/b.dmg", "/private/b-alias.dmg"},
    };
    EXPECT_EQ(getImageAliases(text), expected);
    EXPECT_TRUE(getImageAliases("").empty());
}

// A null argument leaves its key out. That keeps a missing "image-path" apart from one that is
// present but empty, and the test below needs both.
Json::Value imageWith(const Json::Value& path, const Json::Value& entities)
{
    Json::Value image(Json::objectValue);
    if (!path.isNull())
        image["image-path"] = path;
    if (!entities.isNull())
        image["system-entities"] = entities;
    return image;
}

// A null pointer gives an entity that has a device but no mount point. The order of the points is
// kept, since the reader's result is compared in order.
Json::Value mountPoints(std::initializer_list<const char*> points)
{
    Json::Value entities(Json::arrayValue);
    for (const char* point : points) {
        Json::Value entity(Json::objectValue);
        entity["dev-entry"] = "/dev/disk4";
        if (point != nullptr)
            entity["mount-point"] = point;
        entities.append(entity);
    }
    return entities;
}

TEST(ImageInfoFromPlist, ReadsImagesAndSkipsIncompleteOnes)
{
    Json::Value plist;
    plist["framework"] = "671.100.2";
    Json::Value& images = plist["images"] = Json::Value(Json::arrayValue);
    // The entity without a mount point must add nothing to the result, not an empty string. The
    // "&" has to come back as a plain character after its trip through XML.
    images.append(imageWith("/Users/me/a.dmg", mountPoints({nullptr, "/Volumes/A", "/Volumes/A & B"})));
    images.append(imageWith(Json::nullValue, mountPoints({"/Volumes/NoPath"})));
    images.append(imageWith("", mountPoints({"/Volumes/EmptyPath"})));
    images.append(imageWith("/Users/me/c.dmg", Json::nullValue));
    images.append(imageWith("/Users/me/d.dmg", Json::Value(Json::arrayValue)));  // kept without mount points
    images.append("not an image dictionary");

    // One stream serves for both output and errors, so the check below also fixes where each
    // warning falls among the progress lines.
    std::ostringstream out;
    const std::vector<ImageInfo> result = getImageInfoFromPlist(plistXml(plist), out, out);

    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].imagePath, "/Users/me/a.dmg");
    EXPECT_EQ(result[0].mountPoints, (std::vector<std::string>{"/Volumes/A", "/Volumes/A & B"}));
    EXPECT_EQ(result[1].imagePath, "/Users/me/d.dmg");
    EXPECT_TRUE(result[1].mountPoints.empty());
    const std::string noPath =
        "Parsing next image info \n"
        "Warning: plist:: can't retreive 'image-path' property, skipping to next image\n";
    // Six entries give five "Parsing" lines: the plain string is passed over without a word. Only
    // a.dmg and d.dmg are counted as loaded.
    EXPECT_EQ(out.str(),
              "Parsing next image info \n"
              "mount-point: '/Volumes/A'\n"
              "mount-point: '/Volumes/A & B'\n" +
                  noPath + noPath +
                  "Parsing next image info \n"
                  "Warning: plist:: missing 'system-entities' property, skipping to next image\n"
                  "Parsing next image info \n"
                  "Loaded 2 image infos from plist\n");
}

TEST(ImageInfoFromPlist, DocumentProblemsGiveNoImages)
{
    Json::Value noImages;
    noImages["framework"] = "671.100.2";
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // The cases go from the outside in: text that does not parse, no root, a root of the wrong
    // kind, no "images" key. In the last case the key exists, but no value follows it, which
    // counts as missing.
    const Case cases[] = {
        {"not XML", "<plist><dict></plist>", "Error: plist: cannot parse XML, invalid format?\n"},
        {"empty", "", "Error: plist: cannot parse XML, invalid format?\n"},
        {"no element", "<?xml version=\"1.0\"?><!-- nothing -->", "Error: plist: missing root <plist> element\n"},
        {"root array", plistXml(Json::Value(Json::arrayValue)), "Error: plist: missing root 'dict' element\n"},
        {"no images", plistXml(noImages), "Error: plist: missing 'images' property\n"},
        {"images key last", "<plist><dict><key>images</key></dict></plist>",
         "Error: plist: missing 'images' property\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out, err;
        EXPECT_TRUE(getImageInfoFromPlist(c.text, out, err).empty());
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), c.message);
    }
}

}  // namespace
}  // namespace imagepeel::test
