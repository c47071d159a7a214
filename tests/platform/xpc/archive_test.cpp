/*
 * Tests the binary archive from both ends: ArchiveWriter and Coder produce bytes, parseArchive
 * turns them into ArchiveNode trees, and Codec turns a tree back into a Sample. The first tests go
 * the whole way through decodeSample and expect equal values or a DecodeError. The later ones stop
 * at parseArchive and feed it broken or oversized input, where the expected answer is false. The
 * last two use the allocation probes, so what is allocated while a probe is alive matters there.
 */
#include "platform/xpc/archive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "allocation_probe.hpp"
#include "platform/xpc/coder.hpp"
#include "platform/xpc/constants.hpp"
#include "test_protocol.hpp"

namespace platform::xpc {
namespace {

using foundation::Value;
using test::Intruder;
using test::Sample;

std::vector<std::uint8_t> encodeSample(const Sample& sample)
{
    std::vector<std::uint8_t> bytes;
    ArchiveWriter writer(bytes);
    Coder::encodeCoded(writer, sample);
    return bytes;
}

std::string_view view(const std::vector<std::uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::shared_ptr<Sample> decodeSample(const std::vector<std::uint8_t>& bytes, const ClassSet& admitted = {"Sample"})
{
    // Bytes that do not parse, or that hold more or less than one top-level value, end in the same
    // DecodeError as a refused class, so callers see one kind of failure.
    std::vector<ArchiveNode> nodes;
    if (!parseArchive(view(bytes), nodes) || nodes.size() != 1)
        throw DecodeError("not one value");
    return Codec<std::shared_ptr<Sample>>::decode(nodes[0], admitted);
}

TEST(Archive, CodedObjectsSurviveWithEveryKindOfProperty)
{
    Sample inner;
    inner.text = "inner";
    inner.count = -7;
    Sample outer;
    outer.text = "";  // empty, not nil
    outer.count = std::numeric_limits<std::int64_t>::min();
    outer.flag = true;
    // A negative power of two is exact in binary, so the decoded value can be compared with plain
    // equality.
    outer.ratio = -0.125;
    outer.when = foundation::Date::fromSecondsSince1970(1735689600.5);
    outer.speeds = Value(foundation::Array{Value(1), Value(2.5), Value(true)});
    // The length is given because the first byte is zero: built from the bare literal, the string
    // would be empty. The second byte, 0xff, is never valid in UTF-8, so the blob has to travel as
    // raw bytes.
    outer.blob = foundation::Data::fromString(std::string("\0\xff", 2));
    outer.child = std::make_shared<Sample>(inner);

    const auto decoded = decodeSample(encodeSample(outer));
    // Stops the test here on null, since the lines below dereference the pointer.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text, std::optional<std::string>(""));
    EXPECT_EQ(decoded->count, outer.count);
    EXPECT_TRUE(decoded->flag);
    EXPECT_EQ(decoded->ratio, -0.125);
    EXPECT_EQ(decoded->when, outer.when);
    EXPECT_EQ(decoded->speeds, outer.speeds);
    EXPECT_EQ(decoded->blob, outer.blob);
    ASSERT_TRUE(decoded->child);
    EXPECT_EQ(decoded->child->text, std::optional<std::string>("inner"));
    EXPECT_EQ(decoded->child->count, -7);
    EXPECT_FALSE(decoded->child->child);
}

TEST(Archive, KeysLeftOutDecodeAsNilZeroAndFalse)
{
    std::vector<std::uint8_t> bytes;
    ArchiveWriter writer(bytes);
    // An object with no members at all: what beginObject returned goes straight back to endCount
    // with a count of zero.
    writer.endCount(writer.beginObject("Sample"), 0);

    const auto decoded = decodeSample(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text, std::nullopt);
    EXPECT_EQ(decoded->count, 0);
    EXPECT_FALSE(decoded->flag);
    EXPECT_EQ(decoded->ratio, 0.0);
    EXPECT_EQ(decoded->when, std::nullopt);
    EXPECT_EQ(decoded->speeds, std::nullopt);
    EXPECT_EQ(decoded->blob, std::nullopt);
    EXPECT_FALSE(decoded->child);
}

// An object of class `className` with one member `key` whose value `write` writes.
template <typename Write>
std::vector<std::uint8_t> objectWith(std::string_view className, std::string_view key, Write write)
{
    std::vector<std::uint8_t> bytes;
    ArchiveWriter writer(bytes);
    const auto at = writer.beginObject(className);
    writer.key(key);
    write(writer);
    // The count has to match the one key and value written above, or the archive would be
    // malformed and the cases below would fail for the wrong reason.
    writer.endCount(at, 1);
    return bytes;
}

TEST(Archive, UnexpectedKindsAndClassesFailTheMessage)
{
    const auto intruder = [](ArchiveWriter& w) { Coder::encodeCoded(w, Intruder{std::string("x")}); };
    // The two cases with an intruder as child carry the same bytes and differ in the admitted set.
    // In the first its class is not admitted; in the second it is, but the property still asks for
    // a Sample. The last case applies the set to the outermost object.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ClassSet admitted;
    } cases[] = {
        {"a string where an integer is read", objectWith("Sample", "count", [](ArchiveWriter& w) { w.string("1"); }), {"Sample"}},
        {"an integer where a boolean is read", objectWith("Sample", "flag", [](ArchiveWriter& w) { w.integer(1); }), {"Sample"}},
        {"a number where a string is read", objectWith("Sample", "text", [](ArchiveWriter& w) { w.integer(1); }), {"Sample"}},
        {"a string inside the {array, number} set", objectWith("Sample", "speeds", [](ArchiveWriter& w) {
             w.value(Value(foundation::Array{Value(1), Value("fast")}));
         }), {"Sample"}},
        {"a class outside the admitted set", objectWith("Sample", "child", intruder), {"Sample"}},
        {"an admitted class that is not the one asked for", objectWith("Sample", "child", intruder), {"Sample", "Intruder"}},
        {"a top-level object of another class", encodeSample(Sample{}), {"Intruder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decodeSample(c.bytes, c.admitted), DecodeError);
    }
}

TEST(Archive, MalformedBytesAreRefused)
{
    // Arrays one inside the other, closed from the innermost outwards. The innermost holds nothing
    // and each other one holds the next, so nested(3) gets the counts 0, 1, 1 in closing order.
    const auto nested = [](std::size_t depth) {
        std::vector<std::uint8_t> bytes;
        ArchiveWriter writer(bytes);
        std::vector<std::size_t> counts;
        for (std::size_t i = 0; i < depth; ++i)
            counts.push_back(writer.beginArray());
        for (auto it = counts.rbegin(); it != counts.rend(); ++it)
            writer.endCount(*it, it == counts.rbegin() ? 0 : 1);
        return bytes;
    };
    // One array of nils. The array is an element too, so nils(n) makes n + 1 elements: one less
    // than kMaxArchiveElements just fits, and kMaxArchiveElements itself is one too many.
    const auto nils = [](std::size_t count) {
        std::vector<std::uint8_t> bytes;
        ArchiveWriter writer(bytes);
        const auto at = writer.beginArray();
        for (std::size_t i = 0; i < count; ++i)
            writer.nil();
        writer.endCount(at, static_cast<std::uint32_t>(count));
        return bytes;
    };
    // The count of 2 is right for what is written, which leaves the repeated key as the reason to
    // refuse.
    const auto duplicate = [] {
        std::vector<std::uint8_t> bytes;
        ArchiveWriter writer(bytes);
        const auto at = writer.beginDictionary();
        writer.key("k");
        writer.integer(1);
        writer.key("k");
        writer.integer(2);
        writer.endCount(at, 2);
        return bytes;
    };
    // Writes a NaN as a real and then overwrites the tag in the first byte. This relies on a date
    // having the same layout as a real after its tag.
    const auto nanDate = [] {
        std::vector<std::uint8_t> bytes;
        ArchiveWriter(bytes).real(std::nan(""));
        bytes[0] = static_cast<std::uint8_t>(Tag::Date);
        return bytes;
    };

    // Pins the limits from below. Without this, a parser that refused far smaller archives would
    // still pass the depth and element cases in the table.
    ASSERT_TRUE([&] {
        std::vector<ArchiveNode> nodes;
        return parseArchive(view(nested(kMaxArchiveDepth)), nodes) && parseArchive(view(nils(kMaxArchiveElements - 1)), nodes);
    }()) << "the limits themselves are allowed";

    // In the handwritten bytes a tag comes first, then for strings and arrays a four-byte length
    // or count, highest byte first. The long string claims 9 bytes and has 1. In the UTF-8 case
    // 0xc3 opens a two-byte sequence, but 0x28 cannot continue one.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"an unknown tag", {0x0c}},
        {"a truncated integer", {0x03, 0, 0, 0}},
        {"a string longer than the archive", {0x05, 0, 0, 0, 9, 'a'}},
        {"a string that is not UTF-8", {0x05, 0, 0, 0, 2, 0xc3, 0x28}},
        {"an array counting more elements than bytes", {0x08, 0xff, 0xff, 0xff, 0xff, 0x00}},
        {"nesting one level too deep", nested(kMaxArchiveDepth + 1)},
        {"one element too many", nils(kMaxArchiveElements)},
        {"a key twice", duplicate()},
        {"a date that is not a number", nanDate()},
        {"an object without a class name", {0x0a, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ArchiveNode> nodes;
        EXPECT_FALSE(parseArchive(view(c.bytes), nodes));
    }
}

// Arrays nested as deep as allowed, each claiming as many elements as there are bytes after it, then
// nils: every count is plausible on its own, but they all claim the same bytes.
std::vector<std::uint8_t> overlappingClaims(std::size_t size)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t level = 0; level < kMaxArchiveDepth; ++level) {
        // The bytes left after this array's own header of one tag and four count bytes. For a size
        // of 4096 the outermost array claims 4091 elements and the next 4086. The size must be at
        // least 5 * kMaxArchiveDepth, or the subtraction wraps around.
        const auto left = static_cast<std::uint32_t>(size - bytes.size() - 5);
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(Tag::Array), static_cast<std::uint8_t>(left >> 24),
                                   static_cast<std::uint8_t>(left >> 16), static_cast<std::uint8_t>(left >> 8),
                                   static_cast<std::uint8_t>(left)});
    }
    // A nil is a single tag byte, so the padding ends exactly at the requested size.
    bytes.resize(size, static_cast<std::uint8_t>(Tag::Nil));
    return bytes;
}

// What a parse allocates is one node per value the archive really holds, never what its counts claim.
TEST(Archive, WhatParsingAllocatesIsOneNodePerValueHeld)
{
    for (const std::size_t size : {std::size_t{4} << 10, std::size_t{64} << 10}) {
        SCOPED_TRACE(size);
        // Claims the bytes cannot fill: refused before anything is allocated for them.
        {
            const auto bytes = overlappingClaims(size);
            std::vector<ArchiveNode> nodes;
            // Made after the bytes and the vector, so that building the input is not counted.
            test::AllocationCount count;
            EXPECT_FALSE(parseArchive(view(bytes), nodes));
            // Zero includes the top-level node: the refusal comes before even that one gets room.
            EXPECT_EQ(count.total(), 0u);
        }
        // The same bytes, each level holding just what follows it: one node per value, the most a byte
        // can buy.
        auto bytes = overlappingClaims(size);
        const std::size_t levels = kMaxArchiveDepth;
        const std::size_t nils = size - 5 * levels;
        // Sets the count of each array but the innermost to 1, in the four bytes after its tag;
        // for level 2 these are bytes 11 to 14. The innermost keeps its claim, which is already
        // the exact number of nils.
        for (std::size_t level = 0; level + 1 < levels; ++level) {
            const std::uint8_t one[] = {0, 0, 0, 1};
            std::copy(std::begin(one), std::end(one), bytes.begin() + static_cast<std::ptrdiff_t>(5 * level + 1));
        }
        std::vector<ArchiveNode> nodes;
        test::AllocationCount count;
        ASSERT_TRUE(parseArchive(view(bytes), nodes));
        // The total adds up all requests, including memory freed again, so this equality also
        // fails if a vector grows step by step instead of taking its final size at once.
        EXPECT_EQ(count.total(), (levels + nils) * sizeof(ArchiveNode));
        std::cout << "[archive] " << size << " bytes of nested arrays and nils: " << count.total() << " bytes of nodes ("
                  << static_cast<double>(count.total()) / static_cast<double>(size) << " per byte)" << std::endl;
    }
}

TEST(Archive, RunningOutOfMemoryIsAMalformedArchive)
{
    std::vector<std::uint8_t> bytes;
    ArchiveWriter writer(bytes);
    const auto at = writer.beginArray();
    // The 37 here, in endCount and in the failing size below must stay the same, or the probe
    // misses the request for the elements.
    for (int i = 0; i < 37; ++i)
        writer.string("element");
    writer.endCount(at, 37);

    std::vector<ArchiveNode> nodes;
    {
        // The array's room for its elements cannot be had.
        test::FailingAllocations failing(37 * sizeof(ArchiveNode));
        EXPECT_FALSE(parseArchive(view(bytes), nodes));
        // Shows that the parse failed on that one allocation and not on the bytes.
        EXPECT_EQ(failing.failed(), 1u);
        EXPECT_TRUE(nodes.empty());
    }
    // The probe is gone, and the same bytes now parse into the same vector: the archive was well
    // formed, and the failed attempt left nothing behind that gets in the way.
    ASSERT_TRUE(parseArchive(view(bytes), nodes));
    EXPECT_EQ(nodes[0].items.size(), 37u);
}

}  // namespace
}  // namespace platform::xpc
