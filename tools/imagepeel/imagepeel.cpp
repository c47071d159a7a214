#include "tools/imagepeel/imagepeel.hpp"

#include "platform/runtime/arguments.hpp"
#include "tools/imagepeel/hdiutil_output.hpp"
#include "tools/imagepeel/profile_trailer.hpp"
#include "tools/imagepeel/shell_command.hpp"
#include "tools/imagepeel/text_patterns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string_view>

namespace imagepeel {

namespace {

// Replaces any file at `path` with `bytes`, readable by its owner alone: a profile can hold keys. The
// bytes go to a new file beside it, made 0600 from the start, which then takes the path's place: a
// descriptor of the old file that someone opened before never reads them, and a failed write leaves the
// old file as it was. Only a regular file (or nothing) is replaced: a device or a folder at the path is
// a failure. A failed open, write or close is a failure: an output that was not fully written must not
// be reported as extracted.
bool writeOutput(const std::string& path, const std::vector<unsigned char>& bytes)
{
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
        return false;
    const std::filesystem::path target(path);
    // g++ 12 inlines `"literal" + std::string` into an insert whose length it cannot bound and reports a
    // copy past any object's size or copies that may overlap, a false report of that compiler's: both
    // warnings are off here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    std::string staged = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = true;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += static_cast<std::size_t>(n);
    }
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(staged.c_str(), path.c_str()) != 0) {
        ::unlink(staged.c_str());
        return false;
    }
    return true;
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

int run(int argc, const char* const argv[], const std::string& hdiutilProgram, std::ostream& out, std::ostream& err)
{
    // Asked for, the help and the version are answers, not failures.
    if (argc == 2 && platform::runtime::isHelpArgument(argv[1])) {
        printHelp(out);
        return 0;
    }
    if (argc == 2 && platform::runtime::isVersionArgument(argv[1])) {
        out << platform::runtime::versionLine("imagepeel");
        return 0;
    }
    if (argc < 3) {
        err << "imagepeel: needs the package's path and the output's path\n";
        printHelp(err);
        return platform::runtime::kExitUsage;
    }
    const std::string packagePath = argv[1];
    const std::string outputPath = argv[2];

    const auto package = matchPackagePath(packagePath);
    if (!package) {
        err << "Invalid volume/package path - " << packagePath << ", expected to match regular expression - "
            << kPackagePathExpression << '\n';
        return 1;
    }
    const std::string& volumePath = package->volume;
    out << "PACKAGE PATH: '" << packagePath << "'\n";
    out << "VOLUME PATH: '" << volumePath << "'\n";

    // A missing utility is said as such, not as the shell's wait status for "not found".
    if (std::string why; !runnable(hdiutilProgram, why)) {
        err << "cannot run " << hdiutilProgram << ": " << why << '\n';
        return 1;
    }
    const CommandResult info = runShellCommand(hdiutilProgram + " info");
    if (info.status != 0) {
        err << "Error, hdiutil command failed, with code: " << info.status << '\n';
        return 1;
    }
    const ImageAliases aliases = getImageAliases(info.output);

    const CommandResult plistInfo = runShellCommand(hdiutilProgram + " info -plist");
    if (plistInfo.status != 0) {
        err << "Error, hdiutil (plist) command failed, with code: " << plistInfo.status << '\n';
        return 1;
    }
    out << "source hdiutil info plist --------------------------------------\n"
        << plistInfo.output << '\n'
        << "-----------------------------------------------------------------\n";

    const std::vector<ImageInfo> images = getImageInfoFromPlist(plistInfo.output, out, err);
    if (images.empty()) {
        err << "Error: unable to get images information from hdiutils plist output.\n";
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
        const ExtractedProfile profile = readProfileFrom(sourceFile, out, err);
        if (!profile.found) {
            err << "Can't extract profile from DMG.\n";
            return 1;
        }
        if (!writeOutput(outputPath, profile.bytes)) {
            err << "Error writing output file\n";
            return 1;
        }
        out << "Profile extracted to: " << outputPath << '\n';
        return 0;
    }

    err << "No suitable image (DMG) found, profile is not extracted\n";
    return 1;
}

}  // namespace imagepeel
