#pragma once
// Readers of the profile's TLS directives whose syntax is more than one keyword: the key-usage list of
// "remote-cert-ku" and the SHA-256 fingerprints of "peer-fingerprint". OpenSSLContext::Config::load uses
// them; they are exposed for the fuzz target, since both read untrusted profile text.

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane {

class Option;

namespace TLSDirectives {

// Strings an occurrence of "remote-cert-ku" may hold, its name included.
inline constexpr std::size_t MAX_KU_STRINGS = 63;

// The key-usage values of one "remote-cert-ku" occurrence, in argument order; [0xffff] (any) when it
// has no arguments. Each argument is a hexadecimal number of at most 16 digits, non-zero, using only
// the bits 0xfe. Throws option_error ERR_INVALID_OPTION_CRYPTO (or the option model's "too long").
std::vector<unsigned int> parse_remote_cert_ku(const Option& option);

// The fingerprints of one "peer-fingerprint" text: one per line, each 32 hex bytes separated by ':';
// blank lines and lines beginning with '#' or ';' are skipped. Throws option_error
// ERR_INVALID_OPTION_VAL "malformed peer-fingerprint: <line>" for any other line.
std::vector<std::vector<std::uint8_t>> parse_peer_fingerprints(std::string_view text);

}  // namespace TLSDirectives
}  // namespace corvane
