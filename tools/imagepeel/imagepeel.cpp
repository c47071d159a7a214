#include "tools/imagepeel/imagepeel.hpp"

#include "tools/imagepeel/hdiutil_output.hpp"
#include "tools/imagepeel/profile_trailer.hpp"
#include "tools/imagepeel/shell_command.hpp"
#include "tools/imagepeel/text_patterns.hpp"

#include <algorithm>
#include <fstream>
#include <ostream>

namespace imagepeel {

namespace {

// Replaces any file at `path` with `bytes`. A failed open, write or close is a failure: an output that
// was not fully written must not be reported as extracted.
bool writeOutput(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    if (!output)
        return false;
    output.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    output.close();
    return !output.fail();
}

}  // namespace

void printHelp(std::ostream& out)
{
    out << "Corvane Connect DMG profile extract tool\n"
        << "usage: imagepeel <path_to_package> <output_path>\n";
}

int run(int argc, const char* const argv[], const std::string& hdiutilProgram, std::ostream& out)
{
    if (argc < 3) {
        printHelp(out);
        return 1;
    }
    const std::string packagePath = argv[1];
    const std::string outputPath = argv[2];

    const auto package = matchPackagePath(packagePath);
    if (!package) {
        out << "Invalid volume/package path - " << packagePath << ", expected to match regular expression - "
            << kPackagePathExpression << '\n';
        return 1;
    }
    const std::string& volumePath = package->volume;
    out << "PACKAGE PATH: '" << packagePath << "'\n";
    out << "VOLUME PATH: '" << volumePath << "'\n";

    const CommandResult info = runShellCommand(hdiutilProgram + " info");
    if (info.status != 0) {
        out << "Error, hdiutil command failed, with code: " << info.status << '\n';
        return 1;
    }
    const ImageAliases aliases = getImageAliases(info.output);

    const CommandResult plistInfo = runShellCommand(hdiutilProgram + " info -plist");
    if (plistInfo.status != 0) {
        out << "Error, hdiutil (plist) command failed, with code: " << plistInfo.status << '\n';
        return 1;
    }
    out << "source hdiutil info plist --------------------------------------\n"
        << plistInfo.output << '\n'
        << "-----------------------------------------------------------------\n";

    const std::vector<ImageInfo> images = getImageInfoFromPlist(plistInfo.output, out);
    if (images.empty()) {
        out << "Error: unable to get images information from hdiutils plist output.";
        return 1;
    }

    out << "Searching images...\n";
    for (const ImageInfo& image : images) {
        out << "Checking image-path: " << image.imagePath << '\n';
        if (std::find(image.mountPoints.begin(), image.mountPoints.end(), volumePath) == image.mountPoints.end()) {
            out << "No matching mount-points found, continue with next image\n";
            continue;
        }
        out << "Found matching mount-point\n";

        std::string sourceFile;
        if (is_regular_file(image.imagePath)) {
            sourceFile = image.imagePath;
        } else if (const auto alias = aliases.find(image.imagePath); alias != aliases.end()) {
            sourceFile = alias->second;
        } else {
            out << "Invalid image path, skipping to next image\n";
            continue;
        }

        // The first image that gets this far ends the search, whatever the outcome.
        out << "Going to extract profile from '" << sourceFile << "' mounted at: '" << volumePath << "'\n";
        const ExtractedProfile profile = readProfileFrom(sourceFile, out);
        if (!profile.found) {
            out << "Can't extract profile from DMG.\n";
            return 1;
        }
        if (!writeOutput(outputPath, profile.bytes)) {
            out << "Error writing output file\n";
            return 1;
        }
        out << "Profile extracted to: " << outputPath << '\n';
        return 0;
    }

    out << "No suitable image (DMG) found, profile is not extracted\n";
    return 1;
}

}  // namespace imagepeel
