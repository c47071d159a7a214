// Shows arbitrary bytes as the provider shows a server's text (displayText), in both line modes and
// under a limit and a line count taken from the input, and checks what comes out: well-formed UTF-8 in
// which no control, format or separator character is left but the line feeds a record keeps, no more
// than the limit (and lines) before the cut's own words, and the same again when shown a second time.
// Nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/corvane/foundation/unicode.hpp"
#include "extension/tun/display_text.hpp"

namespace {

void check(std::string_view text, std::size_t limit, LineFeeds lineFeeds, std::size_t maxLines)
{
    const std::string shown = displayText(text, limit, lineFeeds, maxLines);
    const auto* p = reinterpret_cast<const unsigned char*>(shown.data());
    std::size_t lines = 0;
    std::size_t cutAt = shown.size();
    if (const auto cut = shown.rfind("... ["); cut != std::string::npos && shown.find(" bytes]", cut) != std::string::npos)
        cutAt = cut;
    for (std::size_t i = 0; i < shown.size();) {
        const std::size_t len = corvane::Unicode::well_formed_length(p + i, shown.size() - i);
        if (len == 0)
            std::abort();
        char32_t c = p[i] & (len == 1 ? 0x7f : 0x7f >> len);
        for (std::size_t k = 1; k < len; ++k)
            c = (c << 6) | (p[i + k] & 0x3f);
        const bool keptLineFeed = c == '\n' && lineFeeds == LineFeeds::Keep;
        if (isEscapedCodePoint(c) && !keptLineFeed)
            std::abort();
        if (keptLineFeed && i < cutAt)
            ++lines;
        i += len;
    }
    if (cutAt > limit || lines > maxLines)
        std::abort();
    if (cutAt == shown.size() && displayText(shown, SIZE_MAX, lineFeeds) != shown)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t limit = data[0] * 8u;
    const std::size_t maxLines = data[1] % 16;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    check(text, limit, LineFeeds::Escape, SIZE_MAX);
    check(text, limit, LineFeeds::Keep, maxLines);
    check(text, kDisplayTextLimit, LineFeeds::Escape, SIZE_MAX);
    return 0;
}
