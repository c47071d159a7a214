// Feeds random text to the static-key and tls-crypt-v2 key readers; every input parses or throws the
// reader's exception.
#include <cstdint>
#include <string>

#include "core/corvane/openssl/crypto/static_key.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        CorvaneStaticKey k;
        k.parse(text);
    } catch (const std::exception&) {
    }
    try {
        TLSCryptV2ClientKey k(256, 32);
        k.parse(text);
    } catch (const std::exception&) {
    }
    try {
        TLSCryptV2ServerKey k(128);
        k.parse(text);
    } catch (const std::exception&) {
    }
    return 0;
}
