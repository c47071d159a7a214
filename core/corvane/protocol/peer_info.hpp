#pragma once
// Extra key/value pairs of the peer-information text that the client sends the server in its
// key-method-2 message ("IV_GUI_VER=...", "IV_HWADDR=...", "UV_..."). The client configuration fills
// one set, the client session another per connection; the protocol configuration appends both, in
// order, after its own lines.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corvane/foundation/rc.hpp"

namespace corvane::PeerInfo {

struct KeyValue {
    KeyValue(std::string key, std::string value) : key(std::move(key)), value(std::move(value)) {}

    std::string key;
    std::string value;
};

// The pairs in the order they were appended; a key may occur more than once.
class Set : public std::vector<KeyValue>, public RCCopyable<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<Set>;

    void append(std::string key, std::string value) { emplace_back(std::move(key), std::move(value)); }

    // The first pair whose key is exactly `key`, or null.
    const KeyValue* find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

    // Every pair as "key=value" and a line feed, in order; empty for an empty set.
    std::string render() const;
};

}  // namespace corvane::PeerInfo
