#pragma once
// Makes tls-crypt-v2 client key files from a server key, as the operator of a server does for each of
// its clients: the client's 256-byte key, then that key wrapped by the server key. The wrapped key is
//   tag (32) . AES-256-CTR(client key . metadata, IV = first 16 bytes of the tag)
//            . [key id, 4 bytes big-endian] . total length of the wrapped key (2 bytes big-endian)
// where the tag is HMAC-SHA256 over length . [key id] . client key . metadata. The server key's bytes
// 0-63 key the cipher (its first 32) and bytes 64-127 the HMAC (its first 32).

#include <cstdint>
#include <optional>
#include <string>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane::peer {

struct V2ClientKeyInput {
    ConstBuffer client_key;              // exactly 256 bytes
    std::string metadata;                // the type byte followed by the metadata; empty for none
    std::optional<std::uint32_t> key_id;  // for a server that looks its keys up by id
    int length_delta = 0;  // added to the length field (and what the tag covers): a malformed key for tests
};

// The wrapped key alone. Throws std::invalid_argument for a server key other than 128 bytes, a client
// key other than 256 bytes, or a wrapped key too long for its 16-bit length.
BufferAllocated wrap_v2_client_key(const ConstBuffer& server_key, const V2ClientKeyInput& in);

// The client key file (the PEM block "Corvane tls-crypt-v2 client key" of client key . wrapped key),
// for a server key given as its own PEM text.
std::string make_v2_client_key_file(const std::string& server_key_text, const V2ClientKeyInput& in);

}  // namespace corvane::peer
