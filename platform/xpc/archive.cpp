#include "platform/xpc/archive.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "platform/foundation/unicode.hpp"
#include "platform/xpc/byte_reader.hpp"
#include "platform/xpc/constants.hpp"

namespace platform::xpc {

using detail::putBigEndian;

void ArchiveWriter::integer(std::int64_t i)
{
    tag(Tag::Integer);
    putBigEndian(out_, static_cast<std::uint64_t>(i));
}

void ArchiveWriter::real(double d)
{
    tag(Tag::Double);
    putBigEndian(out_, std::bit_cast<std::uint64_t>(d));
}

void ArchiveWriter::bytes(std::string_view b)
{
    putBigEndian(out_, static_cast<std::uint32_t>(b.size()));
    // A large value gets room for itself and what usually follows it, in one allocation.
    if (out_.capacity() - out_.size() < b.size())
        out_.reserve(out_.size() + b.size() + b.size() / 8 + 256);
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    out_.insert(out_.end(), p, p + b.size());
}

void ArchiveWriter::string(std::string_view s)
{
    tag(Tag::String);
    bytes(s);
}

void ArchiveWriter::data(std::string_view b)
{
    tag(Tag::Data);
    bytes(b);
}

void ArchiveWriter::data(const foundation::Data& d)
{
    // Below this, copying costs less than keeping a piece apart.
    constexpr std::size_t kPieceThreshold = 16u << 10;
    if (!pieces_ || d.size() < kPieceThreshold || d.isBorrowed()) {
        data(d.view());
        return;
    }
    tag(Tag::Data);
    putBigEndian(out_, static_cast<std::uint32_t>(d.size()));
    pieces_->push_back(ArchivePiece{out_.size(), d});
}

void ArchiveWriter::date(const foundation::Date& d)
{
    tag(Tag::Date);
    putBigEndian(out_, std::bit_cast<std::uint64_t>(d.secondsSince1970()));
}

void ArchiveWriter::error(const foundation::Error& e)
{
    tag(Tag::Error);
    bytes(e.domain);
    putBigEndian(out_, static_cast<std::uint64_t>(e.code));
    bytes(e.description);
}

void ArchiveWriter::value(const foundation::Value& v)
{
    using Type = foundation::Value::Type;
    switch (v.type()) {
    case Type::Null:
        nil();
        return;
    case Type::Bool:
        boolean(v.boolValue());
        return;
    case Type::Integer:
        integer(v.int64Value());
        return;
    case Type::Double:
        real(v.doubleValue());
        return;
    case Type::String:
        string(*v.asString());
        return;
    case Type::Data:
        data(*v.asData());
        return;
    case Type::Date:
        date(*v.asDate());
        return;
    case Type::Array: {
        const std::size_t at = beginArray();
        for (const auto& element : *v.asArray())
            value(element);
        endCount(at, static_cast<std::uint32_t>(v.asArray()->size()));
        return;
    }
    case Type::Dictionary: {
        const std::size_t at = beginDictionary();
        for (const auto& [k, element] : *v.asDictionary()) {
            key(k);
            value(element);
        }
        endCount(at, static_cast<std::uint32_t>(v.asDictionary()->size()));
        return;
    }
    }
}

std::size_t ArchiveWriter::beginArray()
{
    tag(Tag::Array);
    const std::size_t at = out_.size();
    putBigEndian(out_, std::uint32_t{0});
    return at;
}

std::size_t ArchiveWriter::beginDictionary()
{
    tag(Tag::Dictionary);
    const std::size_t at = out_.size();
    putBigEndian(out_, std::uint32_t{0});
    return at;
}

std::size_t ArchiveWriter::beginObject(std::string_view className)
{
    tag(Tag::Object);
    putBigEndian(out_, static_cast<std::uint16_t>(className.size()));
    const auto* name = reinterpret_cast<const std::uint8_t*>(className.data());
    out_.insert(out_.end(), name, name + className.size());
    const std::size_t at = out_.size();
    putBigEndian(out_, std::uint32_t{0});
    return at;
}

void ArchiveWriter::key(std::string_view k)
{
    bytes(k);
}

void ArchiveWriter::endCount(std::size_t at, std::uint32_t count)
{
    for (std::size_t i = 0; i < 4; ++i)
        out_[at + i] = static_cast<std::uint8_t>(count >> (8 * (3 - i)));
}

namespace {

// Reads an archive in two passes over the same bytes. The first checks everything but duplicate keys
// and allocates nothing; the second builds the nodes, each container reserving exactly the members it
// was just seen to hold. So the nodes take one per value the archive really holds (at most one per
// byte, and at most kMaxArchiveElements), never what its counts claim, and no container grows past its
// size.
class Parser {
public:
    Parser(std::string_view bytes, std::shared_ptr<const void> owner) : bytes_(bytes), owner_(std::move(owner)) {}

