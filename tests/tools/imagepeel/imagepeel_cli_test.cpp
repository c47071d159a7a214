// Runs the imagepeel command against a fixture disk-image utility and image files built from bytes.
#include "imagepeel_fixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace imagepeel::test {
namespace {

namespace fs = std::filesystem;

// The tests run the imagepeel program in a temporary directory and check its exit status, both
// output streams and the file it leaves. A test that needs the disk-image utility first builds
// image files with buildImage, describes the mounted images with image and scenarioWith, and hands
// that scenario to writeHdiutilFixture. The fixture has to be in place before run, because the
// program looks for "./hdiutil" in the directory it starts in. Expected text is matched exactly,
// so a change of wording or of the order of messages in the tool shows up here.
const std::string kVolume = "/Volumes/Corvane Disk";
// The volume is everything before the last slash, so this path splits into "/Volumes/Corvane Disk"
// and "Install Corvane.pkg". Both parts hold a blank.
const std::string kPackage = kVolume + "/Install Corvane.pkg";
const std::string kHelp =
    "Corvane Connect DMG profile extract tool\n"
    "usage: imagepeel <path_to_package> <output_path>\n";

// The entities start as an explicit array, so an empty list of mount points still gives a
// "system-entities" property. Without it the reader would skip the image as incomplete instead of
// keeping it with no mount points.
Json::Value image(const std::string& path, const std::vector<std::string>& mountPoints)
{
    Json::Value entry;
    entry["image-path"] = path;
    Json::Value entities(Json::arrayValue);
    for (const std::string& mountPoint : mountPoints) {
        Json::Value entity;
        entity["mount-point"] = mountPoint;
        entity["dev-entry"] = "/dev/disk4s1";
        entities.append(entity);
    }
    entry["system-entities"] = entities;
    return entry;
}

// The scenario holds both answers of the utility: infoText for the text listing, where aliases are
// found, and the images for the property list. With no images the key still holds an empty array,
// which is a different case from a missing key.
Json::Value scenarioWith(const std::vector<Json::Value>& images, const std::string& infoText = "")
{
    Json::Value scenario;
    scenario["info_text"] = infoText;
    scenario["plist"]["images"] = Json::Value(Json::arrayValue);
    for (const Json::Value& entry : images)
        scenario["plist"]["images"].append(entry);
    return scenario;
}

class ImagepeelCli : public ::testing::Test {
protected:
    // The temporary directory is passed as the place to run in, so relative names such as
    // "profile.out" and the utility's "./hdiutil" are resolved there.
    RunResult run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = {IMAGEPEEL_VARIANT};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, dir.path());
    }

    // The output file, filled with older content that a failed run must leave alone.
    fs::path staleOutput() const { return dir.write("profile.out", toBytes("older profile")); }

    // GoogleTest makes a new fixture object for each test, so tests do not share this directory.
    // Cases looped over inside one test do share it, and therefore write their image, scenario and
    // old output again on each pass.
    TempDir dir;
};

// A profile with bytes that text handling would lose: a NUL and a byte above 0x7f.
const Bytes kProfile = [] {
    Bytes profile = toBytes("client\nremote vpn.example.net 1194\n");
    profile.insert(profile.end(), {0x00, 0xff, 0x41});
    return profile;
}();

// Missing arguments are a command line it does not take: why, and the help, on standard error (status
// 2, as the other programs); the help and the version asked for are answers.
TEST_F(ImagepeelCli, HelpAndVersionWhenAskedUsageWhenArgumentsAreMissing)
{
    const std::string missing = "imagepeel: needs the package's path and the output's path\n" + kHelp;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
        std::string errors;
    };
    for (const Case& c : {Case{{}, 2, "", missing}, Case{{kPackage}, 2, "", missing}, Case{{"--help"}, 0, kHelp, ""},
                          Case{{"-h"}, 0, kHelp, ""}, Case{{"--version"}, 0, "imagepeel 1.0.0 (1)\n", ""}}) {
        // The check for an empty list must come first, as the first case has no element 0 to read.
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.errors, c.errors);
    }
}

