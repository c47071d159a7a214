#pragma once
// Byte buffers with headroom: the unit in which packets, TLS records and key material move between the
// transports, the protocol engine, the data channel and the tunnel. A buffer is a window (offset, size)
// inside storage of some capacity; each layer prepends its header into the room in front of the window
// and cuts its header off the front by advancing the window, so a packet is copied only when a layer must
// keep its own copy.
//
// Every check throws BufferException before it changes anything, so a failed operation leaves the buffer
// as it was. The checks compare a length with the room left (`n > capacity - offset - size`) rather than
// adding it to the window's end, so a length near SIZE_MAX fails like any other too-large one instead of
// wrapping around. Buffers are not synchronised; they belong to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/storage_release.hpp"

namespace corvane {

class BufferException : public std::exception {
public:
    enum Status : std::uint32_t {
        buffer_full = 0,
        buffer_headroom,
        buffer_underflow,
        buffer_overflow,
        buffer_offset,
        buffer_index,
        buffer_const_index,
        buffer_push_front_headroom,
        buffer_no_reset_impl,
        buffer_pop_back,
        buffer_set_size,
        buffer_range,
    };

    explicit BufferException(Status status) noexcept : status_(status) {}
    // Text "<status name> : <detail>".
    BufferException(Status status, const std::string& detail);

    Status status() const noexcept { return status_; }
    const char* what() const noexcept override;
    // Name of a status; "buffer_???" for an unknown value.
    static const char* status_string(Status status) noexcept;

private:
    Status status_;
    std::string text_;
};

// Flags of an owning buffer.
namespace BufAllocFlags {
enum : std::uint32_t {
    NO_FLAGS = 0,
    ZERO_ON_ALLOC = 1,  // new storage is filled with zeros
    ZERO_ON_FREE = 2,   // storage is wiped whenever it is released (holds secrets)
    MAY_GROW = 4,       // writing past the capacity grows the storage instead of failing
    START_FULL = 8,     // at allocation the size is set to the capacity
};
}

// A window over storage that the buffer does not own. Its read operations move the window only.
template <typename T>
class ConstBufferType {
public:
    using value_type = T;

    ConstBufferType() noexcept = default;
    // A view over `capacity` elements; the window covers them all when `filled`, none otherwise.
    ConstBufferType(const T* data, std::size_t capacity, bool filled) noexcept
        : data_(const_cast<T*>(data)), size_(filled ? capacity : 0), capacity_(capacity)
    {
    }
    virtual ~ConstBufferType() = default;

    ConstBufferType(const ConstBufferType&) = default;
    ConstBufferType& operator=(const ConstBufferType&) = default;

