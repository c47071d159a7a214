// Feeds imagepeel's readers with outside input: image tails to the profile-trailer reader, text to the
// property-list reader and to the alias reader. None may crash or read outside its input, an extracted
// profile must fit in front of its trailer, and the pattern scans must agree with the regular
// expressions they stand for.
#include "fuzz/oracles/regex_reference.hpp"
#include "tools/imagepeel/hdiutil_output.hpp"
#include "tools/imagepeel/profile_trailer.hpp"
#include "tools/imagepeel/text_patterns.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

using namespace imagepeel;

namespace {

// The backtracking reference is slow and deeply recursive on long text; short lines are enough to
// cover every branch of the scans.
constexpr std::size_t kMaxComparedLength = 64;

using Groups = std::optional<std::pair<std::string, std::string>>;

void compareWithRegex(const std::string& text)
{
    static const fuzz_oracle::RegexReference packagePath{kPackagePathExpression};
    static const fuzz_oracle::RegexReference keyValueLine{kKeyValueLineExpression};
    if (text.size() > kMaxComparedLength)
        return;
    const auto path = matchPackagePath(text);
    const Groups pathGroups = path ? Groups(std::make_pair(path->volume, path->package)) : std::nullopt;
    const auto line = matchKeyValueLine(text);
    const Groups lineGroups = line ? Groups(std::make_pair(line->key, line->value)) : std::nullopt;
    if (pathGroups != packagePath.match(text) || lineGroups != keyValueLine.match(text))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::ostringstream messages;
    switch (data[0] % 3) {
    case 0: {
        std::istringstream image(input);
        const ExtractedProfile profile = readProfileFrom(image, "fuzz.dmg", messages, messages);
        if (profile.found && profile.bytes.size() + 528 > input.size())
            std::abort();
        if (!profile.found && !profile.bytes.empty())
            std::abort();
        break;
    }
    case 1:
        (void)getImageInfoFromPlist(input, messages, messages);
        break;
    default: {
        (void)getImageAliases(input);
        std::istringstream lines(input);
        for (std::string line; std::getline(lines, line);)
            compareWithRegex(line);
        break;
    }
    }
    return 0;
}
