#pragma once
// Decodes the first PEM block of a text (tls-crypt-v2 keys in a profile) into a byte buffer, after
// checking its type name. Text before the first BEGIN line is skipped; header lines are ignored.

#include <cstddef>
#include <string>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane {

// Appends the bytes of the first PEM block of `text` to `dst` when its type name is exactly
// `key_name`, and answers true. Answers false (with a log line saying why) when no block can be read or
// its name differs. Throws OpenSSLException when no memory BIO can be made, numeric_out_of_range when
// the text is longer than the library takes, and the buffer's error when `dst` cannot take the bytes.
// The decoded bytes are wiped before the library's copy is freed: they are key material.
bool pem_decode(Buffer& dst, const char* text, std::size_t text_len, const std::string& key_name);

}  // namespace corvane
