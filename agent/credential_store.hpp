#pragma once
// Saved credentials, one keychain item per connection profile (a generic password of service
// "corvane.connect.creds", account = the profile id) holding a credential entry (credential_entry.hpp).
// The application saves, deletes and asks for presence; the extension loads before it starts a tunnel.
// Each call answers a CredStoreResult and never throws for a keychain or data fault. A profile id that
// breaks the identifier rule answers CredStoreInvalidProfileId before the keychain is touched.
//
// Save and delete hold one process-wide mutex for their whole run, so a save's read-merge-write is
// atomic against other saves and deletes of this process. Values are never logged.

#include <map>
#include <string>
#include <string_view>

#include "core/corvane/foundation/secret_string.hpp"
#include "shared/agent_errors.hpp"

namespace companion {

using FieldMap = std::map<std::string, corvane::SecretString>;

inline constexpr const char* kCredentialService = "corvane.connect.creds";
// A value may hold this many bytes at most (and no NUL).
inline constexpr std::size_t kMaxFieldValue = 4096;
// The entry's total (credential_entry.hpp) may not pass this; "_savedAt" never counts toward it.
inline constexpr std::size_t kMaxEntryTotal = 16384;

// Merges `fields` into the stored entry: an empty value removes its field; a value over
// kMaxFieldValue or holding a NUL is refused and the old value kept; a field that would lift the entry
// past kMaxEntryTotal is removed, its old value too. Refused fields do not fail the save. An entry left
// without fields is deleted. CredStoreInvalidPayload for an empty map.
CredStoreResult saveCredentials(std::string_view profileId, const FieldMap& fields);
// The stored string fields ("_savedAt" aside): CredStoreOk with at least one, else CredStoreNotFound.
CredStoreResult loadCredentials(std::string_view profileId, FieldMap& fields);
// A missing item counts as deleted.
CredStoreResult deleteCredentials(std::string_view profileId);
CredStoreResult hasCredentials(std::string_view profileId, bool& found);

}  // namespace companion
