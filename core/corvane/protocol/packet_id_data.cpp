#include "core/corvane/protocol/packet_id_data.hpp"

#include <algorithm>
#include <cstring>

namespace corvane {

void PacketIDDataReceive::init(const char* name, int unit, bool long_form)
{
    head_ = extent_ = highest_ = floor_ = 0;
    expire_ = 0;
    long_form_ = long_form;
    unit_ = unit;
    name_ = name ? name : "";
    std::memset(bitmap_, 0, sizeof bitmap_);
}

void PacketIDDataReceive::clear_bits(std::size_t pos, std::size_t count) noexcept
{
    while (count > 0) {
        pos %= WINDOW;
        const std::size_t run = std::min(count, WINDOW - pos);  // up to the end of the bitmap
        std::size_t p = pos;
        std::size_t left = run;
        // Single bits up to a byte boundary, whole bytes, then the bits of the last partial byte.
        for (; left > 0 && (p & 7) != 0; ++p, --left)
            bitmap_[p >> 3] &= static_cast<unsigned char>(~(1u << (p & 7)));
        std::memset(bitmap_ + (p >> 3), 0, left >> 3);
        p += left & ~std::size_t{7};
        for (left &= 7; left > 0; ++p, --left)
            bitmap_[p >> 3] &= static_cast<unsigned char>(~(1u << (p & 7)));
        pos += run;
        count -= run;
    }
}

Error::Type PacketIDDataReceive::test_add(std::uint64_t id, std::time_t now) noexcept
{
    // The floor only moves after a pause: a packet older than the last one before the pause is stale.
    if (now >= expire_)
        floor_ = highest_;
    expire_ = now + EXPIRE_SECONDS;

    if (id == 0)
        return Error::PKTID_INVALID;

    if (id > highest_) {
        const std::uint64_t delta = id - highest_;
        if (delta >= WINDOW) {
            head_ = 0;
            extent_ = WINDOW;
            std::memset(bitmap_, 0, sizeof bitmap_);
        } else {
            head_ = (head_ + WINDOW - delta) % WINDOW;
            // The skipped ids, between the new head and the old one, have not been received.
            clear_bits(static_cast<std::size_t>(head_) + 1, static_cast<std::size_t>(delta) - 1);
            extent_ = std::min<std::uint64_t>(extent_ + delta, WINDOW);
        }
        set_bit(static_cast<std::size_t>(head_));
        highest_ = id;
        return Error::SUCCESS;
    }

    const std::uint64_t d = highest_ - id;
    if (d >= extent_)
        return Error::PKTID_BACKTRACK;
    if (id <= floor_)
        return Error::PKTID_EXPIRE;
    const std::size_t pos = static_cast<std::size_t>((head_ + d) % WINDOW);
    if (bit(pos))
        return Error::PKTID_REPLAY;
    set_bit(pos);
    return Error::SUCCESS;
}

}  // namespace corvane
