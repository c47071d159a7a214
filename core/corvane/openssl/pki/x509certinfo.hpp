#pragma once
// Fields of a certificate as the verification callbacks, the session's handshake summary and the
// server's record of the peer certificate need them: the subject in the two text forms, single subject
// entries, the serial number, digests and the signature algorithm. The certificate usually comes from
// the peer, so every text is produced by the library's own escaping or checked for embedded NULs.

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::OpenSSLPKI {

// Without the comma form, the library's one-line subject (/C=US/CN=name); with it, the entries joined
// by ", " (" + " inside multi-valued entries), converted to UTF-8 with control characters escaped.
// Empty when the library produces no text.
std::string x509_get_subject(const ::X509* cert, bool new_format = false);

// The first subject entry with `nid` as UTF-8; empty when there is none, when it cannot be converted,
// or when the converted text holds a NUL byte.
std::string x509_get_name_entry(const ::X509* cert, int nid);

// The SHA-256 digest of the certificate (32 bytes). Throws OpenSSLException "OpenSSL error while
// calling X509_digest()".
std::vector<std::uint8_t> x509_sha256_fingerprint(const ::X509* cert);

// The SHA-1 digest of the certificate into `out` (20 bytes); false when the library fails.
bool x509_sha1_digest(const ::X509* cert, std::array<std::uint8_t, 20>& out) noexcept;

// The serial number in decimal ("-" first when negative); empty when it cannot be read.
std::string x509_get_serial(const ::X509* cert);
// The serial number's content bytes as lower-case hex pairs separated by ':'.
std::string x509_get_serial_hex(const ::X509* cert);
// The serial number as 20 unsigned big-endian bytes, left-padded with zeros; false (and `out`
// untouched) when it is negative, longer than 20 bytes or unreadable.
bool x509_get_serial_bytes(const ::X509* cert, std::array<std::uint8_t, 20>& out);

// The library's short name of the signature algorithm, or "(error getting signature algorithm)".
std::string x509_get_signature_algorithm(const ::X509* cert);

}  // namespace corvane::OpenSSLPKI
