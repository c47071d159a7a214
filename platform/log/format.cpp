/*
 * Turns a printf-style format and typed arguments into text in one pass from left to right. render
 * copies literal text and hands the position after a percent sign to parseDirective, which moves
 * it past the conversion; convert then checks the argument's kind and formats it. Numbers and
 * pointers go through snprintf with a small format rebuilt from the parsed parts, so the caller's
 * format itself is not handed to printf. Privacy is applied last, to the finished text.
 */
#include "platform/log/format.hpp"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace platform::log {

namespace {

constexpr std::string_view kBadArg = "<bad-arg>";
constexpr std::string_view kPrivate = "<private>";
constexpr std::string_view kNull = "(null)";

// Unmarked is kept apart from Public because its meaning depends on the conversion, which is
// parsed after the annotation.
enum class Privacy { Unmarked, Public, Private };

// One conversion, as parsed from the format.
struct Directive {
    Privacy privacy = Privacy::Unmarked;
    std::string flags;      // printf flags and width, kept for numbers
    int precision = -1;     // -1: none
    char conversion = '\0';
};

// Parses the conversion after a '%' at `pos`; advances `pos` past it. False for a malformed one
// (then `pos` is past the text that was read).
bool parseDirective(std::string_view format, std::size_t& pos, Directive& directive)
{
    if (pos < format.size() && format[pos] == '{') {
        const std::size_t close = format.find('}', pos);
        // Without a closing brace the end of the annotation is unknown, so the rest of the format
        // is consumed and the output ends with one "<bad-arg>".
        if (close == std::string_view::npos) {
            pos = format.size();
            return false;
        }
        std::string_view words = format.substr(pos + 1, close - pos - 1);
        // Words are separated by commas and trimmed of spaces. Unknown words are ignored, and the
        // last known one wins: "{private, public}" means public.
        while (!words.empty()) {
            const std::size_t comma = words.find(',');
            std::string_view word = words.substr(0, comma);
            while (!word.empty() && word.front() == ' ')
                word.remove_prefix(1);
            while (!word.empty() && word.back() == ' ')
                word.remove_suffix(1);
            if (word == "public")
                directive.privacy = Privacy::Public;
            else if (word == "private")
                directive.privacy = Privacy::Private;
            words = comma == std::string_view::npos ? std::string_view() : words.substr(comma + 1);
        }
        pos = close + 1;
    }
    while (pos < format.size() && std::string_view("-+ #0").find(format[pos]) != std::string_view::npos)
        directive.flags += format[pos++];
    // Flags and width share a bound of eight characters. A digit left over is then read as the
    // conversion character, which convert rejects.
    while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9' && directive.flags.size() < 8)
        directive.flags += format[pos++];
    if (pos < format.size() && format[pos] == '.') {
        ++pos;
        directive.precision = 0;
        // Stops once the value reaches 100, so it stays at 999 or below. In "%.1234f" the
        // precision is 123 and the 4 becomes the conversion, which gives "<bad-arg>".
        while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9' && directive.precision < 100)
            directive.precision = directive.precision * 10 + (format[pos++] - '0');
    }
    // Length modifiers are skipped, since the argument knows its own width and integers are
    // printed as 64-bit values.
    while (pos < format.size() && std::string_view("hlqLzjt").find(format[pos]) != std::string_view::npos)
        ++pos;
    if (pos >= format.size())
        return false;
    directive.conversion = format[pos++];
    return true;
}

// `value` must have exactly the type that `lengthAndConversion` names, because snprintf takes it
// as a variadic argument and cannot check it.
std::string printfNumber(const Directive& directive, const char* lengthAndConversion, auto value)
{
    // Flags "08", precision 3 and "f" build "%08.3f".
    std::string f = "%" + directive.flags;
    if (directive.precision >= 0) {
        // g++ 12 inlines `"literal" + std::string` into an insert whose length it cannot bound and reports a
        // copy past any object's size or copies that may overlap, a false report of that compiler's: both
        // warnings are off here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        f += "." + std::to_string(directive.precision);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    f += lengthAndConversion;
    char buffer[128];
    const int n = std::snprintf(buffer, sizeof buffer, f.c_str(), value);
    if (n < 0)
        return std::string(kBadArg);
    // snprintf returns the length without the terminator, so 127 characters still fit the buffer;
    // from 128 on the text is formatted again into one of exactly the needed size.
    if (static_cast<std::size_t>(n) < sizeof buffer)
        return std::string(buffer, static_cast<std::size_t>(n));
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), f.c_str(), value);
    return std::string(big.data(), static_cast<std::size_t>(n));
}

bool isInteger(const Arg& a)
{
    return a.kind() == Arg::Kind::Signed || a.kind() == Arg::Kind::Unsigned;
}

