#pragma once
// Key expansion with HKDF over HMAC-SHA256 (RFC 5869), and the labelled form from which the epoch data
// channel derives each epoch's secret, key and IV. Used only when keys are made, never per packet.

#include <cstddef>
#include <string_view>

namespace corvane {

// HKDF-Expand (RFC 5869 section 2.3) with HMAC-SHA256: fills `out_len` bytes of `out` from the
// pseudorandom key `prk` and `info`. Raises std::runtime_error "HKDF output too long" above 255 hash
// lengths, and the HMAC context's errors. Intermediate blocks are wiped.
void hkdf_expand(const unsigned char* prk, std::size_t prk_len, const unsigned char* info, std::size_t info_len,
                 unsigned char* out, std::size_t out_len);

// HKDF-Expand with the label record: out_len as 16-bit big-endian, one byte 5 + label length, "crvn ",
// the label, and an empty context (one zero byte). The secret must be 32 bytes (std::runtime_error
// "hkdf secret length mismatch"); a label that does not fit the record's length byte raises
// std::runtime_error "HKDF input parameters are too large".
void hkdf_expand_label(const unsigned char* secret, std::size_t secret_len, std::string_view label,
                       unsigned char* out, std::size_t out_len);

}  // namespace corvane
