/*
 * Tests the byte buffer, its bounds-checked reader and the reference-counted pointers that can own
 * it. A buffer is a window, given by offset and size, inside storage of fixed or growable
 * capacity: reads move the front forward, prepends move it back into the headroom and writes
 * extend the end. Most failure tests compare state before and after, because an operation that
 * throws must not have moved the window. The tests on wiping and on pointer release watch storage
 * being freed through a recorder, which has to exist before the release it is meant to see.
 */
#include "core/corvane/foundation/buffer.hpp"

#include <gtest/gtest.h>

#include "tests/support/expect_what.hpp"
#include "tests/support/release_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Runs the operation and returns the text of the BufferException it throws, so that status and
// detail can be compared as one string.
template <typename F>
std::string what_of(F&& op)
{
    return test::what_of<BufferException>(op);
}

// Appends byte by byte, so the target needs n bytes of tailroom or permission to grow.
void fill(Buffer& b, std::size_t n, unsigned char v = 0xab)
{
    for (std::size_t i = 0; i < n; ++i)
        b.push_back(v);
}

TEST(Buffer, DefaultIsEmpty)
{
    BufferAllocated b;
    EXPECT_EQ(b.c_data_raw(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.offset(), 0u);
    EXPECT_EQ(b.flags(), 0u);
}

TEST(Buffer, GrowthCases)
{
    struct Case {
        const char* name;
        std::size_t capacity, offset, size, write;
        std::size_t want_capacity;
    };
    // Growth takes the larger of twice the capacity and offset + size + write. In the second case
    // 4 + 10 + 3 = 17 exceeds 16, so it becomes 32; in the third 0 + 8 + 20 = 28 beats 16. The
    // last case ends exactly at 16 and must not reallocate.
    const Case cases[] = {
        {"zero capacity grows to need", 0, 0, 0, 5, 5},
        {"doubles when need is smaller", 16, 4, 10, 3, 32},
        {"need beats doubling", 8, 0, 8, 20, 28},
        {"fits without growth", 16, 0, 10, 6, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferAllocated b(c.capacity, BufAllocFlags::MAY_GROW);
        b.init_headroom(c.offset);
        // Old and new bytes get different values, so the loop below shows both that growth carried
        // the old contents over and where the new ones begin.
        fill(b, c.size, 0x11);
        const std::vector<unsigned char> extra(c.write, 0x22);
        b.write(extra.data(), extra.size());
        EXPECT_EQ(b.capacity(), c.want_capacity);
        EXPECT_EQ(b.offset(), c.offset);
        ASSERT_EQ(b.size(), c.size + c.write);
        for (std::size_t i = 0; i < b.size(); ++i)
            ASSERT_EQ(b[i], i < c.size ? 0x11 : 0x22);
    }
}

// A resize never shrinks, and a buffer without MAY_GROW accepts it as long as no larger storage is
// needed.
TEST(Buffer, ResizeAtOrBelowCapacityDoesNothing)
{
    BufferAllocated b(16);
    b.resize(16);
    b.resize(3);
    EXPECT_EQ(b.capacity(), 16u);
}

TEST(Buffer, FullErrorTexts)
{
    BufferAllocated owned(16);
    owned.init_headroom(4);
    fill(owned, 10);
    const std::vector<unsigned char> three(3, 1);
    // 4 + 10 + 3 = 17 does not fit into 16. The message reports the doubled capacity that growth
    // would have used, although this buffer may not grow.
    EXPECT_EQ(what_of([&] { owned.write(three.data(), 3); }),
              "buffer_full : allocated=1 size=10 offset=4 capacity=16 newcap=32");
    EXPECT_EQ(owned.size(), 10u);

    unsigned char storage[8];
    // A plain Buffer over foreign storage, starting empty. It reports the bare need of 9 instead
    // of a doubled 16, and it cannot replace its storage, so a reset beyond 8 bytes fails with a
    // status of its own.
    Buffer view(storage, sizeof storage, false);
    const std::vector<unsigned char> nine(9, 1);
    EXPECT_EQ(what_of([&] { view.write(nine.data(), 9); }),
              "buffer_full : allocated=0 size=0 offset=0 capacity=8 newcap=9");
    EXPECT_EQ(what_of([&] { view.reset(100, 0); }), "buffer_no_reset_impl");
}

// Every failed check throws its status and leaves the window, the storage and its bytes as they were,
// also for lengths whose sum with the window's end wraps around SIZE_MAX.
TEST(Buffer, WindowChecks)
{
    constexpr std::size_t max = SIZE_MAX;
    // One byte over the largest capacity allowed, to show that growable buffers are bounded too.
    const std::size_t too_big = BufferAllocated::max_capacity + 1;
    struct Case {
        const char* name;
        std::function<void(BufferAllocated&)> op;
        const char* status;
        // Selects MAY_GROW. Such a buffer reaches the size limit and the overflow checks of the
        // growth path, which a fixed one never gets to.
        bool growable = false;
    };
    // The numbers follow from the window built below: capacity 16, offset 4, size 6. Headroom is
    // 4, the window ends at 10, tailroom is 6 and the size can be at most 12, so each plain case
    // asks for one byte too many; realign(11) would end at 17. The wrapping cases are chosen so
    // that an unchecked sum becomes 0 and looks harmless: 10 + (SIZE_MAX - 9) for the write, 6 +
    // (SIZE_MAX - 5) for the size and the realign.
    const Case cases[] = {
        {"read past size", [](BufferAllocated& x) { x.read_alloc(7); }, "buffer_underflow"},
        {"advance past size", [](BufferAllocated& x) { x.advance(7); }, "buffer_overflow"},
        {"prepend past headroom", [](BufferAllocated& x) { x.prepend_alloc(5); }, "buffer_headroom"},
        {"index past size", [](BufferAllocated& x) { (void)x[6]; }, "buffer_const_index"},
        {"size past max", [](BufferAllocated& x) { x.set_size(13); }, "buffer_set_size"},
        {"size grown past max", [](BufferAllocated& x) { x.inc_size(7); }, "buffer_set_size"},
        {"headroom past capacity", [](BufferAllocated& x) { x.init_headroom(17); }, "buffer_headroom"},
        {"realign without room", [](BufferAllocated& x) { x.realign(11); }, "buffer_headroom"},
        {"write past capacity", [](BufferAllocated& x) { x.write_alloc(7); }, "buffer_full"},
        // Lengths that wrap when added to the window's end or size.
        {"read SIZE_MAX", [](BufferAllocated& x) { x.read_alloc(max); }, "buffer_underflow"},
        {"advance SIZE_MAX", [](BufferAllocated& x) { x.advance(max); }, "buffer_overflow"},
        {"prepend SIZE_MAX", [](BufferAllocated& x) { x.prepend_alloc(max); }, "buffer_headroom"},
        {"index SIZE_MAX", [](BufferAllocated& x) { (void)x[max]; }, "buffer_const_index"},
        {"size SIZE_MAX", [](BufferAllocated& x) { x.set_size(max); }, "buffer_set_size"},
        {"size grown by SIZE_MAX", [](BufferAllocated& x) { x.inc_size(max); }, "buffer_set_size"},
        {"size grown to wrap to 0", [](BufferAllocated& x) { x.inc_size(max - 5); }, "buffer_set_size"},
        {"headroom SIZE_MAX", [](BufferAllocated& x) { x.init_headroom(max); }, "buffer_headroom"},
        {"realign SIZE_MAX", [](BufferAllocated& x) { x.realign(max); }, "buffer_headroom"},
        {"realign to wrap to 0", [](BufferAllocated& x) { x.realign(max - 5); }, "buffer_headroom"},
        {"write to wrap to 0", [](BufferAllocated& x) { x.write_alloc(max - 9); }, "buffer_full"},
        {"write SIZE_MAX", [](BufferAllocated& x) { x.write_alloc(max); }, "buffer_full"},
        {"growable: write SIZE_MAX-1", [](BufferAllocated& x) { x.write_alloc(max - 1); }, "buffer_full", true},
        {"growable: write to wrap to 0", [](BufferAllocated& x) { x.write_alloc(max - 9); }, "buffer_full", true},
        {"growable: write past the limit", [&](BufferAllocated& x) { x.write_alloc(too_big); }, "buffer_full",
         true},
        {"growable: size grown by SIZE_MAX", [](BufferAllocated& x) { x.inc_size(max); }, "buffer_set_size", true},
        {"growable: realign SIZE_MAX", [](BufferAllocated& x) { x.realign(max); }, "buffer_headroom", true},
        {"growable: resize SIZE_MAX", [](BufferAllocated& x) { x.resize(max); }, "buffer_full", true},
        {"growable: reset SIZE_MAX", [](BufferAllocated& x) { x.reset(max, 0); }, "buffer_full", true},
        {"growable: reset past the limit", [&](BufferAllocated& x) { x.reset(too_big, 0); }, "buffer_full", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferAllocated b(16, c.growable ? BufAllocFlags::MAY_GROW : BufAllocFlags::NO_FLAGS);
        b.init_headroom(4);
        fill(b, 6);
        // Remembered to detect a reallocation that happened before the exception was thrown.
        const unsigned char* storage = b.c_data_raw();
        try {
            c.op(b);
            ADD_FAILURE() << "no exception";
        } catch (const BufferException& e) {
            EXPECT_STREQ(BufferException::status_string(e.status()), c.status);
        }
        EXPECT_EQ(b.c_data_raw(), storage);
        EXPECT_EQ(b.capacity(), 16u);
        EXPECT_EQ(b.offset(), 4u);
        ASSERT_EQ(b.size(), 6u);
        EXPECT_EQ(b.to_string(), std::string(6, '\xab'));
    }

    // The expected text contains 2^64 - 1, so this line assumes a 64-bit std::size_t. The limit of
    // 1073741824 is 2^30 bytes.
    EXPECT_EQ(what_of([] { BufferAllocated huge(SIZE_MAX); }),
              "buffer_full : newcap=18446744073709551615 max=1073741824");
    // There is capacity but no data and no headroom: front has nothing to refer to, and push_front
    // fails at offset 0 even though four bytes are free behind it.
    BufferAllocated empty(4);
    EXPECT_EQ(what_of([&] { (void)empty.front(); }), "buffer_const_index");
    EXPECT_EQ(what_of([&] { empty.push_front(1); }), "buffer_push_front_headroom");
}

// Takes the widest integer type so that one table of strings can hold the results of all integer
// reads.
std::string num(std::uint64_t v)
{
    return std::to_string(v);
}

// The typed reads and the length-prefixed field: each takes its bytes big-endian and moves past them,
// or throws buffer_underflow and leaves the window where it was.
TEST(BufferReader, ReadsOrFailsWithoutMoving)
{
    // The first byte has its top bit set and no two bytes are equal, so sign extension or a wrong
    // byte order changes the result: u16 must give 0x8102, not 0x0281.
    const std::vector<unsigned char> bytes = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    // A field of "ab" behind a 2-byte length, then one byte of what follows it.
    const std::vector<unsigned char> field = {0x00, 0x02, 'a', 'b', 'z'};
    // The braces matter: initializers in a braced list are evaluated left to right, so 'a' is read
    // before 'b'. Ordinary function arguments would not guarantee that.
    const auto read_ab = [](ConstBuffer& f) { return std::string{char(f.read_u8()), char(f.read_u8())}; };
    struct Case {
        const char* name;
        // Refers to one of the two vectors above, which outlive the table.
        const std::vector<unsigned char>& input;
        std::size_t available;  // the window covers the first `available` bytes of input
        std::function<std::string(ConstBuffer&)> read;
        std::string result;  // the value read, or the status name thrown
        std::size_t consumed;
    };
    // The prefixed cases use a length of 2 with 'z' behind the field. The callback sees a window
    // of just those two bytes, so read_u24 fails although a third byte exists in the outer buffer.
    // Reading one byte fails as well, because the callback has to consume the field completely.
    // The two cut cases end inside the contents and inside the length itself.
    const Case cases[] = {
        {"u8", bytes, 9, [](ConstBuffer& b) { return num(b.read_u8()); }, "129", 1},
        {"u16", bytes, 9, [](ConstBuffer& b) { return num(b.read_u16()); }, num(0x8102), 2},
        {"u24", bytes, 9, [](ConstBuffer& b) { return num(b.read_u24()); }, num(0x810203), 3},
        {"u32", bytes, 9, [](ConstBuffer& b) { return num(b.read_u32()); }, num(0x81020304), 4},
        {"u64", bytes, 9, [](ConstBuffer& b) { return num(b.read_u64()); }, num(0x8102030405060708), 8},
        {"bytes", bytes, 9,
         [](ConstBuffer& b) {
             // No count is passed; it comes from the array's size, 3.
             unsigned char out[3];
             b.read_bytes(out);
             return std::string(reinterpret_cast<const char*>(out), 3);
         },
         "\x81\x02\x03", 3},
        {"window", bytes, 9, [](ConstBuffer& b) { return b.read_window(2).to_string(); }, "\x81\x02", 2},
        {"u8 of nothing", bytes, 0, [](ConstBuffer& b) { return num(b.read_u8()); }, "buffer_underflow", 0},
        {"u16 short", bytes, 1, [](ConstBuffer& b) { return num(b.read_u16()); }, "buffer_underflow", 0},
        {"u24 short", bytes, 2, [](ConstBuffer& b) { return num(b.read_u24()); }, "buffer_underflow", 0},
        {"u32 short", bytes, 3, [](ConstBuffer& b) { return num(b.read_u32()); }, "buffer_underflow", 0},
        {"u64 short", bytes, 7, [](ConstBuffer& b) { return num(b.read_u64()); }, "buffer_underflow", 0},
        {"bytes short", bytes, 2,
         [](ConstBuffer& b) {
             unsigned char out[3];
             b.read_bytes(out);
             return std::string("read");
         },
         "buffer_underflow", 0},
        {"window short", bytes, 1, [](ConstBuffer& b) { return b.read_window(2).to_string(); }, "buffer_underflow",
         0},
        {"field read exactly", field, 5, [&](ConstBuffer& b) { return b.read_prefixed<2>(read_ab); }, "ab", 4},
        {"empty field", field, 5,
         [](ConstBuffer& b) {
             // A window of zero bytes leaves b where it was, so the expected consumption is 0. The
             // read then fails on the missing length byte and the callback does not run.
             ConstBuffer none = b.read_window(0);
             return none.read_prefixed<1>([](ConstBuffer&) { return std::string("never"); });
         },
         "buffer_underflow", 0},
        {"field under-consumed", field, 5,
         [](ConstBuffer& b) { return b.read_prefixed<2>([](ConstBuffer& f) { return num(f.read_u8()); }); },
         "buffer_underflow", 0},
        {"field over-consumed", field, 5,
         [](ConstBuffer& b) { return b.read_prefixed<2>([](ConstBuffer& f) { return num(f.read_u24()); }); },
         "buffer_underflow", 0},
        {"field cut short", field, 3, [&](ConstBuffer& b) { return b.read_prefixed<2>(read_ab); }, "buffer_underflow",
         0},
        {"length cut short", field, 1, [&](ConstBuffer& b) { return b.read_prefixed<2>(read_ab); },
         "buffer_underflow", 0},
        {"parse error passes through", field, 5,
         [](ConstBuffer& b) {
             // The callback's own exception must arrive with its status unchanged. The return type
             // is written out because a body that only throws would be deduced as void.
             return b.read_prefixed<2>([](ConstBuffer&) -> std::string { throw BufferException(BufferException::buffer_range); });
         },
         "buffer_range", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument makes the window start out full. In the short cases the vector still
        // holds more bytes behind the window, so it is the window check and not the end of memory
        // that must stop the read.
        ConstBuffer b(c.input.data(), c.available, true);
        std::string got;
        try {
            got = c.read(b);
        } catch (const BufferException& e) {
            got = BufferException::status_string(e.status());
        }
        EXPECT_EQ(got, c.result);
        // Failures expect 0 here, also when part of the input was already read: the under-consumed
        // field has had its length and one byte taken, and the window must still return to the
        // start.
        EXPECT_EQ(b.offset(), c.consumed);
        EXPECT_EQ(b.size(), c.available - c.consumed);
    }
}

TEST(BufferReader, FieldWithoutResultAndTheUnreadCount)
{
    const std::vector<unsigned char> bytes = {0x00, 0x00, 0x03, 'x', 'y', 'z', 0x07};
    ConstBuffer b(bytes.data(), bytes.size(), true);
    std::string seen;
    // The callback returns nothing, a form read_prefixed has to support besides those that return
    // a value. Its 3-byte length is 0x000003.
    b.read_prefixed<3>([&](ConstBuffer& f) { seen = f.read_window(f.size()).to_string(); });
    EXPECT_EQ(seen, "xyz");
    // Reading resumes directly behind the field, at the seventh byte.
    EXPECT_EQ(b.read_u8(), 7u);

    ConstBuffer again(bytes.data(), bytes.size(), true);
    // One of three bytes is consumed, and the message counts the two that remain.
    EXPECT_EQ(what_of([&] { again.read_prefixed<3>([](ConstBuffer& f) { f.read_u8(); }); }),
              "buffer_underflow : 2 bytes of a length-prefixed field left unread");
}

TEST(Buffer, ReadExactlySizeThenEmpty)
{
    BufferAllocated b(reinterpret_cast<const unsigned char*>("abcd"), 4);
    const unsigned char* p = b.read_alloc(4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "abcd");
    // Reading everything leaves an empty window at offset 4, not a reset one; the failed read
    // after it must not move that offset.
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(what_of([&] { b.read_alloc(1); }), "buffer_underflow");
    EXPECT_EQ(b.offset(), 4u);
}

TEST(Buffer, ZeroLengthCopiesOnBufferWithoutStorage)
{
    // Copies of length zero must not touch the null storage pointer, since handing null to memcpy
    // is undefined even for zero bytes. The value 7 shows that nothing was written to the output.
    BufferAllocated empty;  // no storage at all
    unsigned char out[1] = {7};
    empty.read(out, 0);
    empty.prepend(out, 0);
    empty.write(out, 0);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(out[0], 7);
}

TEST(Buffer, PrependIntoHeadroomAndAdvance)
{
    BufferAllocated b(64);
    b.init_headroom(16);
    b.write(reinterpret_cast<const unsigned char*>("payload"), 7);
    const unsigned char hdr[] = {0x48, 0x01};
    b.prepend(hdr, 2);
    b.push_front(0x7f);
    // Two header bytes and one more come out of the headroom: 16 - 2 - 1 = 13, while the size
    // grows to 7 + 3 = 10.
    EXPECT_EQ(b.offset(), 13u);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(b.to_string(), std::string("\x7f\x48\x01payload"));
    b.advance(3);
    EXPECT_EQ(b.to_string(), "payload");
    // After the advance the payload starts at 16. Moving it to 40 shifts its seven bytes within
    // the same storage, which works because 40 + 7 fits into 64.
    b.realign(40);
    EXPECT_EQ(b.offset(), 40u);
    EXPECT_EQ(b.to_string(), "payload");
    b.realign(8);  // already at or above: left alone
    EXPECT_EQ(b.offset(), 40u);
}

TEST(Buffer, AllocationFlags)
{
    // START_FULL makes the window cover the whole capacity at once, so the zeroed bytes can be
    // read without writing first.
    BufferAllocated full(8, BufAllocFlags::START_FULL | BufAllocFlags::ZERO_ON_ALLOC);
    EXPECT_EQ(full.size(), 8u);
    EXPECT_TRUE(std::all_of(full.c_data(), full.c_data() + 8, [](unsigned char c) { return c == 0; }));

    // With capacity 0 a full window is also an empty one, and no storage is allocated.
    BufferAllocated none(0, BufAllocFlags::START_FULL);
    EXPECT_EQ(none.c_data_raw(), nullptr);
    EXPECT_EQ(none.size(), 0u);
}

TEST(Buffer, CopyKeepsWindowAndSecretFlag)
{
    BufferAllocated b(32, BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::MAY_GROW);
    b.init_headroom(8);
    b.write(reinterpret_cast<const unsigned char*>("key"), 3);
    BufferAllocated c(b);
    EXPECT_EQ(c.capacity(), 32u);
    EXPECT_EQ(c.offset(), 8u);
    EXPECT_EQ(c.to_string(), "key");
    // Wiping on release carries over to the copy, since the copy holds the same secret. MAY_GROW
    // does not, so a copy is of fixed capacity even if its source could grow.
    EXPECT_EQ(c.flags(), BufAllocFlags::ZERO_ON_FREE);
}

TEST(Buffer, ExceptionStatusNames)
{
    EXPECT_STREQ(BufferException(BufferException::buffer_range).what(), "buffer_range");
    // A value without a name of its own must still give a printable text.
    EXPECT_STREQ(BufferException(static_cast<BufferException::Status>(12)).what(), "buffer_???");
    EXPECT_STREQ(BufferException(BufferException::buffer_offset, "d").what(), "buffer_offset : d");
}

TEST(Buffer, SecretStorageIsWipedOnEveryRelease)
{
    const unsigned char secret[] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::function<void(BufferAllocated&)> op;  // must release the original storage
        bool want_zero;
    };
    // In the move cases the local object takes over the storage and frees it when the lambda ends,
    // so the release falls inside op. The first case empties the window beforehand, which shows
    // that the wipe covers the storage and not just the unread bytes. Growth is forced by one byte
    // more than the eight stored, and reset may replace the storage even without MAY_GROW.
    const Case cases[] = {
        {"destroy after reading to size 0", BufAllocFlags::ZERO_ON_FREE,
         [](BufferAllocated& b) { b.advance(b.size()); BufferAllocated gone(std::move(b)); }, true},
        {"destroy with data", BufAllocFlags::ZERO_ON_FREE,
         [](BufferAllocated& b) { BufferAllocated gone(std::move(b)); }, true},
        {"growth", BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::MAY_GROW,
         [](BufferAllocated& b) { b.push_back(9); }, true},
        {"reset to larger storage", BufAllocFlags::ZERO_ON_FREE, [](BufferAllocated& b) { b.reset(64, 0); }, true},
        {"copy assignment", BufAllocFlags::ZERO_ON_FREE, [](BufferAllocated& b) { b = BufferAllocated(4); }, true},
        {"plain buffer is not wiped", BufAllocFlags::NO_FLAGS,
         [](BufferAllocated& b) { BufferAllocated gone(std::move(b)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferAllocated b(secret, sizeof secret, c.flags);
        // Created after b and before op, so that it is watching when the original storage is
        // released.
        test::ReleaseRecorder rec;
        c.op(b);
        ASSERT_FALSE(test::ReleaseRecorder::seen.empty());
        // The size identifies the first release as the original eight-byte storage rather than a
        // replacement.
        EXPECT_EQ(test::ReleaseRecorder::seen.front().bytes, sizeof secret);
        EXPECT_EQ(test::ReleaseRecorder::seen.front().all_zero, c.want_zero);
    }
}

TEST(RefCount, PointerCountsAndDeletes)
{
    // Static because a member function of a local class cannot use the enclosing function's
    // automatic variables. It is set to 0 again below for runs that repeat the test in one
    // process.
    static int deleted = 0;
    struct Obj : RC<thread_unsafe_refcount> {
        ~Obj() override { ++deleted; }
    };
    deleted = 0;
    RCPtr<Obj> a(new Obj);
    EXPECT_EQ(a.use_count(), 1);
    {
        RCPtr<Obj> b = a;
        EXPECT_EQ(a.use_count(), 2);
        // Moving hands the reference over without changing the count and leaves b empty, so the
        // end of the scope gives back one reference, not two.
        RCPtr<Obj> c = std::move(b);
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(a.use_count(), 1);
    a.reset();
    EXPECT_EQ(deleted, 1);
}

TEST(RefCount, CopyableCopyStartsAtZero)
{
    struct List : RCCopyable<> {
        int v = 7;
    };
    RCPtr<List> a(new List), b(a), c(a);
    EXPECT_EQ(a->use_count(), 3);
    // The count belongs to the pointers at one object, not to its value. A copied count of 3 would
    // stand for pointers that do not refer to the copy, so it starts at 0 while v is taken over.
    List copy(*a);
    EXPECT_EQ(copy.use_count(), 0);
    EXPECT_EQ(copy.v, 7);
}

TEST(RefCount, BufferPointerReleasesStorage)
{
    BufferPtr p(new BufferAllocatedRc(16, BufAllocFlags::ZERO_ON_FREE));
    p->write(reinterpret_cast<const unsigned char*>("x"), 1);
    BufferPtr q = p;
    EXPECT_EQ(q.use_count(), 2);
    test::ReleaseRecorder rec;
    // The first pointer to go must free nothing; only the last one releases the storage, wiped
    // because of ZERO_ON_FREE.
    p.reset();
    EXPECT_TRUE(test::ReleaseRecorder::seen.empty());
    q.reset();
    ASSERT_EQ(test::ReleaseRecorder::seen.size(), 1u);
    EXPECT_TRUE(test::ReleaseRecorder::seen[0].all_zero);

    std::unique_ptr<BufferAllocated> owned(new BufferAllocated(4));
    // Takes the pointer by reference and leaves it null, so the owner cannot delete the buffer a
    // second time.
    BufferAllocated::delete_owned(owned);
    EXPECT_EQ(owned, nullptr);
}

TEST(RefCount, ThreadSafeCountSurvivesTwoThreads)
{
    // Atomic because a wrong count could run the destructor on either thread.
    static std::atomic<int> deleted{0};
    struct Shared : RC<thread_safe_refcount> {
        ~Shared() override { ++deleted; }
    };
    deleted = 0;
    RCPtr<Shared> root(new Shared);
    auto churn = [&] {
        // Each round adds one reference by copying, passes it on by moving and drops it at the end
        // of the body. A lost update among the 400000 rounds would leave the count off 1 or delete
        // the object while root still holds it. The threads only read root itself; the count
        // behind it is what they contend for.
        for (int i = 0; i < 200000; ++i) {
            RCPtr<Shared> copy(root);
            RCPtr<Shared> moved(std::move(copy));
        }
    };
    std::thread t1(churn), t2(churn);
    // Both threads must be finished before the count is read, as their temporary copies would
    // otherwise still be included.
    t1.join();
    t2.join();
    EXPECT_EQ(root.use_count(), 1);
    EXPECT_EQ(deleted.load(), 0);
    root.reset();
    EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
}  // namespace corvane
