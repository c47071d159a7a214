/*
 * Keeps each profile's credentials as one keychain item and turns keychain statuses into
 * CredStoreResult codes. A save reads the stored text, parses it, merges the new fields, stamps
 * the time and writes the whole entry back, or deletes the item when nothing is left. Load runs
 * the reading half of that path, and the presence check asks the keychain for a status alone. Save
 * and delete share one mutex; load and the presence check do not take it, since each makes a
 * single keychain call.
 */
#include "agent/credential_store.hpp"

#include <chrono>
#include <mutex>

#include "agent/credential_entry.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/log/logger.hpp"
#include "platform/security/keychain.hpp"
#include "shared/cf_wrap.hpp"
#include "shared/profile_id.hpp"

namespace companion {

namespace cf = platform::foundation;
namespace sec = platform::security;

namespace {

// Lives in the entry beside the real fields, so it has to be taken out before fields are merged,
// counted or handed to a caller.
constexpr std::string_view kSavedAt = "_savedAt";

const platform::log::Logger& logger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "agent.creds");
    return log;
}

std::mutex& credStoreMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Class, service and account together name the item. Search, update, add and delete all start from
// this query, so a change here moves every operation to other items at once.
sec::SecItemQuery itemQuery(std::string_view profileId)
{
    sec::SecItemQuery query;
    query.itemClass = sec::SecClass::GenericPassword;
    query.service = kCredentialService;
    query.account = std::string(profileId);
    query.useDataProtectionKeychain = true;
    return query;
}

// Locked and refused authentication are the user's to fix; everything else is a storage failure.
CredStoreResult mapStatus(sec::OSStatus status)
{
    switch (status) {
    case sec::errSecSuccess:
        return CredStoreOk;
    case sec::errSecInteractionNotAllowed:
    case sec::errSecAuthFailed:
        return CredStoreLocked;
    default:
        return CredStoreStorageFailed;
    }
}

// The item's raw bytes (wiped when released); CredStoreNotFound leaves them empty.
CredStoreResult readCredentialItem(std::string_view profileId, sec::SecretBytes& raw)
{
    // Cleared first, so a failure of any kind leaves no bytes of an earlier read with the caller.
    raw.clear();
    auto query = itemQuery(profileId);
    query.matchLimit = sec::SecMatchLimit::One;
    query.returnData = true;
    crvn_utils::CFWrap<cf::CFTypeRef> result;
    const sec::OSStatus status = sec::SecItemCopyMatching(query, result.out());
    // Told apart before mapStatus, which would make it a storage failure; a save goes on from here
    // with an empty entry.
    if (status == sec::errSecItemNotFound)
        return CredStoreNotFound;
    if (status != sec::errSecSuccess)
        return mapStatus(status);
    // A success that brings no data object cannot be parsed; it is reported as corrupt, which also
    // stops a save from overwriting the item.
    if (!result || cf::CFGetTypeID(result.get()) != cf::CFDataGetTypeID())
        return CredStoreCorrupt;
    const auto data = static_cast<cf::CFDataRef>(result.get());
    const std::uint8_t* bytes = cf::CFDataGetBytePtr(data);
    raw.assign(bytes, bytes + cf::CFDataGetLength(data));
    return CredStoreOk;
}

CredStoreResult writeCredentialItem(std::string_view profileId, std::string_view text)
{
    // Update is tried first and add only when there is no item, so an existing item is replaced in
    // place. Any other update error ends the write without an add.
    const auto query = itemQuery(profileId);
    sec::SecItemAttributes change;
    change.valueData = sec::secretBytes(text);
    const sec::OSStatus updated = sec::SecItemUpdate(query, change);
    if (updated != sec::errSecItemNotFound) {
        if (updated != sec::errSecSuccess)
            logger().error("[credscore] SecItemUpdate failed profile=%{public}s status=%d", profileId, updated);
        return mapStatus(updated);
    }
    auto attributes = query;
    attributes.valueData = sec::secretBytes(text);
    // Not-found from an add means nothing was written: that is a failure, never a quiet success.
    return mapStatus(sec::SecItemAdd(attributes, nullptr));
}

CredStoreResult deleteCredentialItem(std::string_view profileId)
{
    // A save may collapse to nothing for a profile that never had an item, for example when its
    // only field is empty; that save still succeeds because not-found counts as done.
    const sec::OSStatus status = sec::SecItemDelete(itemQuery(profileId));
    return status == sec::errSecItemNotFound ? CredStoreOk : mapStatus(status);
}

bool acceptableValue(const corvane::SecretString& value)
{
    // The limit is inclusive: 4096 bytes pass and 4097 are refused.
    return value.size() <= kMaxFieldValue && value.view().find('\0') == std::string_view::npos;
}

