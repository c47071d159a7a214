#include "core/corvane/protocol/app_control.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/unicode.hpp"

namespace corvane {

namespace {

constexpr std::string_view malformed = "Discarding malformed custom app control message";

// Room an "ACC" message needs besides the protocol name and the fragment: "ACC," and three more commas,
// the flags and up to eight length digits.
constexpr std::int64_t frame_overhead = 15;

// The fragment length field: one or more decimal digits whose value is the fragment's byte length.
bool length_matches(std::string_view field, std::size_t size) noexcept
{
    if (field.empty())
        return false;
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > size)  // also keeps the sum far from overflow
            return false;
    }
    return value == size;
}

// Length of the longest prefix of the valid UTF-8 `text` that holds at most `max` bytes and ends on a
// character boundary.
std::size_t utf8_cut(std::string_view text, std::size_t max) noexcept
{
    if (text.size() <= max)
        return text.size();
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

}  // namespace

std::vector<std::string> AppControlSettings::format_message(const std::string& protocol,
                                                            const std::string& message) const
{
    if (std::find(protocols.begin(), protocols.end(), protocol) == protocols.end())
        throw std::invalid_argument("protocol [" + protocol + "] is not supported by peer");

    // 64-bit: msg_size may be as large as 2^31 - 1, and the Base64 step multiplies it by 6.
    std::int64_t fragment = std::int64_t{msg_size} - static_cast<std::int64_t>(protocol.size()) - frame_overhead;
    bool as_text = allow_ascii && Unicode::is_valid_utf8(message, Unicode::UTF8_NO_CTRL);
    if (!as_text) {
        if (!allow_base64)
            throw std::invalid_argument("no encoding available to encode app custom control message");
        fragment = fragment * 6 / 8 - 1;  // so that the encoded fragment stays within the limit
    }

    std::vector<std::string> out;
    if (message.empty())
        return out;
    if (fragment <= 0)
        throw std::invalid_argument("no room for a custom app control fragment");

    const char flag = as_text ? 'A' : '6';
    const std::string_view rest_all(message);
    for (std::size_t pos = 0; pos < rest_all.size();) {
        const std::string_view rest = rest_all.substr(pos);
        const std::size_t max = static_cast<std::size_t>(std::min<std::int64_t>(fragment, rest.size()));
        // Text pieces end on a character boundary so that every control message is valid UTF-8 on its own.
        const std::size_t take = as_text ? utf8_cut(rest, max) : max;
        if (take == 0)
            throw std::invalid_argument("no room for a custom app control fragment");
        const std::string piece = as_text ? std::string(rest.substr(0, take)) : base64->encode(rest.substr(0, take));
        pos += take;

        std::string text = "ACC," + protocol + "," + std::to_string(piece.size()) + ",";
        text += flag;
        if (pos < rest_all.size())
            text += 'F';
        text += ',';
        text += piece;
        out.push_back(std::move(text));
    }
    return out;
}

bool AppControlReassembly::receive(std::string_view msg)
{
    if (buffer_.empty() && buffer_.capacity() < 256)
        buffer_.reserve(256);

    // Five fields: the fifth (the fragment) keeps any further commas.
    std::string_view fields[5];
    std::size_t count = 0;
    std::string_view rest = msg;
    while (count < 4) {
        const std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos)
            break;
        fields[count++] = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
    }
    if (count < 4 || fields[0] != "ACC")
        throw parse_acc_message(malformed);
    fields[4] = rest;
    const std::string_view protocol = fields[1];
    const std::string_view fragment = fields[4];
    if (!length_matches(fields[2], fragment.size()))
        throw parse_acc_message(malformed);

    bool base64_flag = false, text_flag = false, more = false;
    for (const char c : fields[3]) {
        if (c == '6')
            base64_flag = true;
        else if (c == 'A')
            text_flag = true;
        else if (c == 'F')
            more = true;
        else
            throw parse_acc_message(std::string(malformed) + ". Unknown flag '" + c + "' in message found");
    }
    if (base64_flag == text_flag)
        throw parse_acc_message(std::string(malformed) + ". Unknown or no encoding flag in message found");

    const std::string decoded = base64_flag ? base64->decode(fragment) : std::string();
    const std::string_view bytes = base64_flag ? std::string_view(decoded) : fragment;

    if (collecting_ && protocol != protocol_)
        throw parse_acc_message("custom app control framing error: message with different protocol and "
                                "previous fragmented message not finished");
    if (bytes.size() > app_control_message_limit - buffer_.size())
        throw parse_acc_message("custom app control message too large");

    buffer_.append(bytes);
    protocol_ = protocol;
    collecting_ = more;
    return !more;
}

std::pair<std::string, std::string> AppControlReassembly::take_message()
{
    std::pair<std::string, std::string> message(std::move(protocol_), std::move(buffer_));
    buffer_ = std::string();
    protocol_.clear();
    collecting_ = false;
    return message;
}

}  // namespace corvane
