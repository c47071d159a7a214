// Feeds arbitrary text to the address and address/mask parsers: each either succeeds or throws its own
// exception, and every address that parses renders to text that parses back to the same address.
#include "core/corvane/foundation/addr_mask_pair.hpp"
#include "core/corvane/foundation/ip_addr.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const IP::Addr a = IP::Addr::from_string(text, "fuzz");
        if (!(IP::Addr::from_string(a.to_string()) == a))
            std::abort();
    } catch (const IP::ip_exception&) {
    }
    try {
        const IP::AddrMaskPair p = IP::AddrMaskPair::from_string(text, "fuzz");
        if (p.addr.version() != p.netmask.version())
            std::abort();
        (void)(p.addr & p.netmask).to_string();
    } catch (const IP::AddrMaskPair::addr_pair_mask_parse_error&) {
    }
    return 0;
}
