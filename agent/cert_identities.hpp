#pragma once
// The user's certificate identities, for the extension's external keys: token identities (smart cards
// and other crypto tokens) and the identities of the user's keychain file
// "~/Library/Keychains/corvane.keychain-db". An identity is named by its key id, the lower-case hex of
// its public-key hash; ids compare exactly. The agent hands out certificates as PEM and signs Base64
// input with an identity's private key; no key material leaves the Security calls.
//
// Plain functions without state; the agent's service runs them on its serial work queue. A failed
// query counts as no identities.

#include <string>
#include <string_view>
#include <vector>

#include "platform/security/certificate.hpp"
#include "platform/security/key.hpp"
#include "shared/cf_wrap.hpp"

namespace companion {

using IdentityItems = crvn_utils::CFWrap<platform::foundation::CFArrayRef>;

struct IdentityRecord {
    std::string keyId;
    std::string certificatePem;
    std::string subjectSummary;  // empty when the certificate has none
    std::string alias;           // always empty
};

struct SignResult {
    std::string signatureB64;  // empty on failure
    std::string error;         // empty on success
};

// Each item is an attribute dictionary with kSecAttrPublicKeyHash and kSecValueRef, in query order.
IdentityItems copyTokenIdentityItems();
IdentityItems copyKeychainIdentityItems();

// "-----BEGIN CERTIFICATE-----", the DER in Base64 lines of 64, "-----END CERTIFICATE-----", each line
// ended by a line feed; empty when the certificate yields no data.
std::string certificatePem(platform::security::SecCertificateRef certificate);
// The PEM of the first item whose key id is `keyId`; empty when there is none or it has no certificate.
std::string findCertificatePem(platform::foundation::CFArrayRef items, std::string_view keyId);
std::string tokenCertificatePem(std::string_view keyId);
std::string keychainCertificatePem(std::string_view keyId);
std::vector<IdentityRecord> listTokenIdentities();

// The key algorithm for an algorithm and hash name ("none" and "" name no hash); null when the pair is
// not supported.
platform::security::SecKeyAlgorithm signingAlgorithm(std::string_view algorithm, std::string_view hash);

SignResult signWithIdentityItems(platform::foundation::CFArrayRef items, std::string_view keyId,
                                 std::string_view dataB64, std::string_view algorithm, std::string_view hash,
                                 std::string_view notFoundText);
SignResult signWithTokenIdentity(std::string_view keyId, std::string_view dataB64, std::string_view algorithm,
                                 std::string_view hash);
SignResult signWithKeychainIdentity(std::string_view keyId, std::string_view dataB64, std::string_view algorithm,
                                    std::string_view hash);

}  // namespace companion
