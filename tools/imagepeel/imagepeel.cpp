#include "tools/imagepeel/imagepeel.hpp"

#include "tools/imagepeel/hdiutil_output.hpp"
#include "tools/imagepeel/profile_trailer.hpp"
#include "tools/imagepeel/shell_command.hpp"
#include "tools/imagepeel/text_patterns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string_view>

namespace imagepeel {

namespace {

// Replaces any file at `path` with `bytes`, readable by its owner alone: a profile can hold keys. A
// failed open, write or close is a failure: an output that was not fully written must not be reported
// as extracted.
bool writeOutput(const std::string& path, const std::vector<unsigned char>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // An existing file keeps its mode through the open: it is narrowed before anything is written.
    bool written = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && written;
}

// Whether `program` can be run; otherwise `why` says why not ("not found" when there is no such file).
bool runnable(const std::string& program, std::string& why)
{
    if (::access(program.c_str(), X_OK) == 0)
        return true;
    why = errno == ENOENT ? "not found" : std::strerror(errno);
    return false;
}

}  // namespace

void printHelp(std::ostream& out)
{
    out << "Corvane Connect DMG profile extract tool\n"
        << "usage: imagepeel <path_to_package> <output_path>\n";
}

int run(int argc, const char* const argv[], const std::string& hdiutilProgram, std::ostream& out)
{
    // Asked for, the help is an answer, not a failure.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        printHelp(out);
        return 0;
    }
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

    // A missing utility is said as such, not as the shell's wait status for "not found".
    if (std::string why; !runnable(hdiutilProgram, why)) {
        out << "cannot run " << hdiutilProgram << ": " << why << '\n';
        return 1;
    }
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
