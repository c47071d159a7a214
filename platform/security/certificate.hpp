#pragma once
// Certificates and identities (a certificate with its private key). Identities come from keychain
// queries (keychain.hpp); these calls take them apart. Create and Copy results are owned by the caller.

#include "platform/foundation/core_foundation.hpp"
#include "platform/security/constants.hpp"
#include "platform/security/key.hpp"

namespace platform::security {

using SecCertificateRef = const struct SecCertificateObject*;
using SecIdentityRef = const struct SecIdentityObject*;

foundation::CFTypeID SecCertificateGetTypeID();
foundation::CFTypeID SecIdentityGetTypeID();

// The certificate's DER encoding; null for a null certificate.
foundation::CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
// A short name for people: the subject's last common name, else its last e-mail address or
// organisational unit or organisation, else null.
foundation::CFStringRef SecCertificateCopySubjectSummary(SecCertificateRef certificate);

// 0 and the identity's certificate / private key in `*out`; errSecParam for a null identity.
OSStatus SecIdentityCopyCertificate(SecIdentityRef identity, SecCertificateRef* certificateRef);
OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identity, SecKeyRef* privateKeyRef);

}  // namespace platform::security