    bool all(std::vector<ArchiveNode>& values)
    {
        std::size_t count = 0;
        if (!pass<false>(nullptr, count))
            return false;
        values.reserve(count);
        return pass<true>(&values, count);
    }

private:
    // One pass over the whole archive: its top-level values are counted into `count`, and with Build
    // appended to `values` as well.
    template <bool Build>
    bool pass(std::vector<ArchiveNode>* values, std::size_t& count)
    {
        in_ = detail::ByteReader(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size());
        elements_ = 0;
        count = 0;
        while (!in_.empty()) {
            ArchiveNode* node = nullptr;
            if constexpr (Build)
                node = &values->emplace_back();
            if (!value<Build>(node, 0))
                return false;
            ++count;
        }
        return true;
    }

    // Whether `count` members of at least `minBytes` each can follow: the bytes left must hold them,
    // and the element limit must leave room for them.
    bool plausible(std::uint32_t count, std::size_t minBytes) const
    {
        return count <= in_.left() / minBytes && count <= kMaxArchiveElements - elements_;
    }

    template <bool Build>
    bool text(std::string_view& out)
    {
        std::uint32_t size = 0;
        // Checked on the first pass; the bytes are the same on the second.
        return in_.u32(size) && in_.bytes(size, out) && (Build || foundation::isValidUTF8(out));
    }

    bool real(double& out)
    {
        std::uint64_t bits = 0;
        if (!in_.u64(bits))
            return false;
        out = std::bit_cast<double>(bits);
        return true;
    }

    // Reads `count` members: keys, each followed by its value; no key twice.
    template <bool Build>
    bool members(ArchiveNode* node, std::uint32_t count, std::size_t depth)
    {
        // A member takes at least five bytes (an empty key and a one-byte value).
        if (!plausible(count, 5))
            return false;
        if constexpr (Build) {
            node->keys.reserve(count);
            node->items.reserve(count);
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string_view k;
            if (!text<Build>(k))
                return false;
            ArchiveNode* item = nullptr;
            if constexpr (Build) {
                node->keys.push_back(k);
                item = &node->items.emplace_back();
            }
            if (!value<Build>(item, depth + 1))
                return false;
        }
        if constexpr (Build) {
            std::vector<std::string_view> sorted = node->keys;
            std::sort(sorted.begin(), sorted.end());
            return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
        }
        return true;
    }

    template <bool Build>
    bool value(ArchiveNode* node, std::size_t depth)
    {
        if (++elements_ > kMaxArchiveElements)
            return false;
        // The first pass reads into a scratch node that holds no container.
        ArchiveNode scratch;
        ArchiveNode& n = Build ? *node : scratch;
        std::uint8_t tag = 0;
        if (!in_.u8(tag))
            return false;
        n.tag = static_cast<Tag>(tag);
        switch (n.tag) {
        case Tag::Nil:
        case Tag::False:
        case Tag::True:
            return true;
        case Tag::Integer: {
            std::uint64_t bits = 0;
            if (!in_.u64(bits))
                return false;
            n.integer = static_cast<std::int64_t>(bits);
            return true;
        }
        case Tag::Double:
            return real(n.real);
        case Tag::Date:
            return real(n.real) && (Build || foundation::Date::fromSecondsSince1970(n.real).has_value());
        case Tag::String:
            return text<Build>(n.text);
        case Tag::Data: {
            std::uint32_t size = 0;
            if constexpr (Build)
                n.owner = owner_;
            return in_.u32(size) && in_.bytes(size, n.text);
        }
        case Tag::Array: {
            std::uint32_t count = 0;
            // An element takes at least its tag.
            if (depth + 1 > kMaxArchiveDepth || !in_.u32(count) || !plausible(count, 1))
                return false;
            if constexpr (Build)
                n.items.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                ArchiveNode* item = nullptr;
                if constexpr (Build)
                    item = &n.items.emplace_back();
                if (!value<Build>(item, depth + 1))
                    return false;
            }
            return true;
        }
        case Tag::Dictionary: {
            std::uint32_t count = 0;
            return depth + 1 <= kMaxArchiveDepth && in_.u32(count) && members<Build>(&n, count, depth);
        }
        case Tag::Object: {
            std::uint16_t nameSize = 0;
            std::uint32_t count = 0;
            return depth + 1 <= kMaxArchiveDepth && in_.u16(nameSize) && nameSize > 0 && in_.bytes(nameSize, n.text) &&
                   (Build || foundation::isValidUTF8(n.text)) && in_.u32(count) && members<Build>(&n, count, depth);
        }
        case Tag::Error: {
            std::uint64_t code = 0;
            if (!text<Build>(n.text) || !in_.u64(code) || !text<Build>(n.description))
                return false;
            n.integer = static_cast<std::int64_t>(code);
            return true;
        }
        }
        return false;
    }

    const std::string_view bytes_;
    const std::shared_ptr<const void> owner_;
    detail::ByteReader in_{nullptr, 0};
    std::size_t elements_ = 0;
};

}  // namespace

bool parseArchive(std::string_view bytes, std::vector<ArchiveNode>& values, std::shared_ptr<const void> owner)
{
    values.clear();
    try {
        if (Parser(bytes, std::move(owner)).all(values))
            return true;
    } catch (const std::bad_alloc&) {
        // Out of memory for what the peer sent: the message is refused like any other bad one.
    }
    values.clear();
    return false;
}

}  // namespace platform::xpc
