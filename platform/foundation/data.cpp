/*
 * Makes a Data own or borrow its bytes. The constructors set owner_ to whatever keeps non-empty
 * bytes valid; noCopy leaves it null, which is how isBorrowed() and then retained() tell the two
 * apart.
 */
#include "platform/foundation/data.hpp"

#include <cstring>

namespace platform::foundation {

Data::Data(const void* bytes, std::size_t size)
{
    if (!bytes || size == 0)
        return;
    // The packet path makes one Data per packet read: count and bytes share one allocation.
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::memcpy(block.get(), bytes, size);
    bytes_ = block.get();
    size_ = size;
    owner_ = std::move(block);
}

Data::Data(std::vector<std::uint8_t> bytes)
{
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // Read after the move: the pointer must come from the shared vector, which is const and so
    // never reallocates.
    bytes_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
}

Data Data::noCopy(const void* bytes, std::size_t size)
{
    Data d;
    if (bytes && size > 0) {
        d.bytes_ = static_cast<const std::uint8_t*>(bytes);
        d.size_ = size;
    }
    return d;
}

Data Data::retained() const
{
    return isBorrowed() ? Data(bytes_, size_) : *this;
}

}  // namespace platform::foundation
