// Feeds arbitrary bytes to the property-list reader that bundles use for their Info.plist: every input
// either yields a value or is refused, never a crash, and reading the same bytes twice gives the same
// value.
#include "platform/foundation/property_list.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace platform::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = parsePropertyList(text);
    const auto second = parsePropertyList(text);
    if (first.has_value() != second.has_value() || (first && !(*first == *second)))
        std::abort();
    return 0;
}
