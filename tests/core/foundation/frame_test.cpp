/*
 * Checks how a frame context lays out a buffer as headroom, payload and tailroom, with spare bytes
 * for aligning the start of the data. A frame holds one context per index; preparing a buffer
 * applies a context to it, replacing storage that is too small where the buffer allows that. The
 * last test raises selected contexts to a common capacity so that their buffers can be exchanged.
 */
#include "core/corvane/foundation/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

TEST(Frame, DefaultLayout)
{
    // The derived numbers follow from the parts: full headroom is 128 + 16 = 144, and capacity is
    // 144 + 4096 + 3968 = 8208. The extra 16 is room for the alignment pad.
    const Frame frame;
    for (std::size_t i = 0; i < Frame::N_ALIGN_CONTEXTS; ++i) {
        SCOPED_TRACE(i);
        const FrameContext& fc = frame.context(i);
        EXPECT_EQ(fc.headroom(), 128u);
        EXPECT_EQ(fc.payload(), 4096u);
        EXPECT_EQ(fc.tailroom(), 3968u);
        EXPECT_EQ(fc.align_offset(), 0u);
        EXPECT_EQ(fc.align_size(), 16u);
        EXPECT_EQ(fc.buffer_flags(), 0u);
        EXPECT_EQ(fc.full_headroom(), 144u);
        EXPECT_EQ(fc.capacity(), 8208u);
    }
    // The count is itself the first invalid index, and access is checked.
    EXPECT_THROW(frame.context(Frame::N_ALIGN_CONTEXTS), std::out_of_range);
}

TEST(Frame, PreparedBufferStartIsAligned)
{
    // Storage at every residue modulo 16, so that each possible pad is taken.
    alignas(16) static unsigned char raw[8208 + 16];
    // The offset names the byte after the data start that has to be aligned, so the start itself
    // may lie off a 16-byte boundary.
    for (const std::size_t align_offset : {0u, 1u, 3u}) {
        const FrameContext fc(128, 4096, 3968, align_offset, 16, 0);
        for (std::size_t shift = 0; shift < 16; ++shift) {
            SCOPED_TRACE(testing::Message() << "align_offset " << align_offset << " shift " << shift);
            // The highest shift, 15, ends at 15 + 8208 = 8223, which still fits the 8224 bytes of
            // the array.
            Buffer buf(raw + shift, fc.capacity(), true);
            fc.prepare_buffer(buf);
            // With shift 0 and offset 1 the headroom 128 needs a pad of 15, as 128 + 15 + 1 = 144
            // divides by 16. The buffer offset is then 143, inside the range from 128 up to but
            // not including 144.
            const auto start = reinterpret_cast<std::uintptr_t>(buf.data()) + align_offset;
            EXPECT_EQ(start % 16, 0u);
            EXPECT_GE(buf.offset(), fc.headroom());
            EXPECT_LT(buf.offset(), fc.full_headroom());
            EXPECT_EQ(buf.size(), 0u);
            EXPECT_EQ(buf.data_raw(), raw + shift);
        }
    }
}

TEST(Frame, PrepareReplacesOnlyTooSmallStorage)
{
    const FrameContext fc(128, 4096, 3968, 0, 16, BufAllocFlags::MAY_GROW);

    // 100 bytes are fewer than the 8208 needed, so new storage is allocated, and it takes its
    // flags from the context instead of the old buffer.
    BufferAllocated small(100, BufAllocFlags::NO_FLAGS);
    fc.prepare_buffer(small);
    EXPECT_EQ(small.capacity(), fc.capacity());
    EXPECT_EQ(small.flags(), static_cast<std::uint32_t>(BufAllocFlags::MAY_GROW));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.data()) % 16, 0u);

    // 10000 bytes suffice, so storage, capacity and flags stay as they were; the old content is
    // dropped and the start is set anew.
    BufferAllocated big(10000, BufAllocFlags::ZERO_ON_FREE);
    std::memcpy(big.write_alloc(5), "hello", 5);
    unsigned char* storage = big.data_raw();
    fc.prepare_buffer(big);
    EXPECT_EQ(big.data_raw(), storage);
    EXPECT_EQ(big.capacity(), 10000u);
    EXPECT_EQ(big.flags(), static_cast<std::uint32_t>(BufAllocFlags::ZERO_ON_FREE));
    EXPECT_EQ(big.size(), 0u);
    EXPECT_EQ(big.offset(), fc.aligned_headroom(storage));

    // Storage the buffer does not own cannot be replaced.
    unsigned char tiny[64];
    Buffer view(tiny, sizeof(tiny), false);
    try {
        fc.prepare_buffer(view);
        ADD_FAILURE() << "no exception";
    } catch (const BufferException& e) {
        EXPECT_EQ(e.status(), BufferException::buffer_no_reset_impl);
    }
}

TEST(Frame, EqualizeCapacity)
{
    // The layout a client configuration builds for an MTU maximum of 1600 and a control-channel
    // payload of 1170: P = 2112, every capacity ends at P + 1040.
    Frame frame(FrameContext(512, 2112, 512, 0, 16, 0));
    frame.set_context(Frame::READ_LINK_UDP, FrameContext(512, 2112, 512, 1, 16, 0));
    frame.set_context(Frame::READ_LINK_TCP, FrameContext(512, 2112, 512, 3, 16, 0));
    frame.set_context(Frame::WRITE_SSL_CIPHERTEXT, FrameContext(512, 1170, 512, 0, 16, 0));
    frame.set_context(Frame::WRITE_SSL_CLEARTEXT, FrameContext(512, 2112, 512, 0, 16, BufAllocFlags::MAY_GROW));
    // 512 + 1170 + 512 + 16 = 2210, against 512 + 2112 + 512 + 16 = 3152 for the others.
    EXPECT_EQ(frame.context(Frame::WRITE_SSL_CIPHERTEXT).capacity(), 2210u);

    // Bit i of the mask selects context i. With a single context selected, the maximum is its own
    // capacity and nothing changes.
    frame.equalize_capacity(1u << Frame::WRITE_SSL_CIPHERTEXT);
    EXPECT_EQ(frame.context(Frame::WRITE_SSL_CIPHERTEXT).capacity(), 2210u);

    frame.equalize_capacity(0xffff);
    for (std::size_t i = 0; i < Frame::N_ALIGN_CONTEXTS; ++i)
        EXPECT_EQ(frame.context(i).capacity(), 2112u + 1040u) << i;
    // Equalizing raises the capacity but must leave payload size and alignment offset alone.
    EXPECT_EQ(frame.context(Frame::WRITE_SSL_CIPHERTEXT).payload(), 1170u);
    EXPECT_EQ(frame.context(Frame::READ_LINK_TCP).align_offset(), 3u);

    // Only the selected contexts are raised.
    Frame mixed;
    mixed.set_context(0, FrameContext(1, 2, 3, 0, 16, 0));
    mixed.set_context(2, FrameContext(1, 2, 3, 0, 16, 0));
    mixed.set_context(3, FrameContext(1, 2, 3, 0, 16, 0));
    // The mask selects contexts 0, 1 and 2. Context 1 still has the default 8208, so 0 and 2 rise
    // to it, while 3 keeps 1 + 2 + 3 + 16 = 22.
    mixed.equalize_capacity(0b0111);
    EXPECT_EQ(mixed.context(0).capacity(), 8208u);
    EXPECT_EQ(mixed.context(2).capacity(), 8208u);
    EXPECT_EQ(mixed.context(3).capacity(), 22u);
}

}  // namespace
}  // namespace corvane
