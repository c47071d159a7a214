/*
 * Exercises reading whole files into a buffer or a string, with size limits, binary detection,
 * UTF-8 checking and error messages. The fixture gives each test a fresh temporary directory, a
 * helper that creates a file in it, and a helper that turns a thrown file error into its text for
 * comparison. Special paths such as a directory, a FIFO and a name with control characters are
 * covered too.
 */
#include "core/corvane/foundation/file_read.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

class FileRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six trailing X characters in place, so the template must be a
        // writable string, and it holds the real directory name afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "crvn_file_read_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = (dir_ / name).string();
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the path is returned. An existing file of that name is truncated.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Exceptions other than file_exception pass through and fail the test, and the sentinel text
    // at the end makes a missing failure show up in the comparison.
    template <typename F>
    std::string failure(F&& f)
    {
        try {
            f();
        } catch (const file_exception& e) {
            return e.what();
        }
        return "no failure";
    }

    std::filesystem::path dir_;
};

TEST_F(FileRead, BinaryWholeFileWithFlags)
{
    // The length is given explicitly because the content starts with a NUL, which would otherwise
    // end the literal at zero characters.
    const std::string path = write("key", std::string("\x00\x01\xff", 3));
    // A limit of 0 means no limit: the three bytes are read in full.
    const BufferPtr b = read_binary(path, 0, BufAllocFlags::ZERO_ON_FREE);
    EXPECT_EQ(b->to_string(), std::string("\x00\x01\xff", 3));
    EXPECT_EQ(b->capacity(), 3u);
    EXPECT_EQ(b->flags(), BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::START_FULL);
    // The limit is inclusive, so three bytes pass a limit of 3.
    EXPECT_EQ(read_binary(path, 3)->size(), 3u);
    EXPECT_EQ(read_binary(write("empty", ""))->size(), 0u);
}

TEST_F(FileRead, Failures)
{
    const std::string big = write("big", "12345");
    // The brackets show size and limit, here 5 bytes against 4.
    EXPECT_EQ(failure([&] { read_binary(big, 4); }), "file too large [5/4]: " + big);
    EXPECT_THROW(read_text(big, 4), file_too_large);

    const std::string missing = (dir_ / "missing").string();
    EXPECT_EQ(failure([&] { read_binary(missing); }), "cannot open for read: " + missing);
    EXPECT_THROW(read_text_utf8(missing), open_file_error);

    // A directory has no size to read: a clear failure, not a huge allocation.
    EXPECT_EQ(failure([&] { read_binary(dir_.string()); }), "cannot read: " + dir_.string());

    // One NUL byte is enough to make the text readers refuse a file as binary.
    const std::string bin = write("bin", std::string("ab\0c", 4));
    EXPECT_EQ(failure([&] { read_text(bin); }), "file is binary: " + bin);
    EXPECT_THROW(read_text_utf8(bin), file_is_binary);
}

TEST_F(FileRead, FifoFailsAtOnce)
{
    // A profile can name a FIFO; opening one without a writer would wait for a writer forever.
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The async policy forces a separate thread. A deferred task would run inside get(), and the
    // timeout below could not detect a blocked open.
    auto reading = std::async(std::launch::async, [&] { return failure([&] { read_binary(fifo); }); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "read_binary blocked on a FIFO";
        // A writer lets the blocked open return, so that the test can end.
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(reading.get(), "cannot read: " + fifo);
}

TEST_F(FileRead, PathIsShownPrintable)
{
    // In messages the tab becomes a space and the control byte a question mark. The first read
    // uses the raw path and must succeed, which shows that the replacement affects the message and
    // not the file that is opened.
    const std::string path = write("bad\tname\x01", "x");
    const std::string shown = (dir_ / "bad name?").string();
    EXPECT_EQ(failure([&] { read_binary(path, 0); read_binary(path + "-missing"); }),
              "cannot open for read: " + shown + "-missing");
}

TEST_F(FileRead, TextUtf8)
{
    struct Case {
        const char* name;
        std::string content;
        const char* text;  // null: must fail as not UTF-8
    };
    // One leading byte order mark (EF BB BF) is dropped and a second one stays as text. The
    // failing rows hold incomplete sequences, an encoded surrogate (ED A0 80 is U+D800) and a lone
    // E9. The literal before "A" is split because A would be read as another hex digit.
    const Case cases[] = {
        {"empty", "", ""},
        {"bom alone", "\xEF\xBB\xBF", ""},
        {"bom then A", "\xEF\xBB\xBF" "A", "A"},
        {"no bom", "caf\xC3\xA9\n", "caf\xC3\xA9\n"},
        {"only first bom removed", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        {"partial bom", "\xEF\xBB", nullptr},
        {"truncated at end", "abc\xE2\x82", nullptr},
        {"surrogate", "\xED\xA0\x80", nullptr},
        {"latin-1", "caf\xE9", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("t", c.content);
        if (c.text)
            EXPECT_EQ(read_text_utf8(path), c.text);
        else
            EXPECT_EQ(failure([&] { read_text_utf8(path); }), "file is not UTF8: " + path);
    }
    // read_text keeps the bytes as they are.
    EXPECT_EQ(read_text(write("l", "caf\xE9")), "caf\xE9");
}

}  // namespace
}  // namespace corvane