// Where the utility does not exist (as on Linux), the tool says so instead of the shell's wait status.
TEST_F(ImagepeelCli, AMissingUtilityIsNamed)
{
    const RunResult result = run({kPackage, "profile.out"});
    EXPECT_EQ(result.exitStatus, 1);
    // Both path lines are printed before the utility is started, so they stand even when it cannot
    // be run.
    EXPECT_TRUE(result.output.ends_with("VOLUME PATH: '" + kVolume + "'\n")) << result.output;
    EXPECT_EQ(result.errors, "cannot run ./hdiutil: not found\n");
    EXPECT_FALSE(fs::exists(dir.path() / "profile.out"));
}

// The whole path must fit the pattern with something in both groups. "/Volumes/Disk/" leaves the
// package name empty, "/Volumes/Install.pkg" has no slash after a volume name, and
// "/Volumes//a.pkg" has nothing between the slashes. The carriage return fails because "." does
// not match a line terminator in the default std::regex grammar.
TEST_F(ImagepeelCli, RejectsPackagePathsOutsideAVolume)
{
    // No utility fixture exists: reaching the utility would show as a failed run with code 32512.
    for (const std::string path : {"/tmp/Install.pkg", "/Volumes/Disk/", "/Volumes/Install.pkg", "Volumes/Disk/a.pkg",
                                   "/Volumes//a.pkg", "/Volumes/Disk/a\r.pkg"}) {
        SCOPED_TRACE(path);
        const RunResult result = run({path, "out"});
        EXPECT_EQ(result.exitStatus, 1);
        // The path is checked before anything is printed, so not even the "PACKAGE PATH" line
        // appears.
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "Invalid volume/package path - " + path +
                                     ", expected to match regular expression - (/Volumes/.+)/(.+)\n");
    }
}

TEST_F(ImagepeelCli, ReportsTheUtilitysWaitStatus)
{
    struct Case {
        const char* statusKey;
        int exitCode;
        std::string message;
    };
    // A wait status holds the exit code in its second byte, so exit code 1 is reported as 1 * 256
    // = 256 and 3 as 3 * 256 = 768. The two keys make the text call and the property-list call
    // fail in turn.
    for (const Case& c : {Case{"info_status", 1, "Error, hdiutil command failed, with code: 256\n"},
                          Case{"plist_status", 3, "Error, hdiutil (plist) command failed, with code: 768\n"}}) {
        SCOPED_TRACE(c.statusKey);
        // The image itself is good and mounted at the right volume, which leaves the utility's
        // status as the only cause of failure.
        const fs::path imageFile = dir.write("disk.dmg", buildImage({.profile = kProfile}));
        Json::Value scenario = scenarioWith({image(imageFile.string(), {kVolume})});
        scenario[c.statusKey] = c.exitCode;
        writeHdiutilFixture(dir, scenario);
        const RunResult result = run({kPackage, "profile.out"});
        EXPECT_EQ(result.exitStatus, 1);
        // This holds for the property-list call too: its heading is printed only once that call
        // has succeeded.
        EXPECT_TRUE(result.output.ends_with("VOLUME PATH: '" + kVolume + "'\n")) << result.output;
        EXPECT_EQ(result.errors, c.message);
        EXPECT_FALSE(fs::exists(dir.path() / "profile.out"));
    }
}

