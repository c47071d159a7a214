#pragma once
// Which application control-channel protocols the tunnel announces and passes on. The device-posture
// and certificate-check protocols ("cck1:dpc1") are offered to a server only when the profile's CA is
// one of the pinned CA certificates; which ones are pinned is a build setting (SHA-256 digests as 64
// upper-case hexadecimal digits), empty by default, so that without one the check fails closed. No
// profile, option or application can add to the list. Messages of protocols the provider does not
// know are never handed on.
//
// Stateless; callable from any thread.

#include <string>
#include <string_view>
#include <vector>

// The pinned CA digests the build was configured with.
const std::vector<std::string>& builtInPinnedCaDigests();

// Whether the first PEM certificate of `caText` has one of the `pinned` digests; false when the text
// holds none that can be read or digested.
bool isPinnedCaCertificate(const std::string& caText, const std::vector<std::string>& pinned);
bool isPinnedCaCertificate(const std::string& caText);

// The SHA-256 digest of the first PEM "CERTIFICATE" in `caText`, as 64 upper-case hexadecimal digits.
// Throws std::runtime_error: "Failed to allocate BIO", "Failed to parse PEM" (no certificate), or
// "Failed to digest certificate".
std::string caCertificateDigest(const std::string& caText);

// True for "dpc1" and for every protocol beginning with "internal:".
bool isKnownAppControlProtocol(std::string_view protocol);
