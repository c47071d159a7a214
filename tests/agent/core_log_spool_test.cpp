// The core log spool: how records become dated lines, rotation at its exact limit, the pause that
// survives a restart, clearing, and files that are not what they should be.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/core_log_spool.hpp"
#include "agent_test_support.hpp"
#include "tests/platform/support/scoped_time_zone.hpp"

namespace companion {
namespace {

namespace fd = platform::foundation;

using platform::test::ScopedTimeZone;

// lstat looks at the entry itself, so a symbolic link would give its own mode and not its
// target's. The mask drops the file type bits, which lets callers compare the result with plain
// values such as 0600.
mode_t modeOf(const std::filesystem::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class CoreLogSpoolTest : public ::testing::Test {
protected:
    std::filesystem::path file(const char* name) const { return folder / name; }
    std::string current() const { return test::readFile(file("crvn.log")); }
    // The acceptance expected here says nothing about the text reaching the file: the tests also
    // use this helper while the spool is paused, with a link in place of the log and with no
    // folder to write to. What became of the lines is checked afterwards, in the file or in the
    // sandbox's log.
    void append(const fd::Array& lines)
    {
        EXPECT_TRUE(spool->appendLines(lines));
        spool->drain();
    }

    // The order of these three members matters: folder is built from the sandbox's home and spool
    // from folder, and on destruction the spool goes first, while its sandbox still exists.
    platform::testing::Sandbox sandbox;
    std::filesystem::path folder = sandbox.home() / "Library/Application Support/Corvane Connect/log";
    std::shared_ptr<CoreLogSpool> spool = std::make_shared<CoreLogSpool>(folder);
};

TEST(CoreLogRecords, AreDatedInTheLocalZoneOrWrittenAsTheyAre)
{
    // 2025-12-03T19:05:09.250Z; the manual clock's now is 2025-01-01T00:00:00Z.
    const auto now = platform::testing::ManualClock::kStart;
    // The first three times name the same second. 1764788709250 loses its 250 ms, the second row
    // shows that leading blanks and text after the number are ignored, and 1.764788709e12 is read
    // as 1764788709000. New York is five hours behind UTC in December, so 19:05:09 becomes
    // 14:05:09.
    struct Case {
        const char* record;
        const char* utc;
        const char* newYork;
    } cases[] = {
        {"1764788709250\thello", "[Dec 3, 2025, 19:05:09] hello\n", "[Dec 3, 2025, 14:05:09] hello\n"},
        {"  1764788709250.9xyz\thello", "[Dec 3, 2025, 19:05:09] hello\n", "[Dec 3, 2025, 14:05:09] hello\n"},
        {"1.764788709e12\thello", "[Dec 3, 2025, 19:05:09] hello\n", "[Dec 3, 2025, 14:05:09] hello\n"},
        {"no tab at all", "no tab at all\n", "no tab at all\n"},
        // A record is one line: a line break in it cannot forge a dated line of its own.
        {"1764788709250\tfirst\n[Dec 3, 2025, 19:05:10] forged\r\n", "[Dec 3, 2025, 19:05:09] first\\n[Dec 3, 2025, 19:05:10] forged\\r\\n\n",
         "[Dec 3, 2025, 14:05:09] first\\n[Dec 3, 2025, 19:05:10] forged\\r\\n\n"},
        {"no tab\nforged", "no tab\\nforged\n", "no tab\\nforged\n"},
        {"\tempty time", "[Jan 1, 2025, 00:00:00] empty time\n", "[Dec 31, 2024, 19:00:00] empty time\n"},
    };
    // Times that must fall back to now: text that is no number, zero, negative, infinite or NaN,
    // and values too large or too small for a double. 0x1p40 would be a date in 2004 if
    // hexadecimal were accepted, and 253402300800000 is the first millisecond of the year 10000.
    const char* nowCases[] = {"abc", "0", "-5", "inf", "nan", "0x1p40", "1e400", "253402300800000", "1e-400"};
    for (const bool utc : {true, false}) {
        ScopedTimeZone zone(utc ? "UTC" : "America/New_York");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.record);
            EXPECT_EQ(formatCoreLogRecords(fd::Array{fd::Value(c.record)}, now), utc ? c.utc : c.newYork);
        }
        for (const char* time : nowCases) {
            SCOPED_TRACE(time);
            EXPECT_EQ(formatCoreLogRecords(fd::Array{fd::Value(std::string(time) + "\tx")}, now),
                      utc ? "[Jan 1, 2025, 00:00:00] x\n" : "[Dec 31, 2024, 19:00:00] x\n");
        }
    }
    ScopedTimeZone zone("UTC");
    // Late dates are dated from the record as long as a date can hold them.
    EXPECT_EQ(formatCoreLogRecords(fd::Array{fd::Value("4102444800000\tlate")}, now), "[Jan 1, 2100, 00:00:00] late\n");
    // Elements that are not strings, and empty strings, are skipped.
    EXPECT_EQ(formatCoreLogRecords(fd::Array{fd::Value(3), fd::Value(""), fd::Value(fd::Dictionary{}), fd::Value("a")}, now), "a\n");
}

TEST_F(CoreLogSpoolTest, LinesAreAppendedToAPrivateFile)
{
    ScopedTimeZone zone("UTC");
    append({fd::Value("1764788709250\tone"), fd::Value("two")});
    append({fd::Value("three")});
    // An empty batch is accepted and adds nothing, not even a line feed.
    append({});
    EXPECT_EQ(current(), "[Dec 3, 2025, 19:05:09] one\ntwo\nthree\n");
    EXPECT_EQ(modeOf(file("crvn.log")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(file("crvn_full.log")));
}

TEST_F(CoreLogSpoolTest, RotatesOnlyWhenTheLimitWouldBeExceeded)
{
    std::filesystem::create_directories(folder);
    // Leaves room for exactly 288 bytes. The records appended below hold no tab, so no date is put
    // before them and each takes its own length plus one line feed.
    const std::string old(kCoreLogRotateBytes - 288, 'o');
    test::writeFile(file("crvn.log"), old);

    append({fd::Value(std::string(287, 'a'))});  // 288 bytes with the line feed: exactly at the limit
    EXPECT_EQ(std::filesystem::file_size(file("crvn.log")), kCoreLogRotateBytes);
    EXPECT_FALSE(std::filesystem::exists(file("crvn_full.log")));

    test::writeFile(file("crvn.log"), old);
    append({fd::Value(std::string(288, 'b'))});  // 289 bytes: one over
    // The old content moves away whole, and the record that did not fit opens the new file instead
    // of being split between the two.
    EXPECT_EQ(test::readFile(file("crvn_full.log")), old);
    EXPECT_EQ(modeOf(file("crvn_full.log")), 0600u);
    EXPECT_EQ(current(), std::string(288, 'b') + "\n");
    // The size logged is that of the file moved away, without the record that caused the rotation:
    // the limit less 288 is 524000, so the limit is 524288 bytes.
    EXPECT_TRUE(sandbox.log().contains("[corelog] rotated at 524000 bytes"));

    // The next rotation replaces the previous generation.
    test::writeFile(file("crvn.log"), std::string(kCoreLogRotateBytes, 'c'));
    // The file already stands at the limit, so even the two bytes of this line rotate it.
    append({fd::Value("d")});
    EXPECT_EQ(test::readFile(file("crvn_full.log")), std::string(kCoreLogRotateBytes, 'c'));
    EXPECT_EQ(current(), "d\n");
}

TEST_F(CoreLogSpoolTest, APauseDropsLinesAndSurvivesARestart)
{
    append({fd::Value("before")});
    spool->setPaused(true);
    append({fd::Value("while paused")});
    EXPECT_TRUE(spool->isPaused());
    // The pause is kept as a file beside the log, which is how a spool made later on the same
    // folder learns of it.
    EXPECT_EQ(modeOf(file("ne_core.paused")), 0600u);
    EXPECT_TRUE(sandbox.log().contains("[corelog] writer paused"));

    // A second spool on the same folder stands in for the restarted process. It must know of the
    // pause from its construction, before anything is appended.
    auto restarted = std::make_shared<CoreLogSpool>(folder);
    EXPECT_TRUE(restarted->isPaused());
    EXPECT_TRUE(sandbox.log().contains("[corelog] writer starts paused (persisted)"));
    restarted->setPaused(false);
    EXPECT_TRUE(restarted->appendLines({fd::Value("after")}));
    restarted->drain();
    EXPECT_FALSE(std::filesystem::exists(file("ne_core.paused")));
    // Ending the pause has to last as well: a third spool on the folder must not start paused.
    EXPECT_FALSE(std::make_shared<CoreLogSpool>(folder)->isPaused());
    EXPECT_EQ(current(), "before\nafter\n");
}

TEST_F(CoreLogSpoolTest, ClearEmptiesTheFilesThatExist)
{
    // clear() answers with an error or with nothing, so false means success. A log that does not
    // exist is no error, and clearing does not create it.
    EXPECT_FALSE(spool->clear());  // nothing there yet
    append({fd::Value("line")});
    EXPECT_FALSE(spool->clear());
    EXPECT_EQ(current(), "");
    EXPECT_FALSE(std::filesystem::exists(file("crvn_full.log")));

    test::writeFile(file("crvn_full.log"), "old");
    append({fd::Value("again")});
    EXPECT_FALSE(spool->clear());
    EXPECT_EQ(current(), "");
    EXPECT_EQ(test::readFile(file("crvn_full.log")), "");
}

TEST_F(CoreLogSpoolTest, ALinkInPlaceOfALogIsNeverFollowed)
{
    std::filesystem::create_directories(folder);
    const auto target = sandbox.root() / "elsewhere";
    test::writeFile(target, "untouched");
    std::filesystem::create_symlink(target, file("crvn.log"));

    append({fd::Value("dropped")});
    // Opening the link fails with ELOOP, whose number on Linux is 40. The append was still
    // accepted, so this log line is the only sign that the text was dropped.
    EXPECT_TRUE(sandbox.log().contains("[corelog] open failed: 40"));  // ELOOP
    // Unlike an append, clear() hands the failure to its caller as well as logging it.
    const auto error = spool->clear();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ELOOP);
    EXPECT_TRUE(sandbox.log().contains("[corelog] clear failed for "));
    EXPECT_EQ(test::readFile(target), "untouched");

    // A write that cannot even make its folder drops only its own data.
    std::filesystem::remove(file("crvn.log"));
    // With a plain file at the folder's path the folder cannot be created, so the next append
    // fails a step earlier than opening the log.
    std::filesystem::remove_all(folder);
    test::writeFile(folder, "a file where the folder belongs");
    append({fd::Value("lost")});
    EXPECT_TRUE(sandbox.log().contains("[corelog] dir create failed: "));
}

}  // namespace
}  // namespace companion
