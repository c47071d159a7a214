// Feeds arbitrary bytes to everything that reads an HTTP proxy's reply before the tunnel stands: the
// byte-at-a-time parser (the input in chunks, each charged to the response ceiling first), the header
// lookups, the Proxy-Authenticate parser, and the NTLM type-2 reader that builds the type-3 answer (from
// the reply's challenge and from the raw input as a challenge). Nothing may escape but the documented
// failures, and a parsed reply must be sound.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/transport/http_proxy_auth.hpp"
#include "core/corvane/transport/http_proxy_reply.hpp"
#include "fuzz/require.hpp"

using fuzz::require;

using namespace corvane;
using namespace corvane::HTTPProxyTransport;

namespace {

DigestFactory& digests()
{
    static OpenSSLContext::Config::LibContext libctx(OpenSSLContext::Config::LIBCTX_LEGACY);
    static CryptoDigestFactory<OpenSSLCryptoAPI> factory(libctx.ctx());
    return factory;
}

void type3(std::string_view challenge)
{
    static const unsigned char nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    try {
        const SecretString m = HTTPProxy::ntlm_type3_message(digests(), challenge, "DOM\\user", "pass", 0, nonce);
        require(!m.empty());
    } catch (const std::exception&) {
        // Exception, BufferException, numeric_out_of_range, base64_decode_error: all refusals of bad input.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    base64_init_static();
    // The first byte sets the chunk size of the reads.
    if (size == 0)
        return 0;
    const std::size_t chunk = data[0] % 64 + 1;
    ++data;
    --size;

    ProxyResponseLimit limit;
    Reply reply;
    std::uint32_t state = 0;
    int result = REPLY_MORE;
    bool over_limit = false;
    for (std::size_t at = 0; at < size && result == REPLY_MORE && !over_limit; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        try {
            limit.add(ConstBuffer(data + at, n, true));
        } catch (const Exception&) {
            over_limit = true;
        }
        for (std::size_t i = 0; i < n && result == REPLY_MORE; ++i)
            result = parse_reply_byte(state, reply, data[at + i]);
    }
    require(result == REPLY_MORE || result == REPLY_ERROR || result == REPLY_COMPLETE);
    require(state <= 20);
    require(reply.http_major >= 0 && reply.http_minor >= 0 && reply.status_code >= 0);

    (void)HTTPProxy::reply_header_value(reply.headers, "content-length");
    for (const char* scheme : {"basic", "digest", "ntlm"}) {
        if (const auto pa = HTTPProxy::find_proxy_authenticate(reply.headers, scheme)) {
            require(!pa->to_string().empty());
            (void)pa->parameter("realm");
        }
    }
    const std::string challenge = HTTPProxy::ntlm_challenge(reply.headers);
    if (!challenge.empty())
        type3(challenge);
    type3(base64->encode(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
