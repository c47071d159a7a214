// Drives a growable buffer and a fixed one through random operation scripts; every operation either
// succeeds or throws BufferException and leaves the buffer as it was, and the window always stays
// inside the storage. Lengths are small or, with bit 0x40 of the operation byte, near SIZE_MAX, so that
// every check whose sum with the window's end would wrap is reached.
#include "core/corvane/foundation/buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace corvane;

namespace {
struct State {
    const unsigned char* storage;
    std::size_t offset, size, capacity;

    explicit State(const Buffer& b) : storage(b.c_data_raw()), offset(b.offset()), size(b.size()), capacity(b.capacity()) {}
    bool operator==(const State&) const = default;
};

void check(const Buffer& b)
{
    if (b.offset() > b.capacity() || b.size() > b.capacity() - b.offset())
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    BufferAllocated grow(8, BufAllocFlags::MAY_GROW | BufAllocFlags::ZERO_ON_FREE);
    BufferAllocated fixed(64);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        BufferAllocated& b = (data[i] & 0x80) ? grow : fixed;
        const std::size_t n = (data[i] & 0x40) ? SIZE_MAX - data[i + 1] : data[i + 1];
        const State before(b);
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
            case 12: b.write_alloc(n); break;
            case 13: b.inc_size(n); break;
            case 14: b.resize(n); break;
            default: b.clear(); break;
            }
        } catch (const BufferException&) {
            if (!(State(b) == before))
                std::abort();
        }
        check(b);
    }
    return 0;
}
