// Drives a growable buffer and a fixed one through random operation scripts; every operation either
// succeeds or throws BufferException, and the window always stays inside the storage.
#include "core/corvane/foundation/buffer.hpp"

#include <cstdint>
#include <cstdlib>

using namespace corvane;

namespace {
void check(const Buffer& b)
{
    if (b.offset() + b.size() > b.capacity())
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    BufferAllocated grow(8, BufAllocFlags::MAY_GROW | BufAllocFlags::ZERO_ON_FREE);
    BufferAllocated fixed(64);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        BufferAllocated& b = (data[i] & 0x80) ? grow : fixed;
        const std::size_t n = data[i + 1];
        try {
            switch (data[i] & 0x0f) {
            case 0: b.init_headroom(n); break;
            case 1: b.write(data, std::min(n, size)); break;
            case 2: b.prepend_alloc(n); break;
            case 3: b.advance(n); break;
            case 4: b.read_alloc(n); break;
            case 5: b.set_size(n); break;
            case 6: b.realign(n); break;
            case 7: b.push_back(static_cast<unsigned char>(n)); break;
            case 8: b.push_front(static_cast<unsigned char>(n)); break;
            case 9: (void)b[n]; break;
            case 10: b.reset(n, BufAllocFlags::MAY_GROW); break;
            case 11: { BufferAllocated copy(b); b = copy; } break;
            default: b.clear(); break;
            }
        } catch (const BufferException&) {
        }
        check(b);
    }
    return 0;
}