void mergeFields(CredentialEntry& entry, const FieldMap& fields)
{
    // Fields are taken in name order and each is weighed as soon as it is in, so earlier names get
    // the room first. With 16000 already used, "a" of 300 bytes brings 16301 and stays; "b" of 200
    // would bring 16502, over 16384, and is erased, while a smaller field after it may still fit.
    for (const auto& [name, value] : fields) {
        if (value.empty()) {
            entry.erase(name);
            continue;
        }
        if (!acceptableValue(value)) {
            logger().log("[credscore] reject field key=%{public}s (oversize or NUL)", name);
            continue;
        }
        auto& member = entry[name];
        member.kind = CredentialMember::Kind::String;
        member.text = value;
        // Dropping the old value as well keeps a stale secret from outliving a refused new one.
        if (credentialEntryTotal(entry) > kMaxEntryTotal) {
            entry.erase(name);
            logger().log("[credscore] reject field key=%{public}s (entry-total cap)", name);
        }
    }
}

}  // namespace

CredStoreResult saveCredentials(std::string_view profileId, const FieldMap& fields)
{
    if (!isValidProfileId(profileId))
        return CredStoreInvalidProfileId;
    if (fields.empty())
        return CredStoreInvalidPayload;
    // Taken before the read: two saves that both read the old entry would otherwise each write it
    // back without the other's fields.
    std::lock_guard lock(credStoreMutex());

    sec::SecretBytes raw;
    const CredStoreResult read = readCredentialItem(profileId, raw);
    if (read == CredStoreCorrupt) {
        logger().error("[credscore] abort save profile=%{public}s (stored blob corrupt)", profileId);
        return read;
    }
    // A locked or failing keychain ends the save here. Going on with an empty entry would replace
    // the stored fields with just the new ones.
    if (read != CredStoreOk && read != CredStoreNotFound)
        return read;
    auto entry = parseCredentialEntry(sec::view(raw));
    if (!entry) {
        logger().error("[credscore] abort save profile=%{public}s (parse failed)", profileId);
        return CredStoreCorrupt;
    }
    // The time of the last save is bookkeeping: it is set anew below and never counts toward the entry
    // cap, so a field saved again at the size it has is never refused.
    entry->erase(std::string(kSavedAt));
    mergeFields(*entry, fields);

    // Tested while "_savedAt" is out of the map; once the stamp is set the entry could not be
    // empty and the item would not be deleted.
    if (entry->empty()) {
        const CredStoreResult deleted = deleteCredentialItem(profileId);
        if (deleted == CredStoreOk)
            logger().log("[credscore] collapsed-deleted profile=%{public}s", profileId);
        return deleted;
    }
    auto& savedAt = (*entry)[std::string(kSavedAt)];
    savedAt.kind = CredentialMember::Kind::Integer;
    savedAt.number = std::chrono::duration_cast<std::chrono::seconds>(
                         platform::dispatch::wallNow().time_since_epoch())
                         .count();
    const corvane::SecretString text = serializeCredentialEntry(*entry);
    const CredStoreResult written = writeCredentialItem(profileId, text.view());
    if (written == CredStoreOk)
        logger().log("[credscore] saved profile=%{public}s", profileId);
    return written;
}

CredStoreResult loadCredentials(std::string_view profileId, FieldMap& fields)
{
    fields.clear();
    if (!isValidProfileId(profileId))
        return CredStoreInvalidProfileId;
    sec::SecretBytes raw;
    const CredStoreResult read = readCredentialItem(profileId, raw);
    if (read != CredStoreOk)
        return read;
    auto entry = parseCredentialEntry(sec::view(raw));
    if (!entry)
        return CredStoreCorrupt;
    entry->erase(std::string(kSavedAt));
    // Integers and Other members are passed over, so an item without string fields is reported as
    // not found although it exists. The texts can be moved out because the entry ends with this
    // call.
    for (auto& [name, member] : *entry) {
        if (member.kind == CredentialMember::Kind::String)
            fields.emplace(name, std::move(member.text));
    }
    return fields.empty() ? CredStoreNotFound : CredStoreOk;
}

CredStoreResult deleteCredentials(std::string_view profileId)
{
    if (!isValidProfileId(profileId))
        return CredStoreInvalidProfileId;
    // Waits for a save under way, which could otherwise write the item back after this delete.
    std::lock_guard lock(credStoreMutex());
    const CredStoreResult result = deleteCredentialItem(profileId);
    if (result == CredStoreOk)
        logger().log("[credscore] deleted profile=%{public}s", profileId);
    return result;
}

CredStoreResult hasCredentials(std::string_view profileId, bool& found)
{
    found = false;
    if (!isValidProfileId(profileId))
        return CredStoreInvalidProfileId;
    auto query = itemQuery(profileId);
    query.matchLimit = sec::SecMatchLimit::One;
    // No result is asked for, so the secret is not brought into this process just to learn that it
    // exists.
    const sec::OSStatus status = sec::SecItemCopyMatching(query, nullptr);
    if (status == sec::errSecItemNotFound)
        return CredStoreOk;
    // Only success sets `found`. A locked keychain answers CredStoreLocked with `found` false, so
    // the flag means absence only together with CredStoreOk.
    found = status == sec::errSecSuccess;
    return mapStatus(status);
}

}  // namespace companion
