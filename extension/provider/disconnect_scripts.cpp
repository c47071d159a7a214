#include "extension/provider/disconnect_scripts.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include "core/corvane/foundation/base64.hpp"
#include "platform/foundation/unicode.hpp"

namespace {

constexpr std::string_view kEchoTag = "[echo]";

// One echo entry: its status and payload groups, and where the match ends.
struct EchoEntry {
    std::string_view status;
    std::string_view payload;
    std::size_t end;
};

// Why a candidate did not match: the scan goes on at the next position, or stops because no later
// position can match either (no "]" is left in the text).
enum class Miss { TryNext, NoneLater };

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Length of the digit run at `pos` (0 when there is none).
std::size_t digitRun(std::string_view text, std::size_t pos)
{
    std::size_t n = 0;
    while (pos + n < text.size() && isDigit(text[pos + n]))
        ++n;
    return n;
}

// Matches the expression at `pos`, where "[echo]" has been found. Every part is deterministic (a digit
// run stops at ":", the payload at the first "]"), so the first way to match is the only one.
std::optional<EchoEntry> matchAt(std::string_view text, std::size_t pos, Miss& miss)
{
    miss = Miss::TryNext;
    std::size_t i = pos + kEchoTag.size();
    if (i + 1 >= text.size() || !isSpace(text[i]) || text[i + 1] != '[')
        return std::nullopt;
    i += 2;
    const std::size_t counter = digitRun(text, i);
    if (counter == 0 || i + counter >= text.size() || text[i + counter] != ':')
        return std::nullopt;
    i += counter + 1;
    const std::size_t statusLen = digitRun(text, i);
    if (statusLen == 0 || i + statusLen >= text.size() || text[i + statusLen] != ':')
        return std::nullopt;
    const std::string_view status = text.substr(i, statusLen);
    i += statusLen + 1;
    const std::size_t close = text.find(']', i);
    if (close == std::string_view::npos) {
        miss = Miss::NoneLater;
        return std::nullopt;
    }
    if (close == i)
        return std::nullopt;
    return EchoEntry{status, text.substr(i, close - i), close + 1};
}

// Whether a status-0 payload names a script for this platform, or cannot be read at all.
bool payloadNamesScript(std::string_view payload)
{
    const std::string_view encoded = payload.substr(0, payload.find('.'));
    if (encoded.empty())
        return true;
    static const corvane::Base64 codec;
    std::string name;
    try {
        name = codec.decode(encoded);
    } catch (const corvane::Base64::base64_decode_error&) {
        return true;
    }
    if (!platform::foundation::isValidUTF8(name))
        return true;
    const std::string_view view(name);
    return view.starts_with("script.mac.") || view.starts_with("script.all.");
}

}  // namespace

bool hasDisconnectScripts(std::string_view options)
{
    std::size_t from = 0;
    while (from < options.size()) {
        const std::size_t pos = options.find(kEchoTag, from);
        if (pos == std::string_view::npos)
            return false;
        Miss miss;
        const std::optional<EchoEntry> entry = matchAt(options, pos, miss);
        if (!entry) {
            if (miss == Miss::NoneLater)
                return false;
            from = pos + 1;
            continue;
        }
        if (entry->status == "0" && payloadNamesScript(entry->payload))
            return true;
        from = entry->end;
    }
    return false;
}