TEST_F(ImagepeelCli, WritesExactlyTheProfileBytes)
{
    const fs::path imageFile = dir.write("disk.dmg", buildImage({.profile = kProfile}));
    // The first image is mounted elsewhere, and the second has the wanted volume only as its
    // second mount point. The search must therefore go past an image that does not match and look
    // beyond an image's first mount point.
    const Json::Value scenario = scenarioWith({image("/Users/me/other.dmg", {"/Volumes/Other"}),
                                               image(imageFile.string(), {"/Volumes/Corvane", kVolume})});
    writeHdiutilFixture(dir, scenario);
    const fs::path output = staleOutput();
    // The old file starts out readable by others, so the permission check after the run cannot
    // pass merely because the old mode was kept.
    fs::permissions(output, fs::perms(0644));
    // Whoever opened the old file before keeps reading the old file: the profile is a new file.
    const int earlier = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(earlier, 0);

    // A third argument is ignored.
    const RunResult result = run({kPackage, output.string(), "extra"});

    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(readFile(output), kProfile);
    // A profile can hold keys: its owner's alone, also where the file it replaced was not.
    EXPECT_EQ(fs::status(output).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    char old[64] = {};
    // pread gives -1 on failure. Raising that to 0 makes an empty string that fails the
    // comparison, where a direct conversion to size_t would ask for a huge length.
    EXPECT_EQ(std::string(old, static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(earlier, old, sizeof old, 0)))),
              "older profile");
    ::close(earlier);
    // Nothing of the write is left beside it.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    // The whole output is compared, which fixes the order: paths, the utility's property list as
    // received, the parsed images, the search, the extraction. Neighbouring literals join before
    // "+" is applied, so a "+" is needed only next to a std::string.
    const std::string expected =
        "PACKAGE PATH: '" + kPackage + "'\n"
        "VOLUME PATH: '" + kVolume + "'\n"
        "source hdiutil info plist --------------------------------------\n" +
        plistXml(scenario["plist"]) + "\n"
        "-----------------------------------------------------------------\n"
        "Parsing next image info \n"
        "mount-point: '/Volumes/Other'\n"
        "Parsing next image info \n"
        "mount-point: '/Volumes/Corvane'\n"
        "mount-point: '" + kVolume + "'\n"
        "Loaded 2 image infos from plist\n"
        "Searching images...\n"
        "Checking image-path: /Users/me/other.dmg\n"
        "No matching mount-points found, continue with next image\n"
        "Checking image-path: " + imageFile.string() + "\n"
        "Found matching mount-point\n"
        "Going to extract profile from '" + imageFile.string() + "' mounted at: '" + kVolume + "'\n"
        "Extracting profile from DMG at '" + imageFile.string() + "'\n"
        "Profile extracted to: " + output.string() + "\n";
    EXPECT_EQ(result.output, expected);
}

TEST_F(ImagepeelCli, EmptyProfileGivesEmptyFile)
{
    // The default layout carries no profile bytes. That is a success with an empty file, and the
    // older text must be gone, so a length of zero must not be treated as a broken trailer.
    const fs::path imageFile = dir.write("disk.dmg", buildImage({}));
    writeHdiutilFixture(dir, scenarioWith({image(imageFile.string(), {kVolume})}));
    const fs::path output = staleOutput();

    const RunResult result = run({kPackage, output.string()});

    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_TRUE(fs::exists(output));
    EXPECT_EQ(fs::file_size(output), 0u);
}

