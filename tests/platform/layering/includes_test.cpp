#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The platform stands below everything else of the system: none of its files may include the core,
// the shared declarations or the programs.
TEST(PlatformLayering, IncludesNothingAboveThePlatform)
{
    const std::filesystem::path root = std::filesystem::path(CRVN_SOURCE_DIR) / "platform";
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto ext = entry.path().extension();
        if (ext != ".hpp" && ext != ".cpp" && ext != ".inc")
            continue;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (line.rfind("#include", 0) != 0)
                continue;
            for (const char* above : {"\"core/", "\"shared/", "\"extension/", "\"agent/", "\"tools/", "\"tests/"})
                EXPECT_EQ(line.find(above), std::string::npos) << entry.path() << ":" << number << ": " << line;
        }
    }
    EXPECT_GT(files, 20);
}

}  // namespace
