/*
 * Turns a key-derivation method number into fixed text of static lifetime, so callers must not
 * free the result.
 */
#include "core/corvane/protocol/crypto_dc.hpp"

namespace corvane::KeyDerivation {

const char* to_string(std::uint32_t method) noexcept
{
    switch (method) {
    case UNDEFINED:
        return "[PRF undefined]";
    case CRVN_PRF:
        return "Corvane PRF";
    case TLS_EKM:
        return "TLS Keying Material Exporter [RFC5705]";
    default:
        return "Unknown";
    }
}

}  // namespace corvane::KeyDerivation
