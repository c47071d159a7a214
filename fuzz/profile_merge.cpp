// Feeds arbitrary text to the profile merge: with references refused (no file is read) and with
// references followed in a fixed temporary directory that holds a few referenced files, a link that
// leads out of it, a directory and a FIFO. The merge never throws; its status, texts and lists stay
// within their bounds, and a refused-reference merge reads no file.
#include "core/corvane/config/profile_merge.hpp"
#include "fuzz/require.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

using fuzz::require;

using namespace corvane;

namespace {

// The directory the merges read from, made once and removed when the process exits.
class FixtureDir {
public:
    FixtureDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "crvn-fuzz-merge-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr);
        path_ = pattern;
        write("ca.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
        write("ta.key", "static key\n");
        write("creds", "user\npass\n");
        write("breakout", "x\n</ca>\n");
        write("empty", "");
        write("latin1", "caf\xE9\n");
        std::filesystem::create_directory(std::filesystem::path(path_) / "sub");
        std::filesystem::create_symlink("/etc/hostname", std::filesystem::path(path_) / "outside");
        require(::mkfifo((path_ + "/fifo").c_str(), 0600) == 0);
    }
    ~FixtureDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    void write(const std::string& name, std::string_view text)
    {
        std::ofstream out(path_ + "/" + name, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        require(static_cast<bool>(out.flush()));
    }

    std::string path_;
};

void check(const ProfileMerge& m, std::string_view text)
{
    require(m.status() >= ProfileMerge::MERGE_SUCCESS && m.status() <= ProfileMerge::MERGE_MULTIPLE_REF_FAIL);
    require(m.failed_refs().size() <= ProfileMerge::MAX_FAILED_REFS);
    require(m.ref_files().size() <= ProfileMerge::MAX_REF_FILES);
    require((m.status() == ProfileMerge::MERGE_SUCCESS) == m.error().empty());
    require(m.merged_text().empty() || m.merged_text().back() == '\n');
    // Each line grows by at most its line feed, a rewritten proxy line by its quoting; files add the rest.
    require(m.merged_text().size() <= 4 * text.size() + 2 * ProfileMerge::DEFAULT_MAX_SIZE + 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const FixtureDir dir;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const ProfileMerge rejected = ProfileMerge::from_text(text, dir.path(), ProfileMerge::REFS_REJECT, 512, 262144);
    check(rejected, text);
    require(rejected.ref_files().empty());

    const ProfileMerge same_dir = ProfileMerge::from_text(text, dir.path(), ProfileMerge::REFS_SAME_DIR, 512, 262144);
    check(same_dir, text);
    for (const std::string& f : same_dir.ref_files())
        require(f.starts_with(dir.path() + "/") && f.find('/', dir.path().size() + 1) == std::string::npos);
    return 0;
}
