#pragma once
// Private keys and signatures, as the agent signs for the extension with a certificate identity's key.
// Keys come from identities (certificate.hpp); signing runs on OpenSSL's EVP interface:
// - the Message algorithms hash the input themselves (EVP_DigestSign); PSS uses a salt as long as the
//   digest and MGF1 with the same hash;
// - the ECDSA digest algorithm signs the given bytes as a digest; ECDSA signatures are DER;
// - the PKCS#1 v1.5 digest algorithm pads the given bytes without a DigestInfo;
// - the raw RSA algorithm applies the private key to exactly one modulus length of input, no padding.
// Failures are errors in "NSOSStatusErrorDomain": -50 for a key that cannot use the algorithm or input
// it cannot take, -2070 when the crypto library refuses.

#include "platform/foundation/core_foundation.hpp"

namespace platform::security {

using SecKeyRef = const struct SecKeyObject*;
// An algorithm is named by a constant string; compare with CFEqual.
using SecKeyAlgorithm = foundation::CFStringRef;

foundation::CFTypeID SecKeyGetTypeID();

extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureRaw;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA1;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA224;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA256;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA384;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA512;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA1;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA224;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA256;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA384;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA512;

enum SecKeyOperationType { kSecKeyOperationTypeSign = 0 };

// Whether `key` can sign with `algorithm`: by the key's type (RSA keys the RSA algorithms, EC keys the
// ECDSA ones). False for a null key or an unknown algorithm.
foundation::Boolean SecKeyIsAlgorithmSupported(SecKeyRef key, SecKeyOperationType operation, SecKeyAlgorithm algorithm);

// The signature of `dataToSign` (owned by the caller), or null with `*error` set (owned by the caller;
// `error` may be null).
foundation::CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, foundation::CFDataRef dataToSign,
                                            foundation::CFErrorRef* error);

}  // namespace platform::security
