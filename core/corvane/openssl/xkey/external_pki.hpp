#pragma once
// The seam through which the TLS layer gets signatures made with a client key that the core does not
// hold (it stays with the application, for example in a system key store). The embedding client
// implements ExternalPKIBase; the TLS context keeps one ExternalPKIImpl per external key for its own
// lifetime.

#include <string>

namespace corvane {

class ExternalPKIBase {
public:
    // Signs for the key named `alias`. `data` is the Base64 text (standard alphabet, "=" padding) of the
    // bytes to sign; `algorithm` is one of "RSA_PKCS1_PADDING", "RSA_PKCS1_PSS_PADDING", "RSA_NO_PADDING",
    // "ECDSA", "ED25519", "ED448"; `hashalg` a digest name such as "SHA256" or empty (the data is already
    // a digest or a DigestInfo); `saltlen` "digest", "max", "auto" or empty. On success puts the Base64 text
    // of the signature into `sig`. On failure leaves `sig` empty: the caller relies on that, not on the
    // result. Called synchronously on the thread that drives the TLS handshake.
    virtual bool sign(const std::string& alias, const std::string& data, std::string& sig,
                      const std::string& algorithm, const std::string& hashalg, const std::string& saltlen) = 0;
    virtual ~ExternalPKIBase() = default;
};

// Base of the objects that make the TLS library use an external key.
class ExternalPKIImpl {
public:
    virtual ~ExternalPKIImpl() = default;
};

}  // namespace corvane