TEST_F(ImagepeelCli, BrokenTrailersFailAndKeepTheOldOutput)
{
    struct Case {
        const char* name;
        ImageLayout layout;
        std::string messages;  // what readProfileFrom adds before the caller's failure line
    };
    ImageLayout noSignature{.profile = kProfile, .signature = "kolx"};
    ImageLayout wrongType{.profile = kProfile, .type = 'B'};
    ImageLayout wrongMagic{.profile = kProfile};
    // Only the lowest bit of the last byte changes, so a comparison that stopped short of the end
    // would miss it.
    wrongMagic.magic.back() ^= 0x01;
    // The length reaches one byte before the start of the file.
    ImageLayout tooLong{.prefix = {}, .profile = kProfile, .length = static_cast<std::uint32_t>(kProfile.size() + 1)};
    // This is the largest value of a 32-bit length, so working out the start of the profile must
    // not wrap round to a position inside the file. In the case above, kProfile has 38 bytes and
    // the length says 39, which puts the start at -1.
    ImageLayout hugeLength{.profile = kProfile, .length = 0xffffffffu};
    // The two length cases expect no message of their own, only the caller's closing line.
    const Case cases[] = {
        {"no koly", noSignature, "'koly' block not found\n"},
        {"type", wrongType, "Embedded data not of type 'A'\n"},
        {"magic", wrongMagic, "Magic string mismatch\n"},
        {"length before start", tooLong, ""},
        {"huge length", hugeLength, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path imageFile = dir.write("disk.dmg", buildImage(c.layout));
        writeHdiutilFixture(dir, scenarioWith({image(imageFile.string(), {kVolume})}));
        // The old output is written anew for each case, so a case that damaged it cannot affect
        // the next one.
        const fs::path output = staleOutput();

        const RunResult result = run({kPackage, output.string()});

        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_TRUE(result.output.ends_with("Extracting profile from DMG at '" + imageFile.string() + "'\n"))
            << result.output;
        EXPECT_EQ(result.errors, c.messages + "Can't extract profile from DMG.\n");
        EXPECT_EQ(readFile(output), toBytes("older profile"));
    }
}

TEST_F(ImagepeelCli, NoImageAtTheVolume)
{
    const fs::path imageFile = dir.write("disk.dmg", buildImage({.profile = kProfile}));
    // "/Volumes/Corvane Disk2" is longer than the wanted volume and "/Volumes/Corvane" is shorter.
    // Neither may match, so mount points have to be compared whole and not by prefix. The second
    // image has no mount point at all.
    writeHdiutilFixture(dir, scenarioWith({image(imageFile.string(), {kVolume + "2", "/Volumes/Corvane"}),
                                           image(imageFile.string(), {})}));

    // A package inside a folder of the volume gives a volume path that no image is mounted at.
    for (const std::string& package : {kPackage, kVolume + "2/Folder/Install.pkg"}) {
        SCOPED_TRACE(package);
        // For the second package the volume path becomes "/Volumes/Corvane Disk2/Folder", because
        // the split is at the last slash. The image mounted at "/Volumes/Corvane Disk2" does not
        // match it.
        const RunResult result = run({package, "profile.out"});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_TRUE(result.output.ends_with("No matching mount-points found, continue with next image\n")) << result.output;
        EXPECT_EQ(result.errors, "No suitable image (DMG) found, profile is not extracted\n");
        EXPECT_FALSE(fs::exists(dir.path() / "profile.out"));
    }
}

// Once extraction has started, its failure ends the run, even though the second image is good and
// mounted at the same volume. This differs from an image path that is not a regular file, which
// only moves the search on to the next image.
TEST_F(ImagepeelCli, OnlyTheFirstImageAtTheVolumeIsTried)
{
    ImageLayout broken{.profile = kProfile, .type = 'B'};
    const fs::path first = dir.write("first.dmg", buildImage(broken));
    const fs::path second = dir.write("second.dmg", buildImage({.profile = kProfile}));
    writeHdiutilFixture(dir, scenarioWith({image(first.string(), {kVolume}), image(second.string(), {kVolume})}));

    const RunResult result = run({kPackage, "profile.out"});

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.output.find("Going to extract profile from '" + first.string()), std::string::npos);
    EXPECT_EQ(result.output.find("Checking image-path: " + second.string()), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(dir.path() / "profile.out"));
}