// The text of one argument under `directive`, or nullopt when the argument does not fit.
std::optional<std::string> convert(const Directive& directive, const Arg& a)
{
    // The kind is checked before the value is read, because each accessor reads a field that only
    // its own kind fills. Strings are returned whole: flags, width and precision have no effect on
    // %s and %@. An Error fits %@ but not %s.
    switch (directive.conversion) {
    case 'd':
    case 'i':
        if (!isInteger(a))
            return std::nullopt;
        return printfNumber(directive, PRId64, a.asSigned());
    case 'u':
        if (!isInteger(a))
            return std::nullopt;
        return printfNumber(directive, PRIu64, a.asUnsigned());
    case 'x':
        if (!isInteger(a))
            return std::nullopt;
        return printfNumber(directive, PRIx64, a.asUnsigned());
    case 'f':
        if (a.kind() != Arg::Kind::Double)
            return std::nullopt;
        return printfNumber(directive, "f", a.asDouble());
    case 'p':
        if (a.kind() == Arg::Kind::Null)
            return printfNumber(directive, "p", static_cast<const void*>(nullptr));
        if (a.kind() != Arg::Kind::Pointer)
            return std::nullopt;
        return printfNumber(directive, "p", a.asPointer());
    case 's':
        if (a.kind() == Arg::Kind::Null)
            return std::string(kNull);
        if (a.kind() != Arg::Kind::String)
            return std::nullopt;
        return std::string(a.asString());
    case '@':
        if (a.kind() == Arg::Kind::Null)
            return std::string(kNull);
        if (a.kind() == Arg::Kind::Error)
            return a.asError().description;
        if (a.kind() != Arg::Kind::String)
            return std::nullopt;
        return std::string(a.asString());
    default:
        return std::nullopt;
    }
}

bool privateByDefault(char conversion)
{
    return conversion == 's' || conversion == '@';
}

}  // namespace

std::int64_t Arg::asSigned() const
{
    if (kind_ == Kind::Signed)
        return signed_;
    // An unsigned value read as signed of its own width, as printf's %d would.
    if (bytes_ >= 8)
        return static_cast<std::int64_t>(unsigned_);
    // For a uint8_t of 200, bits is 8 and sign is 0x80; the sign bit is set, so the result is 200
    // - 256 = -56.
    const unsigned bits = bytes_ * 8;
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    const std::uint64_t value = unsigned_ & ((sign << 1) - 1);
    return value & sign ? static_cast<std::int64_t>(value) - static_cast<std::int64_t>(sign << 1)
                        : static_cast<std::int64_t>(value);
}

std::uint64_t Arg::asUnsigned() const
{
    if (kind_ == Kind::Unsigned)
        return unsigned_;
    // A signed value read as unsigned of its own width, as printf's %u would.
    const auto value = static_cast<std::uint64_t>(signed_);
    // An int of -1 is masked to 0xffffffff, so %x prints eight digits and not sixteen. Eight-byte
    // values skip the mask, as shifting by 64 would be undefined.
    return bytes_ >= 8 ? value : value & ((std::uint64_t{1} << (bytes_ * 8)) - 1);
}

std::string render(std::string_view format, std::initializer_list<Arg> args)
{
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    auto next = args.begin();
    std::size_t pos = 0;
    while (pos < format.size()) {
        const std::size_t percent = format.find('%', pos);
        if (percent == std::string_view::npos) {
            out.append(format.substr(pos));
            break;
        }
        out.append(format.substr(pos, percent - pos));
        pos = percent + 1;
        // "%%" is handled before parsing, so it uses up no argument.
        if (pos < format.size() && format[pos] == '%') {
            out += '%';
            ++pos;
            continue;
        }
        Directive directive;
        // Parsed before the arguments are checked, so that `pos` moves past the conversion even
        // when none is left for it. A lone percent sign at the end also fails here: "100%" renders
        // as "100<bad-arg>".
        const bool wellFormed = parseDirective(format, pos, directive);
        if (next == args.end()) {
            out.append(kBadArg);
            continue;
        }
        // The argument is used up even when its conversion is malformed or does not fit, which
        // keeps later ones aligned: "%y %d" with 1 and 2 gives "<bad-arg> 2".
        const Arg& arg = *next++;
        const auto text = wellFormed ? convert(directive, arg) : std::nullopt;
        if (!text) {
            out.append(kBadArg);
            continue;
        }
        // Decided after conversion, so a null string under a plain %s shows as "<private>" too;
        // "(null)" appears only where the value is public.
        const bool isPrivate = directive.privacy == Privacy::Private ||
                               (directive.privacy == Privacy::Unmarked && privateByDefault(directive.conversion));
        out.append(isPrivate ? std::string(kPrivate) : *text);
    }
    return out;
}

}  // namespace platform::log
