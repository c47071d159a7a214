// Profile merging on temporary directories: line handling, each follow mode, every failure with its
// status and exact text, symbolic links, special files and the size budget shared by a profile and its
// references.
#include "core/corvane/config/profile_merge.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <filesystem>
#include <string>
#include <vector>

#include "core/corvane/config/file_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using M = ProfileMerge;

// Both slash and backslash separate directories, so profiles written on Windows split the same
// way. A file directly under the root keeps "/" as its directory, even when written with a
// backslash, and a trailing separator leaves an empty base name.
TEST(FilePath, SplitAndJoin)
{
    struct Case {
        const char* path;
        const char* dirname;
        const char* basename;
    };
    const Case cases[] = {
        {"dir/sub/client.crvn", "dir/sub", "client.crvn"},
        {"/client.crvn", "/", "client.crvn"},
        {"\\client.crvn", "/", "client.crvn"},
        {"C:\\profiles\\client.crvn", "C:\\profiles", "client.crvn"},
        {"client.crvn", "", "client.crvn"},
        {"dir/", "dir", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_dirname(c.path), c.dirname);
        EXPECT_EQ(file_basename(c.path), c.basename);
    }
    // The extension is the text after the last dot with its case kept. A name without a dot and
    // one ending in a dot both give an empty one, so a required extension fails for either.
    EXPECT_EQ(file_extension("a.b.CRVN"), "CRVN");
    EXPECT_EQ(file_extension("client"), "");
    EXPECT_EQ(file_extension("client."), "");
    // An empty directory adds no separator and the root does not get a second one. A name that
    // starts with a slash or backslash is absolute and replaces the directory altogether.
    EXPECT_EQ(join_file_path("", "ca.crt"), "ca.crt");
    EXPECT_EQ(join_file_path("dir", "ca.crt"), "dir/ca.crt");
    EXPECT_EQ(join_file_path("/", "ca.crt"), "/ca.crt");
    EXPECT_EQ(join_file_path("dir", "/etc/ca.crt"), "/etc/ca.crt");
    EXPECT_EQ(join_file_path("dir", "\\ca.crt"), "\\ca.crt");
}

TEST(ProfileMerge, StatusTexts)
{
    // The position in this array is the numeric value of the status, so its order must follow the
    // enumeration.
    const char* names[] = {"MERGE_UNDEFINED",      "MERGE_SUCCESS",  "MERGE_EXCEPTION",        "MERGE_CRVN_EXT_FAIL",
                           "MERGE_CRVN_FILE_FAIL", "MERGE_REF_FAIL", "MERGE_MULTIPLE_REF_FAIL"};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(M::status_string(static_cast<M::Status>(i)), names[i]);
    // Values just past either end give the placeholder text instead of reading outside the table.
    EXPECT_STREQ(M::status_string(static_cast<M::Status>(7)), "MERGE_?");
    EXPECT_STREQ(M::status_string(static_cast<M::Status>(-1)), "MERGE_?");

    unsigned flags = 0;
    EXPECT_TRUE(M::is_file_reference("tls-auth", flags));
    EXPECT_EQ(flags, M::F_KEY_DIRECTION);
    EXPECT_TRUE(M::is_file_reference("http-proxy", flags));
    EXPECT_EQ(flags, M::F_KEY_DIRECTION | M::F_HTTP_PROXY);
    // Reset so that the final check covers all three lookups below: a reference without special
    // handling sets no flag, and neither do names that are not references. "CA" is among the
    // latter because directive names are case-sensitive.
    flags = 0;
    EXPECT_TRUE(M::is_file_reference("tls-crypt-v2", flags));
    EXPECT_FALSE(M::is_file_reference("CA", flags));
    EXPECT_FALSE(M::is_file_reference("http-proxy-user-pass", flags));
    EXPECT_EQ(flags, 0u);
}

// Each test gets a new fixture object and with it a temporary directory of its own. The helpers
// place files there and build the full paths that appear in the expected errors.
class ProfileMergeTest : public ::testing::Test {
protected:
    std::string dir() const { return tmp.path().string(); }
    std::string path(const std::string& name) const { return (tmp.path() / name).string(); }
    void write(const std::string& name, std::string_view text) const { tmp.write(name, text); }