TEST_F(ImagepeelCli, ReadsAnImageThroughItsAlias)
{
    const fs::path realFile = dir.write("real.dmg", buildImage({.profile = kProfile}));
    const std::string unaliased = "/nonexistent/unaliased.dmg";
    const std::string aliased = "/nonexistent/aliased.dmg";
    // The listing gives an alias for one path only. The property list still names that path, and
    // the program has to swap in the real file before it tests whether the image exists.
    const std::string infoText =
        "================================================\n"
        "image-path      : " + aliased + "\n"
        "image-alias     : " + realFile.string() + "\n"
        "shadow-path     : <none>\n";
    // A directory is not a regular file either: without an alias it is skipped like a missing path.
    writeHdiutilFixture(dir, scenarioWith({image(unaliased, {kVolume}), image(dir.path().string(), {kVolume}),
                                           image(aliased, {kVolume})},
                                          infoText));

    const RunResult result = run({kPackage, "profile.out"});

    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(readFile(dir.path() / "profile.out"), kProfile);
    // An unusable path is noticed only after the mount point has matched, and is reported on
    // standard output as a skip. The run can still succeed with a later image.
    const std::string skipped = "Found matching mount-point\nInvalid image path, skipping to next image\n";
    EXPECT_NE(result.output.find("Checking image-path: " + unaliased + "\n" + skipped), std::string::npos);
    EXPECT_NE(result.output.find("Checking image-path: " + dir.path().string() + "\n" + skipped), std::string::npos);
    // The "Checking" lines show the path from the property list, while from here on the alias is
    // named, as it is the file that is read.
    EXPECT_NE(result.output.find("Going to extract profile from '" + realFile.string() + "' mounted at: '" + kVolume),
              std::string::npos);
}

TEST_F(ImagepeelCli, UnwritableOutputIsAnError)
{
    const fs::path imageFile = dir.write("disk.dmg", buildImage({.profile = kProfile}));
    writeHdiutilFixture(dir, scenarioWith({image(imageFile.string(), {kVolume})}));
    const fs::path missingFolder = dir.path() / "missing" / "profile.out";

    // /dev/full accepts the open and fails the write: that must not pass for an extracted profile.
    for (const fs::path& output : {missingFolder, fs::path("/dev/full")}) {
        SCOPED_TRACE(output);
        const RunResult result = run({kPackage, output.string()});
        EXPECT_EQ(result.exitStatus, 1);
        // The output is touched only after the profile has been read from the image, so the
        // extraction line is already there when writing fails.
        EXPECT_TRUE(result.output.ends_with("Extracting profile from DMG at '" + imageFile.string() + "'\n"))
            << result.output;
        // A failed open and a failed write give the same single line. It is not followed by the
        // "Can't extract profile" line, which belongs to faults in the image.
        EXPECT_EQ(result.errors, "Error writing output file\n");
    }
    // The folder of the output path must already exist; the program does not create it.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    // A device at the path is not replaced by a file.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(ImagepeelCli, PlistWithoutImagesIsAFailure)
{
    const std::string noImages = "Error: unable to get images information from hdiutils plist output.\n";
    // Here the property list is well formed and its "images" array is empty. Reading it succeeds
    // with 0 images, yet the run counts as failed and stops before the search.
    writeHdiutilFixture(dir, scenarioWith({}));
    const RunResult empty = run({kPackage, "profile.out"});
    EXPECT_EQ(empty.exitStatus, 1);
    EXPECT_TRUE(empty.output.ends_with("-----\nLoaded 0 image infos from plist\n")) << empty.output;
    EXPECT_EQ(empty.errors, noImages);

    Json::Value garbage;
    garbage["plist_text"] = "not a property list <";
    // This replaces the earlier scenario in the same directory, so the second run sees only the
    // unreadable text.
    writeHdiutilFixture(dir, garbage);
    const RunResult broken = run({kPackage, "profile.out"});
    EXPECT_EQ(broken.exitStatus, 1);
    // The utility's text is printed before it is parsed, so it can be seen even when it is
    // unusable. No "Loaded" line follows.
    EXPECT_TRUE(broken.output.ends_with("not a property list <\n"
                                        "-----------------------------------------------------------------\n"))
        << broken.output;
    // The reader's own error comes first, then the same closing line as for an empty list.
    EXPECT_EQ(broken.errors, "Error: plist: cannot parse XML, invalid format?\n" + noImages);
}

}  // namespace
}  // namespace imagepeel::test
