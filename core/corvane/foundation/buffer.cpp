/*
 * Carries the failing, allocating and releasing side of the buffers; the window operations stay
 * inline in the header. Writes that lack room reach resize, and reset reaches reset_impl: a plain
 * view answers both by throwing, an owning buffer by replacing its storage. New storage comes from
 * allocate and old storage leaves through free_storage, which acts on the flags and capacity still
 * set at that moment. Both replacing operations therefore allocate first, release second and
 * update the fields last.
 */
#include "core/corvane/foundation/buffer.hpp"

#include <algorithm>

namespace corvane {

BufferException::BufferException(Status status, const std::string& detail) : status_(status)
{
    text_ = status_string(status);
    text_ += " : ";
    text_ += detail;
}

const char* BufferException::what() const noexcept
{
    // The constructor that takes only a status leaves text_ empty, so the bare status name stands
    // in.
    return text_.empty() ? status_string(status_) : text_.c_str();
}

const char* BufferException::status_string(Status status) noexcept
{
    // Indexed by Status, so the entries must keep the enum's order.
    static constexpr const char* names[] = {
        "buffer_full",         "buffer_headroom",    "buffer_underflow",
        "buffer_overflow",     "buffer_offset",      "buffer_index",
        "buffer_const_index",  "buffer_push_front_headroom", "buffer_no_reset_impl",
        "buffer_pop_back",     "buffer_set_size",    "buffer_range",
    };
    return status < std::size(names) ? names[status] : "buffer_???";
}

template <typename T>
void ConstBufferType<T>::reset_impl(std::size_t, std::uint32_t)
{
    throw BufferException(BufferException::buffer_no_reset_impl);
}

template <typename T>
void ConstBufferType<T>::resize(std::size_t new_capacity)
{
    // A view cannot grow: a request within its capacity passes silently, a larger one throws.
    if (new_capacity > capacity_)
        buffer_full_error(new_capacity, false);
}

template <typename T>
void ConstBufferType<T>::buffer_full_error(std::size_t new_capacity, bool allocated) const
{
    throw BufferException(BufferException::buffer_full,
                          "allocated=" + std::to_string(allocated ? 1 : 0) + " size=" + std::to_string(size_) +
                              " offset=" + std::to_string(offset_) + " capacity=" + std::to_string(capacity_) +
                              " newcap=" + std::to_string(new_capacity));
}

template <typename T>
T* BufferAllocatedType<T>::allocate(std::size_t capacity, std::uint32_t flags)
{
    // Capacity 0 yields a null pointer, which is why the copies below are skipped for an empty
    // window.
    if (!capacity)
        return nullptr;
    if (capacity > max_capacity)
        throw BufferException(BufferException::buffer_full,
                              "newcap=" + std::to_string(capacity) + " max=" + std::to_string(max_capacity));
    return (flags & BufAllocFlags::ZERO_ON_ALLOC) ? new T[capacity]() : new T[capacity];
}

template <typename T>
BufferAllocatedType<T>::BufferAllocatedType(std::size_t capacity, std::uint32_t flags) : flags_(flags)
{
    this->data_ = allocate(capacity, flags);
    this->capacity_ = capacity;
    this->size_ = (flags & BufAllocFlags::START_FULL) ? capacity : 0;
}

template <typename T>
BufferAllocatedType<T>::BufferAllocatedType(const T* data, std::size_t size, std::uint32_t flags)
    : BufferAllocatedType(size, flags)
{
    if (size)
        std::memcpy(this->data_, data, size * sizeof(T));
    // Overrides the size the delegated constructor chose, which is 0 without START_FULL.
    this->size_ = size;
}

template <typename T>
BufferAllocatedType<T>::BufferAllocatedType(const ConstBufferType<T>& o, std::uint32_t flags) : flags_(flags)
{
    this->data_ = allocate(o.capacity(), flags);
    this->capacity_ = o.capacity();
    this->offset_ = o.offset();
    this->size_ = o.size();
    // Headroom and tailroom keep their extent but not their contents.
    if (o.size())
        std::memcpy(this->data_ + this->offset_, o.c_data(), o.size() * sizeof(T));
}

template <typename T>
BufferAllocatedType<T>::BufferAllocatedType(const BufferAllocatedType& o)
    : BufferAllocatedType(static_cast<const ConstBufferType<T>&>(o), o.flags_ & BufAllocFlags::ZERO_ON_FREE)
{
}

template <typename T>
BufferAllocatedType<T>::BufferAllocatedType(BufferAllocatedType&& o) noexcept
{
    swap(o);
}

template <typename T>
BufferAllocatedType<T>& BufferAllocatedType<T>::operator=(const BufferAllocatedType& o)
{
    if (this != &o) {
        // Copying first means a failed allocation leaves this buffer untouched; after the swap,
        // tmp releases the old storage under its old flags.
        BufferAllocatedType tmp(o);
        swap(tmp);
    }
    return *this;
}

template <typename T>
BufferAllocatedType<T>& BufferAllocatedType<T>::operator=(BufferAllocatedType&& o) noexcept
{
    if (this != &o) {
        clear_storage();
        // Cleared before the swap so that the source ends up like a default-constructed buffer
        // instead of inheriting this one's flags.
        flags_ = 0;
        swap(o);
    }
    return *this;
}

template <typename T>
void BufferAllocatedType<T>::swap(BufferAllocatedType& o) noexcept
{
    std::swap(this->data_, o.data_);
    std::swap(this->offset_, o.offset_);
    std::swap(this->size_, o.size_);
    std::swap(this->capacity_, o.capacity_);
    std::swap(flags_, o.flags_);
}

template <typename T>
void BufferAllocatedType<T>::free_storage() noexcept
{
    if (this->data_) {
        // The length covers the whole storage, not just the window, so capacity_ must still
        // describe the old block here.
        detail::before_storage_release(this->data_, this->capacity_ * sizeof(T),
                                       (flags_ & BufAllocFlags::ZERO_ON_FREE) != 0);
        delete[] this->data_;
        this->data_ = nullptr;
    }
}

template <typename T>
void BufferAllocatedType<T>::clear_storage() noexcept
{
    free_storage();
    this->offset_ = this->size_ = this->capacity_ = 0;
}

template <typename T>
void BufferAllocatedType<T>::reset_impl(std::size_t capacity, std::uint32_t flags)
{
    // A refused or failed allocation throws here, while the old storage is still in place.
    T* fresh = allocate(capacity, flags);
    // The old storage goes with the old flags: a secret it held is wiped even if the new flags say not.
    free_storage();
    this->data_ = fresh;
    this->capacity_ = capacity;
    this->offset_ = 0;
    this->size_ = (flags & BufAllocFlags::START_FULL) ? capacity : 0;
    flags_ = flags;
}

template <typename T>
void BufferAllocatedType<T>::resize(std::size_t needed)
{
    if (needed <= this->capacity_)
        return;
    const std::size_t doubled = this->capacity_ > SIZE_MAX / 2 ? SIZE_MAX : this->capacity_ * 2;
    // Growth at least doubles, so repeated small appends rarely reallocate: capacity 1000 with
    // 1100 needed becomes 2000.
    std::size_t new_capacity = std::max(needed, doubled);
    if (!(flags_ & BufAllocFlags::MAY_GROW) || needed > max_capacity)
        this->buffer_full_error(new_capacity, true);
    // Doubling stops at the limit; only a need beyond it fails.
    new_capacity = std::min(new_capacity, max_capacity);
    T* fresh = allocate(new_capacity, flags_);
    // The window keeps its offset, so headroom survives growth, but pointers into the old storage
    // become invalid.
    if (this->size_)
        std::memcpy(fresh + this->offset_, this->data_ + this->offset_, this->size_ * sizeof(T));
    free_storage();
    this->data_ = fresh;
    this->capacity_ = new_capacity;
}

// The member bodies above are visible only here, so another element type needs its own
// instantiations in this place.
template class ConstBufferType<unsigned char>;
template class BufferType<unsigned char>;
template class BufferAllocatedType<unsigned char>;

}  // namespace corvane
