#pragma once
// A string for secrets: passwords, rendered private keys, key lines being read. Every byte of storage
// it gives up is wiped first: the heap storage when it is freed (also when the string grows), the
// in-object buffer of short texts when the string is destroyed, the old contents before an assignment,
// and the source of a move, which is left empty and wiped. Copies are SecretStrings too, so they are
// wiped the same way. All wiping goes through detail::before_storage_release.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/corvane/foundation/storage_release.hpp"

namespace corvane {

// Allocator that wipes storage before it goes back to the heap.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        detail::before_storage_release(p, n * sizeof(T), true);
        std::allocator<T>().deallocate(p, n);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
};

class SecretString {
public:
    SecretString() noexcept = default;
    SecretString(const char* data, std::size_t size) : s_(data, size) {}
    explicit SecretString(std::string_view text) : s_(text) {}

    SecretString(const SecretString& o) = default;
    SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
    SecretString& operator=(const SecretString& o);
    SecretString& operator=(SecretString&& o) noexcept;
    // Heap storage is wiped by the allocator when it is freed; the in-object buffer only here.
    ~SecretString()
    {
        if (in_object())
            wipe();
    }

    const char* data() const noexcept { return s_.data(); }
    char* data() noexcept { return s_.data(); }
    const char* c_str() const noexcept { return s_.c_str(); }
    std::size_t size() const noexcept { return s_.size(); }
    bool empty() const noexcept { return s_.empty(); }
    char back() const noexcept { return s_.back(); }
    std::string_view view() const noexcept { return {s_.data(), s_.size()}; }
    operator std::string_view() const noexcept { return view(); }

    // Wipes the contents and empties the string; the storage is kept for reuse.
    void clear() noexcept;
    // Replaces the contents; the old ones are wiped first.
    void assign(std::string_view text);
    void append(std::string_view text)
    {
        make_room(text.size());
        s_.append(text);
    }
    void push_back(char c)
    {
        make_room(1);
        s_.push_back(c);
    }
    // Removes the last character (the string must not be empty) and wipes its place.
    void pop_back() noexcept;

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }

private:
    using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

    // Whether the text lives in the string's in-object buffer rather than on the heap.
    bool in_object() const noexcept;
    // Wipes the whole current storage, unused capacity and terminator included.
    void wipe() noexcept;
    // Before the text grows by `extra` bytes: a text that would outgrow the in-object buffer moves to
    // heap storage here, so that the buffer can be wiped (the library would leave the bytes in the part
    // of it that it does not reuse). Growth on the heap needs nothing: the allocator wipes.
    void make_room(std::size_t extra);

    Storage s_;
};

// Moves `text` into a SecretString and wipes the source's bytes.
SecretString to_secret(std::string& text);

}  // namespace corvane
