// The LZO1X decoder against liblzo2's safe decoder on the same bytes: both must give the same verdict
// and, on success, the same output. The one intended difference: an end marker whose length field is
// not 1 is refused here and accepted by liblzo2.
#include <lzo/lzo1x.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/corvane/protocol/lzo1x_decompress.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready || size < 2)
        return 0;
    // The first two bytes choose the output room, so that output overruns are reached too.
    const std::size_t room = (std::size_t{data[0]} << 8 | data[1]) + 1;
    const unsigned char* in = data + 2;
    const std::size_t in_len = size - 2;

    std::vector<unsigned char> ours(room), theirs(room);
    std::size_t our_len = room;
    const int our_result = lzo1x_decompress_safe(in, in_len, ours.data(), our_len);
    if (our_len > room)
        std::abort();
    if (in_len > LZO::MAX_INPUT_SIZE) {
        if (our_result != LZO::INPUT_TOO_LONG)
            std::abort();
        return 0;
    }
    lzo_uint their_len = room;
    const int their_result = lzo1x_decompress_safe(in, in_len, theirs.data(), &their_len, nullptr);

    if (our_result == LZO::INVALID_ENCODING)
        return 0;
    if ((our_result == LZO::OK) != (their_result == LZO_E_OK))
        std::abort();
    if (our_result == LZO::OK && (our_len != their_len || std::memcmp(ours.data(), theirs.data(), our_len) != 0))
        std::abort();
    return 0;
}
