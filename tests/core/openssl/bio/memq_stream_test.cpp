/*
 * Tests the buffer queue first by itself and then behind an OpenSSL BIO. Writes are cut into
 * buffers of at most the frame's payload, and reads join them again, so the tests look at both the
 * buffer sizes and the resulting bytes. The BIO part checks how queue states and exceptions turn
 * into OpenSSL return values, retry flags and error reasons.
 */
#include <openssl/bio.h>
#include <openssl/bioerr.h>
#include <openssl/err.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/bio/bio_memq_stream.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane {
namespace {

constexpr std::size_t PAYLOAD = 100;

Frame::Ptr small_frame(std::uint32_t flags = BufAllocFlags::NO_FLAGS)
{
    return Frame::Ptr(new Frame(FrameContext(16, PAYLOAD, 16, 0, 16, flags)));
}

// Empties the queue to measure it and then puts the same buffers back in order, so the caller can
// go on using it. Two loops are needed: putting each buffer back at once would keep the queue from
// ever becoming empty.
std::vector<std::size_t> sizes(MemQStream& q)
{
    std::vector<std::size_t> out;
    std::vector<BufferPtr> bufs;
    while (!q.empty())
        bufs.push_back(q.pop_front());
    for (auto& b : bufs) {
        out.push_back(b->size());
        q.write_buf(b);
    }
    return out;
}

TEST(MemQStream, WritesFillBuffersUpToThePayload)
{
    const std::string data(2 * PAYLOAD + 1, 'd');
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());

    MemQStream q(small_frame());
    q.write(p, 2 * PAYLOAD);
    EXPECT_EQ(sizes(q), (std::vector<std::size_t>{PAYLOAD, PAYLOAD}));
    q.write(p, 1);
    EXPECT_EQ(sizes(q), (std::vector<std::size_t>{PAYLOAD, PAYLOAD, 1}));
    EXPECT_EQ(q.total_length(), 2 * PAYLOAD + 1);

    MemQStream half(small_frame());
    half.write(p, PAYLOAD / 2);
    half.write(p, 1);
    half.write(p, PAYLOAD);
    // The writes are 50, 1 and 100 bytes. The first two share a buffer of 51; the third adds 49
    // bytes to fill it and puts the other 51 in a new one.
    EXPECT_EQ(sizes(half), (std::vector<std::size_t>{PAYLOAD, PAYLOAD / 2 + 1}));

    // Every buffer starts at the frame's aligned headroom.
    BufferPtr first = half.pop_front();
    EXPECT_GE(first->offset(), 16u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->c_data()) % 16, 0u);
}

TEST(MemQStream, ReadsAcrossBuffersAndEmptiesTheQueue)
{
    MemQStream q(small_frame());
    std::string data;
    for (int i = 0; i < 250; ++i)
        data.push_back(static_cast<char>(i));
    // The 250 distinct byte values occupy buffers of 100, 100 and 50, so the second read below has
    // to cross two buffer borders, and any reordering would show.
    q.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());

    unsigned char out[1000];
    EXPECT_EQ(q.read(out, 10), 10u);
    EXPECT_EQ(q.total_length(), 240u);
    EXPECT_EQ(q.read(out + 10, sizeof out - 10), 240u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 250), data);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.total_length(), 0u);
    EXPECT_EQ(q.read(out, sizeof out), 0u);
}

TEST(MemQStream, WriteWithoutFrameFails)
{
    const unsigned char byte = 1;
    MemQStream none;
    EXPECT_THROW(none.write(&byte, 1), MemQStream::frame_uninitialized);
    // Even a write of no bytes needs a frame, so an empty length does not hide the missing setup.
    EXPECT_THROW(none.write(&byte, 0), MemQStream::frame_uninitialized);
    EXPECT_TRUE(none.empty());
}

TEST(MemQStream, PopFromAnEmptyQueueAborts)
{
    MemQStream q(small_frame());
    EXPECT_DEATH(q.pop_front(), "check failed: !q_.empty\\(\\)");
}

TEST(MemQBio, HandlersFollowTheQueue)
{
    // Declared before the BIOs so that it is destroyed after them; the BIO method exists only
    // while a handle does.
    InitProcess::Init init;
    OpenSSLPtr<BIO, BIO_free> b(bmq_stream::new_memq_bio());
    ASSERT_TRUE(b);
    MemQStream* q = bmq_stream::memq_from_bio(b.get());
    ASSERT_NE(q, nullptr);
    q->set_frame(small_frame());
    OpenSSLPtr<BIO, BIO_free> other(BIO_new(BIO_s_mem()));
    EXPECT_EQ(bmq_stream::memq_from_bio(other.get()), nullptr);

    char buf[16];
    EXPECT_EQ(BIO_ctrl(b.get(), BIO_CTRL_EOF, 0, nullptr), 1);
    EXPECT_EQ(BIO_read(b.get(), buf, sizeof buf), -1);
    EXPECT_TRUE(BIO_should_retry(b.get()));

    EXPECT_EQ(BIO_write(b.get(), "abc", 3), 3);
    EXPECT_EQ(BIO_puts(b.get(), "defg"), 4);
    EXPECT_EQ(BIO_ctrl(b.get(), BIO_CTRL_PENDING, 0, nullptr), 7);
    EXPECT_EQ(BIO_ctrl(b.get(), BIO_CTRL_EOF, 0, nullptr), 0);
    EXPECT_EQ(BIO_read(b.get(), buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "abcdefg");

    EXPECT_EQ(BIO_ctrl(b.get(), bmq_stream::BIO_C_SET_EOF_ON_EMPTY, 0, nullptr), 1);
    // An empty queue still reads as -1 here, but without the retry flag, which is how a caller
    // tells the end of the data from a wait for more.
    EXPECT_EQ(BIO_read(b.get(), buf, sizeof buf), -1);
    EXPECT_FALSE(BIO_should_retry(b.get()));

    EXPECT_EQ(BIO_write(b.get(), "xy", 2), 2);
    EXPECT_EQ(BIO_ctrl(b.get(), BIO_CTRL_RESET, 0, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(b.get(), BIO_CTRL_PENDING, 0, nullptr), 0);
    EXPECT_EQ(BIO_ctrl(b.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(b.get(), BIO_CTRL_GET_CLOSE, 0, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(b.get(), 999, 0, nullptr), 0);

    // A failing stream records the library's BIO reason instead of throwing through the library.
    ERR_clear_error();
    q->set_frame(Frame::Ptr());
    EXPECT_EQ(BIO_write(b.get(), "z", 1), -1);
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), BIO_R_INVALID_ARGUMENT);
    // Calls the handler directly, so the null check seen is its own and not one in BIO_write. The
    // earlier ERR_get_error has already removed the previous entry.
    EXPECT_EQ(bmq_stream::bio_memq_internal::memq_write(b.get(), nullptr, 1), -1);
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), BIO_R_NULL_PARAMETER);
}

}  // namespace
}  // namespace corvane
