#pragma once
// Buffer steps that every data channel takes on its packets.

#include <cstddef>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane {

// Opens n bytes in front of the packet for a header, first moving the packet back when its headroom is
// shorter. Throws BufferException buffer_headroom (nothing changed) when the capacity does not allow it.
inline unsigned char* prepend_room(Buffer& buf, std::size_t n)
{
    buf.realign(n);
    return buf.prepend_alloc(n);
}

}  // namespace corvane
