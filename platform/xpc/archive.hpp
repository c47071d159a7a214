#pragma once
// The archive that carries a message's values between processes: our own tagged binary encoding,
// big-endian. Every value starts with a tag; strings, data and keys carry a u32 length; arrays,
// dictionaries and objects a u32 count; an object also names its class. A message's archive is its
// values one after the other (the call's arguments, or the reply's).
//
//   nil | false | true | integer i64 | double f64 | string | data | date f64 (seconds since 1970)
//   array  (count, values) | dictionary (count, (key, value)...) | object (class, count, (key, value)...)
//   error  (domain, code i64, description)
//
// Parsing is bounded (kMaxArchiveDepth, kMaxArchiveElements; the frame bounds the size) and rejects
// trailing bytes, unknown tags, strings that are not UTF-8, duplicate keys, dates out of range and
// counts that the bytes left cannot hold. It allocates one node per value the archive holds, which the
// bytes pay for (at least one byte each), never what its counts claim, and running out of memory fails
// the parse like malformed bytes do. The parsed nodes point into the parsed bytes, which must outlive
// them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/error.hpp"
#include "platform/foundation/value.hpp"

namespace platform::xpc {

enum class Tag : std::uint8_t {
    Nil = 0,
    False = 1,
    True = 2,
    Integer = 3,
    Double = 4,
    String = 5,
    Data = 6,
    Date = 7,
    Array = 8,
    Dictionary = 9,
    Object = 10,
    Error = 11,
};

// A large data value that an archive refers to instead of holding it: it belongs after `at` bytes of
// the archive's own bytes.
struct ArchivePiece {
    std::size_t at;
    foundation::Data data;
};

// Appends values to a byte buffer. Given `pieces`, large data values that own their bytes are not
// copied but listed there, to be sent from where they are.
class ArchiveWriter {
public:
    explicit ArchiveWriter(std::vector<std::uint8_t>& out, std::vector<ArchivePiece>* pieces = nullptr)
        : out_(out), pieces_(pieces)
    {
    }

    void nil() { tag(Tag::Nil); }
    void boolean(bool b) { tag(b ? Tag::True : Tag::False); }
    void integer(std::int64_t i);
    void real(double d);
    void string(std::string_view s);
    void data(std::string_view bytes);
    void data(const foundation::Data& d);
    void date(const foundation::Date& d);
    void error(const foundation::Error& e);
    // Any property value, recursively.
    void value(const foundation::Value& v);

    // Containers: `begin...` writes the header with a zero count and returns where the count sits;
    // after the members, `endCount` writes their number there.
    std::size_t beginArray();
    std::size_t beginDictionary();
    std::size_t beginObject(std::string_view className);
    // A member's key (dictionaries and objects); its value follows.
    void key(std::string_view k);
    void endCount(std::size_t at, std::uint32_t count);

private:
    void tag(Tag t) { out_.push_back(static_cast<std::uint8_t>(t)); }
    void bytes(std::string_view b);

    std::vector<std::uint8_t>& out_;
    std::vector<ArchivePiece>* const pieces_;
};

// One parsed value.
struct ArchiveNode {
    Tag tag = Tag::Nil;
    std::int64_t integer = 0;        // Integer; Error: the code
    double real = 0;                 // Double, Date
    std::string_view text;           // String, Data; Object: the class name; Error: the domain
    std::string_view description;    // Error
    std::vector<std::string_view> keys;  // Dictionary, Object: the members' keys
    std::vector<ArchiveNode> items;      // Array: the elements; Dictionary, Object: the members' values
    // Data: what keeps `text` alive, when the parsed bytes are shared (data values then refer to them).
    std::shared_ptr<const void> owner;
};

// Parses a whole archive into its top-level values. False (and `values` empty) when the bytes are not a
// well-formed archive within the limits, or memory ran out. When `owner` holds `bytes`, data values are
// decoded without copying.
bool parseArchive(std::string_view bytes, std::vector<ArchiveNode>& values, std::shared_ptr<const void> owner = nullptr);

}  // namespace platform::xpc
