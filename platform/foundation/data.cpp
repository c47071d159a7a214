#include "platform/foundation/data.hpp"

namespace platform::foundation {

Data::Data(const void* bytes, std::size_t size)
    : Data(std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(bytes),
                                     static_cast<const std::uint8_t*>(bytes) + (bytes ? size : 0)))
{
}

Data::Data(std::vector<std::uint8_t> bytes)
{
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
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

Data Data::slice(std::shared_ptr<const void> owner, const std::uint8_t* bytes, std::size_t size)
{
    Data d;
    if (owner && bytes && size > 0) {
        d.bytes_ = bytes;
        d.size_ = size;
        d.owner_ = std::move(owner);
    }
    return d;
}

Data Data::retained() const
{
    return isBorrowed() ? Data(bytes_, size_) : *this;
}

}  // namespace platform::foundation