    const T* c_data() const noexcept { return data_ + offset_; }
    const T* c_data_raw() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool defined() const noexcept { return size_ > 0; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t offset() const noexcept { return offset_; }
    std::size_t headroom() const noexcept { return offset_; }
    // Room behind the window (the window always lies inside the storage).
    std::size_t remaining() const noexcept { return capacity_ - offset_ - size_; }
    std::size_t tailroom() const noexcept { return remaining(); }
    // Largest window that fits behind the current offset.
    std::size_t max_size() const noexcept { return capacity_ - offset_; }

    const T& operator[](std::size_t i) const
    {
        if (i >= size_)
            throw BufferException(BufferException::buffer_const_index);
        return data_[offset_ + i];
    }
    const T& front() const { return (*this)[0]; }
    const T& back() const
    {
        if (size_ == 0)
            throw BufferException(BufferException::buffer_const_index);
        return data_[offset_ + size_ - 1];
    }

    // Returns the first n elements of the window and moves the window past them.
    const T* read_alloc(std::size_t n)
    {
        if (n > size_)
            throw BufferException(BufferException::buffer_underflow);
        const T* p = data_ + offset_;
        offset_ += n;
        size_ -= n;
        return p;
    }
    void read(T* out, std::size_t n)
    {
        const T* p = read_alloc(n);
        if (n)  // an empty buffer may have no storage: no copy from a null pointer
            std::memcpy(out, p, n * sizeof(T));
    }
    T pop_front() { return *read_alloc(1); }
    void advance(std::size_t n)
    {
        if (n > size_)
            throw BufferException(BufferException::buffer_overflow);
        offset_ += n;
        size_ -= n;
    }

    // --- Reading untrusted bytes (byte buffers) ---
    // Each read checks the window's length first. On success it returns the value and moves the window
    // past what it read; on failure it throws BufferException buffer_underflow and moves nothing.
    // Integers are big-endian (network byte order).

    std::uint8_t read_u8() { return static_cast<std::uint8_t>(read_be<1>()); }
    std::uint16_t read_u16() { return static_cast<std::uint16_t>(read_be<2>()); }
    std::uint32_t read_u24() { return static_cast<std::uint32_t>(read_be<3>()); }
    std::uint32_t read_u32() { return static_cast<std::uint32_t>(read_be<4>()); }
    std::uint64_t read_u64() { return read_be<8>(); }
    // Copies out.size() elements into `out`.
    void read_bytes(std::span<T> out) { read(out.data(), out.size()); }
    // The next n elements as a window of their own (over the same storage, not copied).
    ConstBufferType read_window(std::size_t n)
    {
        const T* p = read_alloc(n);
        return ConstBufferType(p, n, true);
    }

    // A field of LengthBytes (1-4) big-endian length followed by that many elements: `parse` gets the
    // field's own window and must read it to its end. Returns what parse returns and moves past the
    // whole field. Throws buffer_underflow when the length or the field is cut short, when parse reads
    // past the field's end, or when it leaves part of the field unread; an exception of parse passes
    // through. On every failure this window has not moved.
    template <std::size_t LengthBytes, typename Parse>
    auto read_prefixed(Parse&& parse)
    {
        static_assert(LengthBytes >= 1 && LengthBytes <= 4, "a field length has 1 to 4 bytes");
        ConstBufferType rest(*this);
        ConstBufferType field = rest.read_window(static_cast<std::size_t>(rest.template read_be<LengthBytes>()));
        const auto commit = [&] {
            if (!field.empty())
                throw BufferException(BufferException::buffer_underflow,
                                      std::to_string(field.size()) + " bytes of a length-prefixed field left unread");
            offset_ = rest.offset_;
            size_ = rest.size_;
        };
        if constexpr (std::is_void_v<std::invoke_result_t<Parse&, ConstBufferType&>>) {
            parse(field);
            commit();
        } else {
            auto result = parse(field);
            commit();
            return result;
        }
    }

    bool operator==(const ConstBufferType& o) const noexcept
    {
        return size_ == o.size_ && (size_ == 0 || std::memcmp(c_data(), o.c_data(), size_ * sizeof(T)) == 0);
    }
    std::string to_string() const { return std::string(reinterpret_cast<const char*>(c_data()), size_); }

    // Make sure the storage holds at least `min_capacity` elements (may replace storage and flags).
    virtual void reset_impl(std::size_t min_capacity, std::uint32_t flags);
    // Make room for `new_capacity` elements, or fail with buffer_full.
    virtual void resize(std::size_t new_capacity);

protected:
    [[noreturn]] void buffer_full_error(std::size_t new_capacity, bool allocated) const;

    template <std::size_t N>
    std::uint64_t read_be()
    {
        static_assert(sizeof(T) == 1, "typed reads are for byte buffers");
        const T* p = read_alloc(N);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < N; ++i)
            v = (v << 8) | static_cast<std::uint8_t>(p[i]);
        return v;
    }
    // The capacity that n more elements behind the window need; SIZE_MAX (which no storage reaches)
    // when that sum does not fit in a size_t.
    std::size_t capacity_for(std::size_t n) const noexcept
    {
        return n > SIZE_MAX - offset_ - size_ ? SIZE_MAX : offset_ + size_ + n;
    }

    T* data_ = nullptr;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A writable window over storage that the buffer does not own.
template <typename T>
class BufferType : public ConstBufferType<T> {
    using Base = ConstBufferType<T>;

public:
    BufferType() noexcept = default;
    BufferType(T* data, std::size_t capacity, bool filled) noexcept : Base(data, capacity, filled) {}

    T* data() noexcept { return this->data_ + this->offset_; }
    T* data_raw() noexcept { return this->data_; }
    using Base::operator[];
    T& operator[](std::size_t i)
    {
        if (i >= this->size_)
            throw BufferException(BufferException::buffer_const_index);
        return this->data_[this->offset_ + i];
    }

    // Empties the window and places it n elements into the storage.
    void init_headroom(std::size_t n)
    {
        if (n > this->capacity_)
            throw BufferException(BufferException::buffer_headroom);
        this->offset_ = n;
        this->size_ = 0;
    }
    // Moves the window's contents so that at least h elements of headroom are free.
    void realign(std::size_t h)
    {
        if (this->offset_ >= h)
            return;
        if (h > this->capacity_ - this->size_)
            throw BufferException(BufferException::buffer_headroom);
        if (this->size_)
            std::memmove(this->data_ + h, this->data_ + this->offset_, this->size_ * sizeof(T));
        this->offset_ = h;
    }
    void set_size(std::size_t n)
    {
        if (n > this->max_size())
            throw BufferException(BufferException::buffer_set_size);
        this->size_ = n;
    }
    void inc_size(std::size_t n)
    {
        if (n > this->max_size() - this->size_)
            throw BufferException(BufferException::buffer_set_size);
        this->size_ += n;
    }
    void clear() noexcept { this->size_ = 0; }

