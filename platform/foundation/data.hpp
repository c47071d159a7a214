#pragma once
// Bytes as the frameworks pass them around: immutable and shared, so copies are cheap. A Data made with
// `noCopy` only borrows its bytes, for the duration of the call it is passed to; whoever keeps it
// longer takes `retained()`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

class Data {
public:
    Data() = default;
    // Copies the bytes into one allocation that holds them and their count.
    Data(const void* bytes, std::size_t size);
    explicit Data(std::vector<std::uint8_t> bytes);
    static Data fromString(std::string_view text) { return Data(text.data(), text.size()); }
    // Borrows the bytes without copying; they must stay valid while the Data (or a copy of it) is used.
    static Data noCopy(const void* bytes, std::size_t size);

    const std::uint8_t* bytes() const { return bytes_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_), size_}; }
    std::string toString() const { return std::string(view()); }
    bool isBorrowed() const { return size_ > 0 && !owner_; }
    // This Data when it owns its bytes, else an owning copy.
    Data retained() const;

    friend bool operator==(const Data& a, const Data& b) { return a.view() == b.view(); }

private:
    // Keeps the bytes alive: a vector handed in, or one block of copied bytes.
    std::shared_ptr<const void> owner_;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform::foundation
