/*
 * Looks up and serialises the pairs by walking the vector front to back; find returns a pointer
 * into it, which a later append may invalidate.
 */
#include "core/corvane/protocol/peer_info.hpp"

namespace corvane::PeerInfo {

const KeyValue* Set::find(std::string_view key) const noexcept
{
    for (const KeyValue& kv : *this)
        if (kv.key == key)
            return &kv;
    return nullptr;
}

std::string Set::render() const
{
    std::string out;
    out.reserve(256);
    for (const KeyValue& kv : *this) {
        out += kv.key;
        out += '=';
        out += kv.value;
        out += '\n';
    }
    return out;
}

}  // namespace corvane::PeerInfo
