// Feeds arbitrary bytes to what reads a connection's socket: the frame reader (in two pieces, so that
// frames also end mid-read) and the archive decoder, for every frame it cuts and for the whole input.
// Every input is either decoded or refused, never a crash; a decoded property value encodes and
// decodes again to the same bytes (unless it holds a date: dates keep nanoseconds, not every double).
#include <cstdint>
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

void decodeArchive(std::string_view bytes)
{
    std::vector<ArchiveNode> nodes;
    if (!parseArchive(bytes, nodes))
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    FrameReader reader;
    std::vector<Frame> frames;
    if (reader.feed(data, split, frames))
        reader.feed(data + split, size - split, frames);
    for (const auto& frame : frames)
        decodeArchive(frame.archive());
    decodeArchive(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