    // Opens n elements in front of the window (out of the headroom) and returns them.
    T* prepend_alloc(std::size_t n)
    {
        if (n > this->offset_)
            throw BufferException(BufferException::buffer_headroom);
        this->offset_ -= n;
        this->size_ += n;
        return this->data_ + this->offset_;
    }
    void prepend(const T* p, std::size_t n)
    {
        T* front = prepend_alloc(n);
        if (n)
            std::memcpy(front, p, n * sizeof(T));
    }
    void push_front(T v)
    {
        if (this->offset_ == 0)
            throw BufferException(BufferException::buffer_push_front_headroom);
        --this->offset_;
        ++this->size_;
        this->data_[this->offset_] = v;
    }

    // Opens n elements behind the window (growing the storage when allowed) and returns them.
    T* write_alloc(std::size_t n)
    {
        if (n > this->remaining())
            this->resize(this->capacity_for(n));
        T* p = this->data_ + this->offset_ + this->size_;
        this->size_ += n;
        return p;
    }
    void write(const T* p, std::size_t n)
    {
        if (n)
            std::memcpy(write_alloc(n), p, n * sizeof(T));
    }
    void append(const ConstBufferType<T>& o) { write(o.c_data(), o.size()); }
    void push_back(T v)
    {
        if (this->remaining() == 0)
            this->resize(this->capacity_for(1));
        this->data_[this->offset_ + this->size_] = v;
        ++this->size_;
    }

    // Ensures a capacity of at least min_capacity; below it the storage is replaced (contents dropped).
    // Past max_capacity (owning buffers) it throws buffer_full and changes nothing.
    void reset(std::size_t min_capacity, std::uint32_t flags)
    {
        if (min_capacity > this->capacity_)
            this->reset_impl(min_capacity, flags);
    }
};

// A buffer that owns its storage. Storage holding secrets (ZERO_ON_FREE) is wiped whenever it is
// released: on destruction, growth, reset and reassignment.
template <typename T>
class BufferAllocatedType : public BufferType<T> {
public:
    // The most elements one buffer allocates (1 GiB of bytes), far above any packet, record or file the
    // client handles. A length computed from outside input that asks for more (a growth, reset or
    // construction) fails with buffer_full instead of exhausting memory or aborting the allocator.
    static constexpr std::size_t max_capacity = std::size_t{1} << 30;

    BufferAllocatedType() noexcept = default;
    explicit BufferAllocatedType(std::size_t capacity, std::uint32_t flags = BufAllocFlags::NO_FLAGS);
    // Copies `size` elements into a new buffer of that capacity, window full.
    BufferAllocatedType(const T* data, std::size_t size, std::uint32_t flags = BufAllocFlags::NO_FLAGS);
    // A copy has storage of the source's capacity with the same offset and size; only the window is
    // copied. The copy keeps the source's ZERO_ON_FREE flag, since it holds the same secret.
    BufferAllocatedType(const BufferAllocatedType& o);
    // Copy of any buffer's window, keeping its offset and capacity.
    explicit BufferAllocatedType(const ConstBufferType<T>& o, std::uint32_t flags = BufAllocFlags::NO_FLAGS);
    BufferAllocatedType(BufferAllocatedType&& o) noexcept;
    BufferAllocatedType& operator=(const BufferAllocatedType& o);
    BufferAllocatedType& operator=(BufferAllocatedType&& o) noexcept;
    ~BufferAllocatedType() override { free_storage(); }

    std::uint32_t flags() const noexcept { return flags_; }
    void or_flags(std::uint32_t f) noexcept { flags_ |= f; }
    void and_flags(std::uint32_t f) noexcept { flags_ &= f; }

    void reset_impl(std::size_t capacity, std::uint32_t flags) override;
    void resize(std::size_t needed) override;
    void swap(BufferAllocatedType& o) noexcept;
    // Drops the storage (wiped first when it holds secrets); the buffer becomes empty with capacity 0.
    void clear_storage() noexcept;

    // Releases a buffer held by a unique owner; the holder becomes null.
    static void delete_owned(std::unique_ptr<BufferAllocatedType>& holder) noexcept { holder.reset(); }

private:
    void free_storage() noexcept;
    static T* allocate(std::size_t capacity, std::uint32_t flags);

    std::uint32_t flags_ = 0;
};

extern template class ConstBufferType<unsigned char>;
extern template class BufferType<unsigned char>;
extern template class BufferAllocatedType<unsigned char>;

using ConstBuffer = ConstBufferType<unsigned char>;
using Buffer = BufferType<unsigned char>;
using BufferAllocated = BufferAllocatedType<unsigned char>;
// The reference-counted owning buffer in which packets and records travel between layers.
using BufferAllocatedRc = RcEnable<BufferAllocated, RC<thread_unsafe_refcount>>;
using BufferPtr = RCPtr<BufferAllocatedRc>;

inline ConstBuffer const_buffer_from(std::string_view s) noexcept
{
    return ConstBuffer(reinterpret_cast<const unsigned char*>(s.data()), s.size(), true);
}

}  // namespace corvane
