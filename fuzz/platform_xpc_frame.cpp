// Feeds arbitrary bytes to what reads a connection's socket: the frame reader (in two pieces, so that
// frames also end mid-read; the second read straight into a frame's body where the reader offers room,
// as a socket read of a large frame does) and the archive decoder, for every frame it cuts (sharing the
// frame's bytes) and for the whole input.
// Every input is either decoded or refused, never a crash; a decoded property value encodes and
// decodes again to the same bytes (unless it holds a date: dates keep nanoseconds, not every double).
// The whole input is also offered to the hello's parser: a hello it takes is built again byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/coder.hpp"
#include "platform/xpc/frame.hpp"

using namespace platform;
using namespace platform::xpc;

namespace {

// A coded class that reads a key of every kind, and a child of its own class.
struct Probe {
    static constexpr std::string_view kClassName = "Probe";
    void encodeWithCoder(Coder&) const {}
    static std::shared_ptr<Probe> initWithCoder(Decoder& d)
    {
        d.decodeString("s");
        d.decodeData("d");
        d.decodeDate("t");
        d.decodeObjectOfClasses("v", {PropertyClass::Array, PropertyClass::Number});
        d.decodeInteger("i");
        d.decodeBool("b");
        d.decodeDouble("f");
        d.decodeObjectOfClass<Probe>("c");
        return std::make_shared<Probe>();
    }
};

bool holdsDate(const foundation::Value& value)
{
    if (value.asDate())
        return true;
    if (const auto* array = value.asArray())
        for (const auto& element : *array)
            if (holdsDate(element))
                return true;
    if (const auto* dictionary = value.asDictionary())
        for (const auto& [key, element] : *dictionary)
            if (holdsDate(element))
                return true;
    return false;
}

std::vector<std::uint8_t> encode(const foundation::Value& value)
{
    std::vector<std::uint8_t> bytes;
    ArchiveWriter(bytes).value(value);
    return bytes;
}

void checkRoundTrip(const ArchiveNode& node)
{
    const auto value = decodePropertyValue(node);
    if (holdsDate(value))
        return;
    const auto first = encode(value);
    std::vector<ArchiveNode> again;
    const std::string_view view(reinterpret_cast<const char*>(first.data()), first.size());
    if (!parseArchive(view, again) || again.size() != 1 || encode(decodePropertyValue(again[0])) != first)
        std::abort();
}

void decodeArchive(std::string_view bytes, std::shared_ptr<const void> owner = nullptr)
{
    std::vector<ArchiveNode> nodes;
    if (!parseArchive(bytes, nodes, std::move(owner)))
        return;
    for (const auto& node : nodes) {
        try {
            checkRoundTrip(node);
        } catch (const DecodeError&) {
        }
        try {
            Codec<std::shared_ptr<Probe>>::decode(node, {"Probe"});
        } catch (const DecodeError&) {
        }
        try {
            Codec<std::optional<foundation::Error>>::decode(node, {});
        } catch (const DecodeError&) {
        }
    }
}

constexpr std::size_t kMaxHarnessFrame = 64u << 10;

bool feedDirectly(FrameReader& reader, const std::uint8_t* data, std::size_t size, std::vector<Frame>& frames)
{
    while (size > 0) {
        const auto [room, roomSize] = reader.directRoom(1);
        // Outside a frame's body, a few bytes at a time so that the next body is soon offered.
        const std::size_t take = std::min(size, room ? roomSize : std::size_t{8});
        if (room)
            std::memcpy(room, data, take);
        if (!(room ? reader.commit(take, frames) : reader.feed(data, take, frames)))
            return false;
        data += take;
        size -= take;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    FrameReader reader;
    // No frame longer than the input can end here, and an announced size beyond it takes the same path
    // at any size; but every body is allocated at its announced size, and under the address sanitizer a
    // block of megabytes costs its shadow's writing and page faults, most of a run's time at the
    // product's limit. Sizes past this one take the refusal path instead.
    reader.setMaxFrame(kMaxHarnessFrame);
    std::vector<Frame> frames;
    if (reader.feed(data, split, frames))
        feedDirectly(reader, data + split, size - split, frames);
    for (const auto& frame : frames)
        decodeArchive(frame.archive(), frame.bytes);
    decodeArchive(std::string_view(reinterpret_cast<const char*>(data), size));
    // A hello is read by its own parser, which takes exactly one shape: what it takes is what the
    // builder makes of the values it found.
    if (const auto hello = parseHello(data, size))
        if (helloFrame(*hello).flatten() != std::vector<std::uint8_t>(data, data + size))
            std::abort();
    return 0;
}
