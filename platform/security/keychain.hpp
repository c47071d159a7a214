#pragma once
// Keychain items: generic passwords (the agent's saved credentials) and certificate identities (the
// smart-card tokens and the user's keychain file). Queries are typed structs; results follow the
// platform: one item is a CFData (its value), a SecIdentityRef or a CFDictionary of attributes, and
// `kSecMatchLimitAll` gives a CFArray of those. Results are owned by the caller.
//
// Generic passwords live in the installed password store (password_store.hpp): a 0600 file in the
// user's keychain folder, or a memory store in tests. Their statuses are 0, -25300 (no match), -25299
// (an add of an existing item), -25308 (the store is locked: every call), -25293 and -36 (I/O). Values
// are wiped when released and never logged.
//
// Identities are read from PEM files, a certificate followed by its private key: the token identities
// from the user's token folder (a query with `kSecAttrAccessGroupToken`), keychain-file identities from
// the keychains in the query's search list. Callable on any thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/core_foundation.hpp"
#include "platform/security/constants.hpp"
#include "platform/security/secret.hpp"

namespace platform::security {

using SecKeychainRef = const struct SecKeychainObject*;

foundation::CFTypeID SecKeychainGetTypeID();

// A keychain for the file at `pathName` (absolute). The file is read only when a query searches the
// keychain, so opening a missing file succeeds, as on the platform. errSecParam for an empty path.
OSStatus SecKeychainOpen(const char* pathName, SecKeychainRef* keychain);

enum class SecClass { GenericPassword, Identity };
enum class SecMatchLimit { One, All };

// The access group of the token identities.
inline constexpr const char* kSecAttrAccessGroupToken = "corvane.token";

struct SecItemQuery {
    SecClass itemClass = SecClass::GenericPassword;
    // Generic passwords: when set, an item matches only with this service / account.
    std::optional<std::string> service;
    std::optional<std::string> account;
    // Identities: kSecAttrAccessGroupToken selects the token identities.
    std::optional<std::string> accessGroup;
    // The platform's modern keychain; there is only one store here, so it changes nothing.
    bool useDataProtectionKeychain = false;
    // Identities: the keychains to search (borrowed for the call).
    std::vector<SecKeychainRef> searchList;
    SecMatchLimit matchLimit = SecMatchLimit::One;
    bool returnData = false;
    bool returnAttributes = false;
    bool returnRef = false;
    // SecItemAdd: the item's value.
    std::optional<SecretBytes> valueData;
};

// What SecItemUpdate changes.
struct SecItemAttributes {
    std::optional<SecretBytes> valueData;
};

// Keys of the attribute dictionaries in results.
extern const foundation::CFStringRef kSecAttrService;        // CFString
extern const foundation::CFStringRef kSecAttrAccount;        // CFString
extern const foundation::CFStringRef kSecValueData;          // CFData
extern const foundation::CFStringRef kSecValueRef;           // SecIdentityRef
extern const foundation::CFStringRef kSecAttrPublicKeyHash;  // CFData, 20 bytes
extern const foundation::CFStringRef kSecAttrLabel;          // CFString, the certificate's subject summary

// The matching items as the query's return flags ask (`*result` may stay null when nothing is asked
// for; `result` may be null). errSecItemNotFound when nothing matches.
OSStatus SecItemCopyMatching(const SecItemQuery& query, foundation::CFTypeRef* result);
// Adds a generic password with the query's service, account and value (all needed: else errSecParam);
// errSecDuplicateItem when one with that service and account exists. `result` may be null.
OSStatus SecItemAdd(const SecItemQuery& attributes, foundation::CFTypeRef* result);
// Changes every matching generic password; errSecItemNotFound when none matches.
OSStatus SecItemUpdate(const SecItemQuery& query, const SecItemAttributes& attributesToUpdate);
// Deletes every matching generic password; errSecItemNotFound when none matches.
OSStatus SecItemDelete(const SecItemQuery& query);

}  // namespace platform::security
