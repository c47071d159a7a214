/*
 * Answers keychain queries from two sources: password items held by the password store, and
 * certificate identities read from PEM files afresh at each query. Lookups serve both kinds, while
 * adding, updating and deleting work on passwords alone. A password operation is a callback passed
 * to the store's run(), which supplies the item list and a flag the callback raises when it alters
 * that list. For identities, the query picks the files, the files are parsed into objects, and
 * those are described in the form asked for. Both lookups end by handing over a single object or
 * an array.
 */
#include "platform/security/keychain.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/runtime/layout.hpp"
#include "platform/security/certificate.hpp"
#include "platform/security/objects.hpp"
#include "platform/security/password_store.hpp"

namespace platform::security {

using foundation::CFTypeRef;
using detail::Owned;

// Keys of the dictionaries a lookup returns when attributes are asked for: passwords use the
// service, account and data keys, identities the reference, hash and label keys.
const foundation::CFStringRef kSecAttrService = CRVN_CFSTR("service");
const foundation::CFStringRef kSecAttrAccount = CRVN_CFSTR("account");
const foundation::CFStringRef kSecValueData = CRVN_CFSTR("valueData");
const foundation::CFStringRef kSecValueRef = CRVN_CFSTR("valueRef");
const foundation::CFStringRef kSecAttrPublicKeyHash = CRVN_CFSTR("publicKeyHash");
const foundation::CFStringRef kSecAttrLabel = CRVN_CFSTR("label");

namespace {

// Takes the length from the view, so the text needs no terminating zero. Should no string come of
// the bytes, the result is null and makeDictionary leaves that pair out.
Owned makeString(std::string_view text)
{
    return Owned(foundation::CFStringCreateWithBytes(foundation::kCFAllocatorDefault,
                                                     reinterpret_cast<const std::uint8_t*>(text.data()),
                                                     static_cast<foundation::CFIndex>(text.size()),
                                                     foundation::kCFStringEncodingUTF8, false));
}

Owned makeData(const std::uint8_t* bytes, std::size_t size)
{
    return Owned(foundation::CFDataCreate(foundation::kCFAllocatorDefault, bytes, static_cast<foundation::CFIndex>(size)));
}

// A dictionary of the pairs whose value is not null.
Owned makeDictionary(const std::vector<std::pair<foundation::CFStringRef, CFTypeRef>>& pairs)
{
    std::vector<const void*> keys, values;
    for (const auto& [key, value] : pairs)
        if (value) {
            keys.push_back(key);
            values.push_back(value);
        }
    // The dictionary retains its keys and values, so callers may drop their own references once it
    // is built.
    return Owned(foundation::CFDictionaryCreate(foundation::kCFAllocatorDefault, keys.data(), values.data(),
                                                static_cast<foundation::CFIndex>(keys.size()),
                                                &foundation::kCFTypeDictionaryKeyCallBacks,
                                                &foundation::kCFTypeDictionaryValueCallBacks));
}

// The result of a query: the one item, or an array of all of them.
CFTypeRef collect(std::vector<Owned>& items, SecMatchLimit limit)
{
    // release() passes the reference on to the caller. front() needs at least one item: both
    // callers return errSecItemNotFound before this when there is none.
    if (limit == SecMatchLimit::One)
        return items.front().release();
    std::vector<const void*> values;
    for (const auto& item : items)
        values.push_back(item.get());
    // The array retains each item, and the references in `items` are dropped by their owner as
    // usual.
    return foundation::CFArrayCreate(foundation::kCFAllocatorDefault, values.data(),
                                     static_cast<foundation::CFIndex>(values.size()), &foundation::kCFTypeArrayCallBacks);
}

// A field the query leaves out matches anything. A query with only a service finds all accounts of
// that service, and one with neither field matches every item, for update and delete as well as
// lookup.
bool matches(const PasswordItem& item, const SecItemQuery& query)
{
    return (!query.service || item.service == *query.service) && (!query.account || item.account == *query.account);
}

// Gives the bare data, a dictionary, or null, depending on what the query wants back. With
// attributes but no data, the null value makes makeDictionary omit the data key; with neither, the
// result is null and copyPasswords does not pass it on.
Owned describePassword(const PasswordItem& item, const SecItemQuery& query)
{
    Owned value = query.returnData ? makeData(item.value.data(), item.value.size()) : Owned();
    if (!query.returnAttributes)
        return value;
    Owned service = makeString(item.service);
    Owned account = makeString(item.account);
    return makeDictionary({{kSecAttrService, service.get()}, {kSecAttrAccount, account.get()}, {kSecValueData, value.get()}});
}

OSStatus copyPasswords(const SecItemQuery& query, CFTypeRef* result)
{
    return passwordStore()->run(KeychainCall::CopyMatching, [&](std::vector<PasswordItem>& items, bool&) {
        std::vector<Owned> found;
        for (const auto& item : items)
            if (matches(item, query)) {
                found.push_back(describePassword(item, query));
                // The first match in the store's order wins, and the rest of the list need not be
                // described.
                if (query.matchLimit == SecMatchLimit::One)
                    break;
            }
        if (found.empty())
            return errSecItemNotFound;
        // A query that wants nothing back still tells by its status whether an item exists.
        // `found` then holds nulls, so it must not reach collect.
        const bool wantsResult = query.returnData || query.returnAttributes;
        if (result && wantsResult)
            *result = collect(found, query.matchLimit);
        return errSecSuccess;
    });
}

// The identities the query searches, in order: the token folder's files by name, or the keychains of
// the search list in turn.
OSStatus gatherIdentities(const SecItemQuery& query, std::vector<Owned>& identities)
{
    std::vector<std::filesystem::path> files;
    std::optional<uid_t> owner;  // of the token files
    if (query.accessGroup && *query.accessGroup == kSecAttrAccessGroupToken) {
        // The user's runtime folder and the identity files in it must be the user's alone: whoever else
        // could write there could hand the agent a key of their choosing.
        const uid_t uid = ::getuid();
        const auto layout = runtime::layout();
        const auto folder = layout->userDirectory(uid);
        std::error_code ec;
        // A folder that does not exist is no error: the listing below comes out empty and the
        // query ends as not found. symlink_status does not follow links, so a link in the folder's
        // place counts as present and has to pass isTrusted.
        if (std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found &&
            !runtime::isTrusted(folder, uid))
            return errSecIO;
        // With an owner set, readIdentities refuses a file that belongs to another user or that
        // group or others can write, and this ends the query with errSecIO. Search-list files are
        // read without that check.
        owner = uid;
        // The error code keeps a missing or unreadable folder from throwing; the loop then has no
        // entries.
        for (const auto& entry : std::filesystem::directory_iterator(layout->tokenDirectory(uid), ec))
            if (entry.path().extension() == ".pem")
                files.push_back(entry.path());
        // Directory order is unspecified. Sorting keeps the answer of a single-match query steady:
        // with a.pem and b.pem, the identities of a.pem come first.
        std::sort(files.begin(), files.end());
    } else if (!query.searchList.empty()) {
        for (SecKeychainRef keychain : query.searchList) {
            const auto* k = detail::objectAs<detail::KeychainObject>(keychain);
            if (!k)
                return errSecParam;
            // The caller's order is kept, and a keychain listed twice yields its identities twice.
            files.push_back(k->path());
        }
    } else {
        // Other keychains are not kept here.
        return errSecParam;
    }
    for (const auto& file : files) {
        const OSStatus status = detail::readIdentities(file, identities, owner);
        // A missing file is passed over: SecKeychainOpen does not look whether its path exists,
        // and a token file may vanish after the listing. Any other failure ends the whole query,
        // whatever was gathered before it.
        if (status != errSecSuccess && status != errSecItemNotFound)
            return status;
    }
    return errSecSuccess;
}

// Gives the identity itself, a dictionary about it, or null when the query wants neither. Hash and
// label are worked out only for the dictionary.
Owned describeIdentity(const Owned& identity, const SecItemQuery& query)
{
    if (!query.returnAttributes) {
        if (!query.returnRef)
            return Owned();
        // An Owned gives up one reference when it ends, and the caller's Owned still holds its
        // own; the new one needs a reference of its own.
        foundation::CFRetain(identity.get());
        return Owned(identity.get());
    }
    const auto* object = detail::objectAs<detail::IdentityObject>(identity.get());
    // Stays null when there is no certificate or no hash can be made, and the key is then absent
    // from the dictionary.
    Owned hash;
    if (X509* certificate = object->certificate()->x509()) {
        if (auto bytes = detail::publicKeyHash(X509_get0_pubkey(certificate)))
            hash = makeData(bytes->data(), bytes->size());
    }
    Owned label(SecCertificateCopySubjectSummary(foundation::CFObject::ref<SecCertificateRef>(object->certificate())));
    // The identity needs no extra retain here, as the dictionary takes its own reference.
    return makeDictionary({{kSecAttrPublicKeyHash, hash.get()},
                           {kSecAttrLabel, label.get()},
                           {kSecValueRef, query.returnRef ? identity.get() : nullptr}});
}

OSStatus copyIdentities(const SecItemQuery& query, CFTypeRef* result)
{
    std::vector<Owned> identities;
    if (const OSStatus status = gatherIdentities(query, identities); status != errSecSuccess)
        return status;
    if (identities.empty())
        return errSecItemNotFound;
    // Cut before describing, so that only the identity returned is worked on. All the files have
    // been read by now: a damaged or refused later file fails the query even if the first one held
    // a match.
    if (query.matchLimit == SecMatchLimit::One)
        identities.resize(1);
    std::vector<Owned> found;
    for (const auto& identity : identities)
        found.push_back(describeIdentity(identity, query));
    if (result && (query.returnRef || query.returnAttributes))
        *result = collect(found, query.matchLimit);
    return errSecSuccess;
}

}  // namespace

// Clears the result first, so a failed lookup or one that wants nothing back leaves null and not
// an old pointer. Any class but Identity is looked up among the passwords.
OSStatus SecItemCopyMatching(const SecItemQuery& query, CFTypeRef* result)
{
    if (result)
        *result = nullptr;
    return query.itemClass == SecClass::Identity ? copyIdentities(query, result) : copyPasswords(query, result);
}

// Adds one password, for which service, account and value must all be given. `result` is only
// cleared, never filled with the new item.
OSStatus SecItemAdd(const SecItemQuery& attributes, CFTypeRef* result)
{
    if (result)
        *result = nullptr;
    // Identities are provisioned as files, never written through the keychain.
    if (attributes.itemClass != SecClass::GenericPassword || !attributes.service || !attributes.account ||
        !attributes.valueData)
        return errSecParam;
    return passwordStore()->run(KeychainCall::Add, [&](std::vector<PasswordItem>& items, bool& changed) {
        // Service and account together identify an item: the same service under another account is
        // a new entry, while an equal pair is refused and the stored value stays as it was.
        for (const auto& item : items)
            if (item.service == *attributes.service && item.account == *attributes.account)
                return errSecDuplicateItem;
        items.push_back(PasswordItem{*attributes.service, *attributes.account, *attributes.valueData});
        changed = true;
        return errSecSuccess;
    });
}

// Changes the value of every item that matches, not just the first; service and account cannot be
// changed here.
OSStatus SecItemUpdate(const SecItemQuery& query, const SecItemAttributes& attributesToUpdate)
{
    if (query.itemClass != SecClass::GenericPassword)
        return errSecParam;
    return passwordStore()->run(KeychainCall::Update, [&](std::vector<PasswordItem>& items, bool& changed) {
        bool any = false;
        for (auto& item : items)
            if (matches(item, query)) {
                any = true;
                // Without a new value, matching items still give success, but nothing is altered
                // and `changed` stays as it was.
                if (attributesToUpdate.valueData) {
                    item.value = *attributesToUpdate.valueData;
                    changed = true;
                }
            }
        return any ? errSecSuccess : errSecItemNotFound;
    });
}

OSStatus SecItemDelete(const SecItemQuery& query)
{
    if (query.itemClass != SecClass::GenericPassword)
        return errSecParam;
    return passwordStore()->run(KeychainCall::Delete, [&](std::vector<PasswordItem>& items, bool& changed) {
        // remove_if moves the items to keep to the front and returns where they end. If that is
        // the list's end, nothing matched and the list is as before, so `changed` is left alone.
        const auto kept = std::remove_if(items.begin(), items.end(), [&](const PasswordItem& item) { return matches(item, query); });
        if (kept == items.end())
            return errSecItemNotFound;
        // Drops the leftover tail. Every match goes: of five items with two matches, three remain.
        items.erase(kept, items.end());
        changed = true;
        return errSecSuccess;
    });
}

}  // namespace platform::security
