#include "core/corvane/foundation/buffer.hpp"

#include <gtest/gtest.h>

#include "tests/support/expect_what.hpp"
#include "tests/support/release_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

template <typename F>
std::string what_of(F&& op)
{
    return test::what_of<BufferException>(op);
}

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
    EXPECT_EQ(what_of([&] { owned.write(three.data(), 3); }),
              "buffer_full : allocated=1 size=10 offset=4 capacity=16 newcap=32");
    EXPECT_EQ(owned.size(), 10u);

    unsigned char storage[8];
    Buffer view(storage, sizeof storage, false);
    const std::vector<unsigned char> nine(9, 1);
    EXPECT_EQ(what_of([&] { view.write(nine.data(), 9); }),
              "buffer_full : allocated=0 size=0 offset=0 capacity=8 newcap=9");
    EXPECT_EQ(what_of([&] { view.reset(100, 0); }), "buffer_no_reset_impl");
}

TEST(Buffer, WindowChecks)
{
    BufferAllocated b(16);
    b.init_headroom(4);
    fill(b, 6);
    struct Case {
        const char* name;
        std::function<void(BufferAllocated&)> op;
        const char* what;
    };
    const Case cases[] = {
        {"read past size", [](BufferAllocated& x) { x.read_alloc(7); }, "buffer_underflow"},
        {"advance past size", [](BufferAllocated& x) { x.advance(7); }, "buffer_overflow"},
        {"prepend past headroom", [](BufferAllocated& x) { x.prepend_alloc(5); }, "buffer_headroom"},
        {"index past size", [](BufferAllocated& x) { (void)x[6]; }, "buffer_const_index"},
        {"size past max", [](BufferAllocated& x) { x.set_size(13); }, "buffer_set_size"},
        {"headroom past capacity", [](BufferAllocated& x) { x.init_headroom(17); }, "buffer_headroom"},
        {"realign without room", [](BufferAllocated& x) { x.realign(11); }, "buffer_headroom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferAllocated copy(b);
        EXPECT_EQ(what_of([&] { c.op(copy); }), c.what);
        EXPECT_EQ(copy.offset(), 4u);
        EXPECT_EQ(copy.size(), 6u);
    }

    BufferAllocated empty(4);
    EXPECT_EQ(what_of([&] { (void)empty.front(); }), "buffer_const_index");
    EXPECT_EQ(what_of([&] { empty.push_front(1); }), "buffer_push_front_headroom");
}

TEST(Buffer, ReadExactlySizeThenEmpty)
{
    BufferAllocated b(reinterpret_cast<const unsigned char*>("abcd"), 4);
    const unsigned char* p = b.read_alloc(4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "abcd");
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(what_of([&] { b.read_alloc(1); }), "buffer_underflow");
    EXPECT_EQ(b.offset(), 4u);
}

TEST(Buffer, ZeroLengthCopiesOnBufferWithoutStorage)
{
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
    EXPECT_EQ(b.offset(), 13u);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(b.to_string(), std::string("\x7f\x48\x01payload"));
    b.advance(3);
    EXPECT_EQ(b.to_string(), "payload");
    b.realign(40);
    EXPECT_EQ(b.offset(), 40u);
    EXPECT_EQ(b.to_string(), "payload");
    b.realign(8);  // already at or above: left alone
    EXPECT_EQ(b.offset(), 40u);
}

TEST(Buffer, AllocationFlags)
{
    BufferAllocated full(8, BufAllocFlags::START_FULL | BufAllocFlags::ZERO_ON_ALLOC);
    EXPECT_EQ(full.size(), 8u);
    EXPECT_TRUE(std::all_of(full.c_data(), full.c_data() + 8, [](unsigned char c) { return c == 0; }));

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
    EXPECT_EQ(c.flags(), BufAllocFlags::ZERO_ON_FREE);
}

TEST(Buffer, ExceptionStatusNames)
{
    EXPECT_STREQ(BufferException(BufferException::buffer_range).what(), "buffer_range");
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
        test::ReleaseRecorder rec;
        c.op(b);
        ASSERT_FALSE(test::ReleaseRecorder::seen.empty());
        EXPECT_EQ(test::ReleaseRecorder::seen.front().bytes, sizeof secret);
        EXPECT_EQ(test::ReleaseRecorder::seen.front().all_zero, c.want_zero);
    }
}

TEST(RefCount, PointerCountsAndDeletes)
{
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
    p.reset();
    EXPECT_TRUE(test::ReleaseRecorder::seen.empty());
    q.reset();
    ASSERT_EQ(test::ReleaseRecorder::seen.size(), 1u);
    EXPECT_TRUE(test::ReleaseRecorder::seen[0].all_zero);

    std::unique_ptr<BufferAllocated> owned(new BufferAllocated(4));
    BufferAllocated::delete_owned(owned);
    EXPECT_EQ(owned, nullptr);
}

TEST(RefCount, ThreadSafeCountSurvivesTwoThreads)
{
    static std::atomic<int> deleted{0};
    struct Shared : RC<thread_safe_refcount> {
        ~Shared() override { ++deleted; }
    };
    deleted = 0;
    RCPtr<Shared> root(new Shared);
    auto churn = [&] {
        for (int i = 0; i < 200000; ++i) {
            RCPtr<Shared> copy(root);
            RCPtr<Shared> moved(std::move(copy));
        }
    };
    std::thread t1(churn), t2(churn);
    t1.join();
    t2.join();
    EXPECT_EQ(root.use_count(), 1);
    EXPECT_EQ(deleted.load(), 0);
    root.reset();
    EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
}  // namespace corvane
