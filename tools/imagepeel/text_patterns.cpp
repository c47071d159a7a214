#include "tools/imagepeel/text_patterns.hpp"

#include <algorithm>

namespace imagepeel {

namespace {

// "\s" of the ECMAScript grammar in the classic locale.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "." of the ECMAScript grammar: anything but a line terminator.
bool isAny(char c)
{
    return c != '\n' && c != '\r';
}

}  // namespace

std::optional<PackagePath> matchPackagePath(std::string_view path)
{
    constexpr std::string_view prefix = "/Volumes/";
    if (!path.starts_with(prefix))
        return std::nullopt;
    // Every character after the prefix is taken by a ".+" or is the separating "/".
    const std::string_view rest = path.substr(prefix.size());
    if (!std::all_of(rest.begin(), rest.end(), isAny))
        return std::nullopt;
    // The greedy first group ends at the last "/" that leaves both groups non-empty.
    if (rest.size() < 3)
        return std::nullopt;
    const std::size_t slash = rest.substr(0, rest.size() - 1).rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    return PackagePath{std::string(path.substr(0, prefix.size() + slash)),
                       std::string(rest.substr(slash + 1))};
}

std::optional<KeyValueLine> matchKeyValueLine(std::string_view line)
{
    // The leading and trailing "\s*" take every outer blank: the groups start and end with a non-blank.
    const auto first = std::find_if_not(line.begin(), line.end(), isBlank);
    if (first == line.end())
        return std::nullopt;
    const auto last = std::find_if_not(line.rbegin(), line.rend(), isBlank).base();
    const std::string_view body(first, last);

    // Both groups are made of "." characters only: a line terminator inside the body bounds where the
    // key may end and where the value may start.
    const std::size_t firstTerminator = std::find_if_not(body.begin(), body.end(), isAny) - body.begin();
    const std::size_t afterLastTerminator = body.rend() - std::find_if_not(body.rbegin(), body.rend(), isAny);

    // The separator is a ":" with blanks on both sides; the blank runs around it are taken whole by
    // "\s+". The greedy key ends as late as possible, so the last separator that leaves a valid key
    // and value wins.
    for (std::size_t colon = body.size(); colon-- > 0;) {
        if (body[colon] != ':' || colon == 0 || colon + 1 >= body.size() || !isBlank(body[colon - 1]) ||
            !isBlank(body[colon + 1]))
            continue;
        std::size_t keyEnd = colon - 1;
        while (keyEnd > 0 && isBlank(body[keyEnd - 1]))
            --keyEnd;
        std::size_t valueStart = colon + 1;
        while (valueStart < body.size() && isBlank(body[valueStart]))
            ++valueStart;
        // The key and the value start and end with the body's own non-blank ends or next to the
        // separator's blank runs, so only their lengths and terminators are left to check.
        if (keyEnd >= 3 && keyEnd <= firstTerminator && body.size() - valueStart >= 3 &&
            valueStart >= afterLastTerminator)
            return KeyValueLine{std::string(body.substr(0, keyEnd)), std::string(body.substr(valueStart))};
    }
    return std::nullopt;
}

}  // namespace imagepeel
