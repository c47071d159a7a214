// Fixtures for imagepeel's tests: disk-image files built from bytes, property lists made by python3's
// plistlib, a fixture script standing in for the disk-image utility, and a runner that starts a
// program without a shell and collects its standard output.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace imagepeel::test {

using Bytes = std::vector<unsigned char>;

// The tail of an image file: `prefix`, the profile, its length, the type byte, the magic and the
// 512-byte image trailer. Each part can be spoiled to build a broken image.
struct ImageLayout {
    Bytes prefix = Bytes(100, 0x11);  // stands in for the image's own data
    Bytes profile = {};
    std::optional<std::uint32_t> length = std::nullopt;  // the stored length; the profile's size when unset
    unsigned char type = 'A';
    Bytes magic = {0xba, 0x37, 0x42, 0xac, 0x84, 0x27, 0xea, 0x99, 0x7c, 0x65, 0xbb};
    std::string signature = "koly";
};
Bytes buildImage(const ImageLayout& layout);

Bytes toBytes(const std::string& text);

using corvane::test::TempDir;

Bytes readFile(const std::filesystem::path& path);

struct RunResult {
    int exitStatus = -1;  // -1 when the program did not exit normally
    std::string output;   // its standard output
    std::string errors;   // its standard error
};

// Runs `argv` (argv[0] is a path) in `directory` without a shell.
RunResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& directory);

// The XML property list that plistlib writes for `value` (JSON types map to plist types).
std::string plistXml(const Json::Value& value);

// Writes "hdiutil" into `directory`: a python3 script that answers "info" with `scenario["info_text"]`
// and exit status `scenario["info_status"]`, and "info -plist" with the plist of `scenario["plist"]`
// (or the raw text `scenario["plist_text"]`) and `scenario["plist_status"]`. Missing statuses are 0.
void writeHdiutilFixture(const TempDir& directory, const Json::Value& scenario);

}  // namespace imagepeel::test