    // Merges a text as if it had been read from the temporary directory: relative references are
    // looked up there. The size limit is a parameter so that a test can lower it.
    M merge(std::string_view text, M::Follow follow, std::uint64_t max_size = M::DEFAULT_MAX_SIZE) const
    {
        return M::from_text(text, dir(), follow, M::DEFAULT_MAX_LINE_LEN, max_size);
    }
    // Requires the extension "crvn" and passes an empty directory override, so references are
    // looked up beside the profile itself.
    M merge_file(const std::string& name, M::Follow follow) const
    {
        return M::from_file(path(name), "crvn", "", follow, M::DEFAULT_MAX_LINE_LEN, M::DEFAULT_MAX_SIZE);
    }

    test::TempDir tmp;
};

TEST_F(ProfileMergeTest, ProfileFileChecks)
{
    // One file covers four rules: the extension matches regardless of case, the byte-order mark is
    // dropped, CR LF becomes LF, and a last line without a newline gets one.
    write("client.CRVN", "\xEF\xBB\xBFremote vpn.example.net\r\nverb 3");
    const M ok = merge_file("client.CRVN", M::REFS_REJECT);
    EXPECT_EQ(ok.status(), M::MERGE_SUCCESS);
    EXPECT_EQ(ok.merged_text(), "remote vpn.example.net\nverb 3\n");
    EXPECT_EQ(ok.basename(), "client.CRVN");
    EXPECT_EQ(ok.error(), "");

    // The length is given because the literal contains a NUL, at which a plain string constructor
    // would stop; 11 counts the NUL and the newline.
    write("binary.crvn", std::string("remote a\0b\n", 11));
    write("latin1.crvn", "remote caf\xE9\n");
    write("large.crvn", std::string(M::DEFAULT_MAX_SIZE + 1, '#'));
    struct Case {
        const char* name;
        M::Status status;
        std::string error;
    };
    // The names that fail the extension check are not created on disk, yet they report the
    // extension and not a missing file, so that check comes before opening. "client.crvn.txt"
    // shows that just the last extension counts.
    const Case cases[] = {
        {"client", M::MERGE_CRVN_EXT_FAIL, "ERR_PROFILE_NO_CRVN_EXTENSION: client"},
        {"client.", M::MERGE_CRVN_EXT_FAIL, "ERR_PROFILE_NO_CRVN_EXTENSION: client."},
        {"client.crvn.txt", M::MERGE_CRVN_EXT_FAIL, "ERR_PROFILE_NO_CRVN_EXTENSION: client.crvn.txt"},
        {"binary.crvn", M::MERGE_CRVN_FILE_FAIL, "ERR_PROFILE_FILE_IS_BINARY: file is binary: " + path("binary.crvn")},
        {"large.crvn", M::MERGE_CRVN_FILE_FAIL,
         "ERR_PROFILE_FILE_TOO_LARGE: file too large [262145/262144]: " + path("large.crvn")},
        {"latin1.crvn", M::MERGE_CRVN_FILE_FAIL, "ERR_PROFILE_GENERIC: file is not UTF8: " + path("latin1.crvn")},
        {"missing.crvn", M::MERGE_CRVN_FILE_FAIL, "ERR_PROFILE_GENERIC: cannot open for read: " + path("missing.crvn")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const M m = merge_file(c.name, M::REFS_REJECT);
        EXPECT_EQ(m.status(), c.status);
        EXPECT_EQ(m.error(), c.error);
        // The base name is filled in even when the profile is refused, while no merged text is
        // handed out.
        EXPECT_EQ(m.basename(), c.name);
        EXPECT_EQ(m.merged_text(), "");
    }

    // An empty required extension skips the check; the directory override replaces the path's own.
    write("noext", "ca ca.crt\n");
    fs::create_directory(tmp.path() / "keys");
    write("keys/ca.crt", "CA");
    // The reference is found in keys although the profile lies one level up, and the listed path
    // is the override joined with the name. The merged block also gains a newline after "CA", so
    // the closing tag starts its own line.
    const M m = M::from_file(path("noext"), "", path("keys"), M::REFS_SAME_DIR, 512, M::DEFAULT_MAX_SIZE);
    EXPECT_EQ(m.status(), M::MERGE_SUCCESS) << m.error();
    EXPECT_EQ(m.merged_text(), "<ca>\nCA\n</ca>\n");
    EXPECT_EQ(m.ref_files(), std::vector<std::string>{path("keys") + "/ca.crt"});
}

// Lines that are copied through unchanged in every mode, and the failures that do not depend on files.
TEST_F(ProfileMergeTest, TextWithoutReferences)
{
    // Each line here resembles a reference without being one: a name in a comment, a directive
    // without an argument, a name inside an inline block, or a longer directive that begins with
    // "ca". The "</ca>" within the tls-auth block does not close it, so the cert line before it
    // and the real end tag are both copied. An http-proxy line with "basic" or with no fourth
    // argument names no file.
    const std::string text =
        "client\r\n"
        "  # ca comment.crt\n"
        "; key comment.key\n"
        "\t \n"
        "\n"
        "ca\n"
        "\"\"\n"
        "<ca>\n"
        "ca inside.crt\n"
        "</ca>\n"
        "<tls-auth>\n"
        "cert inside.crt\n"
        "</ca>\n"
        "</tls-auth>\n"
        "http-proxy proxy.example.net 8080 basic\n"
        "http-proxy proxy.example.net 8080\n"
        "ca-not-ref file.crt\n"
        "remote vpn.example.net 1194";
    // The result differs from the input in two places: the single CR is gone and the last line
    // ends in a newline.
    std::string expected = text;
    expected.erase(expected.find('\r'), 1);
    expected += '\n';
    for (const M::Follow follow : {M::REFS_REJECT, M::REFS_SAME_DIR, M::REFS_AS_WRITTEN}) {
        SCOPED_TRACE(follow);
        const M m = merge(text, follow);
        EXPECT_EQ(m.status(), M::MERGE_SUCCESS) << m.error();
        EXPECT_EQ(m.merged_text(), expected);
        EXPECT_TRUE(m.ref_files().empty());
        EXPECT_EQ(m.basename(), "");

        const M line_ok = merge(std::string(511, '#') + "\n", follow);
        EXPECT_EQ(line_ok.status(), M::MERGE_SUCCESS);
        // 511 characters plus a newline pass and 512 fail. Lines before the failure have already
        // been merged and stay in the text, while the later "verb 4" is not reached.
        const M too_long = merge("verb 3\n" + std::string(512, '#') + "\nverb 4\n", follow);
        EXPECT_EQ(too_long.status(), M::MERGE_EXCEPTION);
        EXPECT_EQ(too_long.error(), "ERR_PROFILE_LINE_TOO_LONG: line too long");
        EXPECT_EQ(too_long.merged_text(), "verb 3\n");

        // The text has 7 bytes against a limit of 6. The total is checked before any line is
        // handled, so the merged text is empty here, unlike in the overlong-line case.
        const M too_large = merge("verb 3\n", follow, 6);
        EXPECT_EQ(too_large.status(), M::MERGE_EXCEPTION);
        EXPECT_EQ(too_large.error(), "ERR_PROFILE_FILE_TOO_LARGE: file too large");
        EXPECT_EQ(too_large.merged_text(), "");

        // The line is 260 characters, well within the line limit, so it is the argument's own
        // length that fails. The same error in the rejecting mode shows that arguments are checked
        // before the follow mode matters.
        const M bad_arg = merge("verb 3\nca " + std::string(257, 'c') + "\n", follow);
        EXPECT_EQ(bad_arg.status(), M::MERGE_EXCEPTION);
        EXPECT_EQ(bad_arg.error(), "ERR_PROFILE_GENERIC: ERR_INVALID_OPTION_VAL: option_error: option 'ca' is too long");
        EXPECT_EQ(bad_arg.merged_text(), "verb 3\n");
    }
}

TEST_F(ProfileMergeTest, ReferencesByMode)
{
    fs::create_directory(tmp.path() / "sub");
    // CR LF inside a referenced file is kept in the block, whereas line ends of the profile itself
    // are normalised.
    write("ca.crt", "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n");
    write("sub/ca.crt", "SUB CA\n");
    write("ta.key", "static key");
    write("creds.txt", "alice\nsecret\n");
    // Both files contain the closing tag of the block they would be placed in, which would let the
    // rest of their content act as profile directives. The second hides it behind a bare CR and
    // adds text after it, so a check for LF-separated, exactly equal lines would not find it.
    write("broken.crt", "A\n</ca>\n");
    write("breakout-cr.crt", "A\r</ca> trailing");
    const std::string ca_block =
        "<ca>\n-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n</ca>\n";

    // The merged text and the reference list are compared for failing rows as well.
    // MERGE_EXCEPTION ends the merge and keeps the lines before it; MERGE_REF_FAIL drops the
    // offending line and goes on, so a following "verb 4" is still there.
    struct Case {
        M::Follow follow;
        std::string text;
        M::Status status;
        std::string error;
        std::string merged;
        std::vector<std::string> refs;
    };
    // A tls-auth reference becomes a key-direction line ahead of its block, "bidirectional" when
    // no direction is given. For http-proxy the file argument turns into "auto" and the content
    // moves into an http-proxy-user-pass block, with the quotes around "proxy host" kept. An
    // explicit empty name, unlike a missing argument, is a failed reference.
    const Case cases[] = {
        // Rejecting: a plain name stops the merge; a name with a directory part is unsafe and skipped.
        {M::REFS_REJECT, "verb 3\nca ca.crt\nverb 4\n", M::MERGE_EXCEPTION,
         "ERR_PROFILE_CANT_FOLLOW_LINK: ca.crt: cannot follow file reference", "verb 3\n", {}},
        {M::REFS_REJECT, "ca ..\nverb 4\n", M::MERGE_REF_FAIL, "ERR_PROFILE_CANT_FOLLOW_LINK: ..", "verb 4\n", {}},
        {M::REFS_REJECT, "ca sub/\nverb 4\n", M::MERGE_REF_FAIL, "ERR_PROFILE_NO_FILENAME: filename not provided",
         "verb 4\n", {}},
        {M::REFS_REJECT, "ca \"\"\n", M::MERGE_REF_FAIL, "ERR_PROFILE_NO_FILENAME: filename not provided", "", {}},

        // Same directory: only the base name counts.
        {M::REFS_SAME_DIR, "ca sub/ca.crt\n", M::MERGE_SUCCESS, "", ca_block, {path("ca.crt")}},
        {M::REFS_SAME_DIR, "ca sub/\nverb 4\n", M::MERGE_REF_FAIL, "ERR_PROFILE_NO_FILENAME: filename not provided",
         "verb 4\n", {}},
        {M::REFS_SAME_DIR, "ca ..\n", M::MERGE_REF_FAIL, "ERR_PROFILE_CANT_FOLLOW_LINK: ..", "", {}},
        {M::REFS_SAME_DIR, "ca .\n", M::MERGE_REF_FAIL, "ERR_PROFILE_CANT_FOLLOW_LINK: .", "", {}},
        {M::REFS_SAME_DIR, "tls-auth ta.key 1\n", M::MERGE_SUCCESS, "",
         "key-direction 1\n<tls-auth>\nstatic key\n</tls-auth>\n", {path("ta.key")}},
        {M::REFS_SAME_DIR, "relay-tls-auth ta.key\n", M::MERGE_SUCCESS, "",
         "key-direction bidirectional\n<relay-tls-auth>\nstatic key\n</relay-tls-auth>\n", {path("ta.key")}},
        {M::REFS_SAME_DIR, "tls-auth ta.key " + std::string(17, '1') + "\n", M::MERGE_EXCEPTION,
         "ERR_PROFILE_GENERIC: ERR_INVALID_OPTION_VAL: option_error: option 'tls-auth' is too long", "", {}},
        {M::REFS_SAME_DIR, "http-proxy proxy.example.net 8080 creds.txt\n", M::MERGE_SUCCESS, "",
         "http-proxy proxy.example.net 8080 auto\n<http-proxy-user-pass>\nalice\nsecret\n</http-proxy-user-pass>\n",
         {path("creds.txt")}},
        {M::REFS_SAME_DIR, "http-proxy \"proxy host\" 8080 ../creds.txt\n", M::MERGE_SUCCESS, "",
         "http-proxy \"proxy host\" 8080 auto\n<http-proxy-user-pass>\nalice\nsecret\n</http-proxy-user-pass>\n",
         {path("creds.txt")}},
        {M::REFS_SAME_DIR, "ca broken.crt\n", M::MERGE_EXCEPTION,
         "ERR_PROFILE_GENERIC: ERR_INVALID_CONFIG: option_error: multiline breakout detected", "", {}},
        {M::REFS_SAME_DIR, "ca breakout-cr.crt\n", M::MERGE_EXCEPTION,
         "ERR_PROFILE_GENERIC: ERR_INVALID_CONFIG: option_error: multiline breakout detected", "", {}},
        {M::REFS_SAME_DIR, "verb 3\nca missing.crt\n", M::MERGE_EXCEPTION,
         "ERR_PROFILE_GENERIC: cannot open for read: " + path("missing.crt"), "verb 3\n", {}},
        {M::REFS_SAME_DIR, "ca sub\n", M::MERGE_EXCEPTION, "ERR_PROFILE_GENERIC: cannot read: " + path("sub"), "", {}},

        // As written: relative below the profile's directory, absolute as it stands.
        {M::REFS_AS_WRITTEN, "ca sub/ca.crt\n", M::MERGE_SUCCESS, "", "<ca>\nSUB CA\n</ca>\n", {path("sub/ca.crt")}},
        {M::REFS_AS_WRITTEN, "ca " + path("ta.key") + "\n", M::MERGE_SUCCESS, "",
         "<ca>\nstatic key\n</ca>\n", {path("ta.key")}},
        {M::REFS_AS_WRITTEN, "ca sub/../ca.crt\n", M::MERGE_SUCCESS, "", ca_block, {path("sub/../ca.crt")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const M m = merge(c.text, c.follow);
        EXPECT_EQ(m.status(), c.status);
        EXPECT_EQ(m.error(), c.error);
        EXPECT_EQ(m.merged_text(), c.merged);
        // Files are listed once merged; a reference that was refused or could not be read does not
        // appear.
        EXPECT_EQ(m.ref_files(), c.refs);
    }
}

TEST_F(ProfileMergeTest, RefusedNamesAreCollected)
{
    // Twenty unsafe names: the merge goes on past each, and the first sixteen are named.
    std::string text;
    // Holds the names expected in the report. Odd rounds add "..", even ones ".", and the list
    // stops at 16 while the profile text goes on to 20.
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        text += i % 2 ? "key ..\n" : "cert .\n";
        if (i < 16)
            names.emplace_back(i % 2 ? ".." : ".");
    }
    std::string joined;
    for (const std::string& n : names)
        joined += (joined.empty() ? "" : ", ") + n;

    for (const M::Follow follow : {M::REFS_REJECT, M::REFS_SAME_DIR}) {
        const M m = merge(text + "verb 3\n", follow);
        // Several refused names give a status of their own and one joined message with a general
        // code, in contrast to the specific code used for a single name. Repeated names are not
        // folded together.
        EXPECT_EQ(m.status(), M::MERGE_MULTIPLE_REF_FAIL);
        EXPECT_EQ(m.error(), "ERR_PROFILE_GENERIC: " + joined);
        EXPECT_EQ(m.failed_refs(), names);
        EXPECT_EQ(m.merged_text(), "verb 3\n");
    }

    // A name with a NUL byte is refused in every mode, and shown printable.
    for (const M::Follow follow : {M::REFS_REJECT, M::REFS_SAME_DIR, M::REFS_AS_WRITTEN}) {
        // The count 19 is needed to carry the NUL into the text: 12 bytes for the first line
        // including the NUL and newline, and 7 for "verb 3". In the message the NUL appears as
        // "?".
        const M m = merge(std::string("ca ca.crt\0x\nverb 3\n", 19), follow);
        EXPECT_EQ(m.status(), M::MERGE_REF_FAIL);
        EXPECT_EQ(m.error(), "ERR_PROFILE_CANT_FOLLOW_LINK: ca.crt?x");
        EXPECT_EQ(m.merged_text(), "verb 3\n");
    }

    // More than 16 merged files: all are merged, 16 are listed.
    write("ca.crt", "CA\n");
    std::string refs;
    for (int i = 0; i < 20; ++i)
        refs += "ca ca.crt\n";
    const M many = merge(refs, M::REFS_SAME_DIR);
    EXPECT_EQ(many.status(), M::MERGE_SUCCESS);
    // The cap applies to the listing and not to the merge, which still succeeds.
    EXPECT_EQ(many.ref_files().size(), 16u);
}

TEST_F(ProfileMergeTest, SymbolicLinksInSameDirectoryMode)
{
    test::TempDir outside;
    outside.write("secret.key", "OUTSIDE\n");
    fs::create_directory(tmp.path() / "certs");
    write("certs/ca.crt", "INSIDE\n");
    write("ca.crt", "PLAIN\n");
    // Four links with different targets: a file outside the directory, one in a subdirectory, one
    // inside that is reached by leaving through ".." and coming back, and one that does not exist.
    fs::create_symlink(outside.path() / "secret.key", tmp.path() / "out.key");
    fs::create_symlink("certs/ca.crt", tmp.path() / "in.crt");
    fs::create_symlink("../" + tmp.path().filename().string() + "/ca.crt", tmp.path() / "roundabout.crt");
    fs::create_symlink("nowhere", tmp.path() / "dangling.crt");

    // What counts is where a link finally leads, not how its target is spelled: the link that goes
    // out and returns is accepted, the one ending outside is refused. The refusal drops one line
    // and the other two are still merged.
    const M m = merge("key out.key\nca in.crt\ncert roundabout.crt\n", M::REFS_SAME_DIR);
    EXPECT_EQ(m.status(), M::MERGE_REF_FAIL);
    EXPECT_EQ(m.error(), "ERR_PROFILE_CANT_FOLLOW_LINK: out.key");
    EXPECT_EQ(m.failed_refs(), std::vector<std::string>{"out.key"});
    EXPECT_EQ(m.merged_text(), "<ca>\nINSIDE\n</ca>\n<cert>\nPLAIN\n</cert>\n");

    // Without a target there is no location to check, so the link is reported as refused rather
    // than as a file that cannot be opened.
    const M dangling = merge("ca dangling.crt\n", M::REFS_SAME_DIR);
    EXPECT_EQ(dangling.status(), M::MERGE_REF_FAIL);
    EXPECT_EQ(dangling.error(), "ERR_PROFILE_CANT_FOLLOW_LINK: dangling.crt");

    // Following references as written is the caller's explicit trust in the profile.
    const M trusted = merge("key out.key\n", M::REFS_AS_WRITTEN);
    EXPECT_EQ(trusted.status(), M::MERGE_SUCCESS);
    EXPECT_EQ(trusted.merged_text(), "<key>\nOUTSIDE\n</key>\n");
}

// A FIFO or a device named as a reference fails at once instead of waiting for a writer or reading
// without end.
TEST_F(ProfileMergeTest, SpecialFilesAreRefusedAtOnce)
{
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // The merge runs on another thread because opening a FIFO for reading can block until a writer
    // appears; the timed wait below turns such a hang into a test failure.
    auto pending = std::async(std::launch::async, [&] { return merge("ca fifo\n", M::REFS_SAME_DIR); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the blocked reader so that the test can end.
        const int fd = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
        // A non-blocking open for writing fails when nobody is reading, so the descriptor has to
        // be checked. When it succeeds, closing it at once gives the reader an end of file.
        if (fd >= 0)
            ::close(fd);
        // FAIL returns from the test, and the destructor of a future made by std::async waits for
        // its task. The writer opened above must therefore come first, or the test would hang
        // here.
        FAIL() << "the merge waited on a FIFO";
    }
    const M m = pending.get();
    EXPECT_EQ(m.status(), M::MERGE_EXCEPTION);
    EXPECT_EQ(m.error(), "ERR_PROFILE_GENERIC: cannot read: " + path("fifo"));

    // The as-written mode is needed to reach the device: in the same-directory mode just the base
    // name "zero" would be looked up in the temporary directory.
    const M dev = merge("ca /dev/zero\n", M::REFS_AS_WRITTEN);
    EXPECT_EQ(dev.status(), M::MERGE_EXCEPTION);
    EXPECT_EQ(dev.error(), "ERR_PROFILE_GENERIC: cannot read: /dev/zero");
}

// Comment lines of exactly `n` bytes in all.
std::string padding(std::size_t n)
{
    std::string text;
    while (text.size() < n) {
        // Each line takes at most 100 bytes including its newline, which keeps it below the line
        // limit. For example, 250 bytes become lines of 100, 100 and 50; a remainder of one byte
        // becomes an empty line, and 0 gives an empty text.
        const std::size_t len = std::min<std::size_t>(n - text.size(), 100);
        text += std::string(len - 1, '#') + "\n";
    }
    return text;
}

// The profile and its references share one budget.
TEST_F(ProfileMergeTest, SizeBudget)
{
    const std::uint64_t max = M::DEFAULT_MAX_SIZE;
    std::string profile = "ca ca.crt\n";
    // The padding fills the profile up to the maximum exactly, so the one-byte reference has no
    // room left. That reference is on the first line, hence the empty merged text.
    profile += padding(max - profile.size());
    ASSERT_EQ(profile.size(), max);
    write("ca.crt", "A");
    write("empty.crt", "");

    M m = merge(profile, M::REFS_SAME_DIR);
    EXPECT_EQ(m.status(), M::MERGE_EXCEPTION);
    EXPECT_EQ(m.error(), "ERR_PROFILE_FILE_TOO_LARGE: ca.crt: file too large");
    EXPECT_EQ(m.merged_text(), "");

    // The reference line is 13 bytes, so the profile again uses up the whole budget; a file of
    // zero bytes still fits.
    profile = "ca empty.crt\n" + padding(max - 13);
    m = merge(profile, M::REFS_SAME_DIR);
    EXPECT_EQ(m.status(), M::MERGE_SUCCESS) << m.error();

    // Two references that fit together exactly, then one byte more. The byte-order mark is not counted.
    const std::string half(max / 2 - 20, 'k');
    write("a.key", half);
    // This file is three bytes larger on disk than a.key. If the mark were counted, the exact fit
    // below would fail.
    write("b.key", "\xEF\xBB\xBF" + half);
    write("c.key", half + "k");
    const std::string two = "key a.key\nkey b.key\n";
    // Each half is 131052 bytes and the two reference lines together take 20, which leaves 20
    // bytes of padding to reach 262144.
    const std::string pad = padding(max - 2 * half.size() - two.size());
    m = merge(two + pad, M::REFS_SAME_DIR);
    EXPECT_EQ(m.status(), M::MERGE_SUCCESS) << m.error();
    // The file names have equal length, so the same padding applies and the extra byte in c.key is
    // the whole difference. The error names the reference that went over, not the first one.
    m = merge("key a.key\nkey c.key\n" + pad, M::REFS_SAME_DIR);
    EXPECT_EQ(m.status(), M::MERGE_EXCEPTION);
    EXPECT_EQ(m.error(), "ERR_PROFILE_FILE_TOO_LARGE: c.key: file too large");

    // A file that cannot fit is refused before it is read (it would fail as non-UTF-8 otherwise); one
    // over the maximum by itself keeps the reader's text.
    write("latin1.crt", std::string(max / 2, '\xE9'));
    // The profile is 14 + 131072 bytes and the file 131072, together 14 over the maximum, although
    // each alone is within it.
    m = merge("ca latin1.crt\n" + padding(max / 2), M::REFS_SAME_DIR);
    EXPECT_EQ(m.error(), "ERR_PROFILE_FILE_TOO_LARGE: latin1.crt: file too large");
    write("huge.crt", std::string(max + 1, 'h'));
    m = merge("ca huge.crt\n", M::REFS_SAME_DIR);
    EXPECT_EQ(m.status(), M::MERGE_EXCEPTION);
    // The tiny profile leaves nearly the full budget, but the file has 262145 bytes by itself. The
    // message then gives size, limit and full path under the general code, not the bare name used
    // when the shared budget runs out.
    EXPECT_EQ(m.error(), "ERR_PROFILE_GENERIC: file too large [262145/262144]: " + path("huge.crt"));
}

}  // namespace
}  // namespace corvane
