// Random IP packets through the MSS clamp and the ICMP packet-too-big generators. The clamp changes at
// most the two bytes of one MSS value and the two checksum bytes, and never the length; a generator that
// answers true leaves a reply whose checksums verify, and one that answers false leaves the packet as
// it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/corvane/protocol/ip_checksum.hpp"
#include "core/corvane/protocol/mssfix.hpp"
#include "core/corvane/protocol/ptb.hpp"

using namespace corvane;

namespace {

BufferAllocated with_headroom(const std::uint8_t* data, std::size_t size, std::size_t headroom)
{
    BufferAllocated buf(headroom + size + 8);
    buf.init_headroom(headroom);
    buf.write(data, size);
    return buf;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::uint16_t value = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::size_t headroom = data[2];  // 0 to 255: below and above what the replies need
    data += 3;
    size -= 3;

    BufferAllocated clamp = with_headroom(data, size, 16);
    MSSFix::mssfix(clamp, value);
    check(clamp.size() == size);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < size; ++i)
        changed += clamp.c_data()[i] != data[i];
    check(changed <= 4);

    BufferAllocated v4 = with_headroom(data, size, headroom);
    if (Ptb::generate_icmp4_ptb(v4, value)) {
        check(v4.size() == 56 && IPChecksum::checksum(v4.c_data(), 20) == 0 &&
              IPChecksum::checksum(v4.c_data() + 20, 36) == 0);
    } else {
        check(v4.size() == size && v4.offset() == headroom && (size == 0 || std::memcmp(v4.c_data(), data, size) == 0));
    }

    BufferAllocated v6 = with_headroom(data, size, headroom);
    if (Ptb::generate_icmp6_ptb(v6, value)) {
        check(v6.size() >= 48 && v6.size() <= 48 + size && IPChecksum::icmp6_checksum(v6.c_data(), v6.size()) == 0);
    } else {
        check(v6.size() == size && v6.offset() == headroom && (size == 0 || std::memcmp(v6.c_data(), data, size) == 0));
    }
    return 0;
}
