/*
 * Checks file operations inside a sandbox: atomic writes, folders, copies, bounded reads and
 * removal. These calls return an optional error, so EXPECT_FALSE on a result means the operation
 * worked and a dereferenced result is the expected errno value. Failures are provoked with real
 * system conditions, and the tests then look at what is left on disk, not just at the error.
 */
#include "platform/foundation/files.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "platform/testing/sandbox.hpp"

namespace platform::foundation {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so comparing with non-empty text also proves
// that the file exists.
std::string contents(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the zeroed struct gives mode 0, which matches none of the expected modes.
mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The number of entries in a folder.
long entries(const fs::path& folder)
{
    return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

TEST(Files, WriteAtomicallyReplacesTheFileWithExactlyTheGivenMode)
{
    testing::Sandbox sandbox;
    const fs::path file = sandbox.home() / "service_state.json";
    EXPECT_FALSE(writeAtomically(file, "{\"a\":1}", 0600));
    EXPECT_EQ(contents(file), "{\"a\":1}");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_FALSE(writeAtomically(file, "second"));
    EXPECT_EQ(contents(file), "second");
    // The default mode applies even though the file being replaced had 0600; the old mode is not
    // carried over.
    EXPECT_EQ(modeOf(file), 0644u);
    // Just the file itself remains, so no temporary file was left beside it.
    EXPECT_EQ(entries(sandbox.home()), 1);
}

TEST(Files, FailedAtomicWriteLeavesTheOldFileWhole)
{
    testing::Sandbox sandbox;
    const fs::path file = sandbox.home() / "state";
    ASSERT_FALSE(writeAtomically(file, "old contents"));

    // A file-size limit makes the write of the new contents fail half-way.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ kills the process. While it is ignored, a write beyond the limit fails
    // with EFBIG instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = previous;
    // Only the soft limit is lowered, since a process without privileges may raise that again but
    // not the hard one.
    tiny.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const auto error = writeAtomically(file, std::string(100, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);

    // Checked only after the limit and the handler are back: a failed ASSERT leaves the test at
    // once, and later tests would run under the 4-byte limit.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error->code, EFBIG);
    EXPECT_EQ(contents(file), "old contents");
    EXPECT_EQ(entries(sandbox.home()), 1);

    // A path whose folder is missing fails before anything is written.
    const auto missing = writeAtomically(sandbox.root() / "no" / "file", "x");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, ENOENT);
}

TEST(Files, FolderAndFileOperations)
{
    testing::Sandbox sandbox;
    const fs::path folder = sandbox.root() / "Library/Application Support/Corvane Connect/log";
    // The parent folders do not exist yet and the second argument is false, so this fails; with
    // true the whole chain is made.
    EXPECT_TRUE(createDirectory(folder, false));
    EXPECT_FALSE(createDirectory(folder, true));
    EXPECT_FALSE(createDirectory(folder, true));  // existing: no error
    EXPECT_EQ(createDirectory(folder, false)->code, EEXIST);
    ASSERT_FALSE(writeAtomically(folder / "x", "plain"));
    EXPECT_EQ(createDirectory(folder / "x" / "y", true)->code, ENOTDIR);

    const fs::path log = folder / "crvn.log";
    ASSERT_FALSE(writeAtomically(log, "0123456789", 0600));
    std::uint64_t size = 0;
    EXPECT_FALSE(fileSize(log, size));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(fileSize(folder / "none", size)->code, ENOENT);

    EXPECT_FALSE(copyItem(log, folder / "crvn_full.log"));
    EXPECT_EQ(contents(folder / "crvn_full.log"), "0123456789");
    EXPECT_EQ(modeOf(folder / "crvn_full.log"), 0600u);
    EXPECT_EQ(copyItem(log, folder / "crvn_full.log")->code, EEXIST);
    // The link points at nothing, but its name is taken. The copy must fail rather than follow the
    // link and create the target.
    fs::create_symlink(folder / "elsewhere", folder / "link");
    EXPECT_TRUE(copyItem(log, folder / "link"));
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));

    Data read;
    EXPECT_FALSE(readFile(log, read));
    EXPECT_EQ(read.view(), "0123456789");
    // The size limit is inclusive: 10 bytes pass with a limit of 10 and fail with 9.
    EXPECT_FALSE(readFile(log, read, 10));
    EXPECT_EQ(readFile(log, read, 9)->code, EFBIG);
    EXPECT_EQ(readFile(folder, read)->code, EISDIR);

    EXPECT_TRUE(fileExists(log));
    // Removes the folder with everything in it, the log included.
    EXPECT_FALSE(removeItem(sandbox.root() / "Library"));
    EXPECT_FALSE(fileExists(log));
    EXPECT_EQ(removeItem(sandbox.root() / "Library")->code, ENOENT);
}

}  // namespace
}  // namespace platform::foundation
