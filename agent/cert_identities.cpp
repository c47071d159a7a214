/*
 * Queries the Security framework for identities, picks those whose public-key hash matches a key
 * id, and turns them into PEM certificates or signatures. The token and keychain entry points
 * differ in the query that supplies the items; lookup and signing are shared and work on the
 * resulting array. The dictionaries and identities taken from that array are borrowed, so the
 * array has to outlive their use. Failures come back as empty results or error texts, and failed
 * queries are also logged.
 */
#include "agent/cert_identities.hpp"

#include <cstdlib>
#include <optional>

#include "platform/foundation/autorelease_pool.hpp"
#include "platform/foundation/base64.hpp"
#include "platform/log/logger.hpp"
#include "platform/security/keychain.hpp"

namespace companion {

namespace cf = platform::foundation;
namespace sec = platform::security;

namespace {

const platform::log::Logger& logger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "agent.creds");
    return log;
}

IdentityItems emptyItems()
{
    // An empty array instead of null lets callers count the items without a null check, as
    // listTokenIdentities does.
    return IdentityItems(cf::CFArrayCreate(cf::kCFAllocatorDefault, nullptr, 0, &cf::kCFTypeArrayCallBacks));
}

sec::SecItemQuery identityQuery()
{
    sec::SecItemQuery query;
    query.itemClass = sec::SecClass::Identity;
    // Without this limit the query would return a single match instead of an array, and
    // runIdentityQuery accepts an array and nothing else.
    query.matchLimit = sec::SecMatchLimit::All;
    // Asking for both the reference and the attributes makes each result a dictionary: the
    // attributes carry the public-key hash that names the identity, the reference gives access to
    // its certificate and key.
    query.returnRef = true;
    query.returnAttributes = true;
    return query;
}

IdentityItems runIdentityQuery(const sec::SecItemQuery& query, const char* failureFormat)
{
    crvn_utils::CFWrap<cf::CFTypeRef> result;
    const sec::OSStatus status = sec::SecItemCopyMatching(query, result.out());
    // Having no identities is an ordinary state, so it is not logged as an error.
    if (status == sec::errSecItemNotFound)
        return emptyItems();
    // The type is checked before the cast below; a successful query with an unexpected result is
    // therefore logged too, with status 0.
    if (status != sec::errSecSuccess || !result || cf::CFGetTypeID(result.get()) != cf::CFArrayGetTypeID()) {
        logger().error(failureFormat, status);
        return emptyItems();
    }
    // Hands the reference over to the returned wrapper, so that it is not released twice.
    return IdentityItems(static_cast<cf::CFArrayRef>(result.release()));
}

std::string hexKeyId(cf::CFDataRef hash)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    const std::uint8_t* bytes = cf::CFDataGetBytePtr(hash);
    const auto length = static_cast<std::size_t>(cf::CFDataGetLength(hash));
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High half first, so the byte 0xa7 becomes "a7" and a hash of 20 bytes becomes 40
        // characters.
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0xf]);
    }
    return text;
}

// The item's key id, or nullopt when it carries no public-key hash.
std::optional<std::string> itemKeyId(cf::CFTypeRef item)
{
    if (!item || cf::CFGetTypeID(item) != cf::CFDictionaryGetTypeID())
        return std::nullopt;
    const void* hash = cf::CFDictionaryGetValue(static_cast<cf::CFDictionaryRef>(item), sec::kSecAttrPublicKeyHash);
    if (!hash || cf::CFGetTypeID(hash) != cf::CFDataGetTypeID())
        return std::nullopt;
    return hexKeyId(static_cast<cf::CFDataRef>(hash));
}

sec::SecIdentityRef itemIdentity(cf::CFTypeRef item)
{
    // The dictionary keeps ownership of the reference: the caller must not release it, and may use
    // it while the item's array is alive.
    const void* ref = cf::CFDictionaryGetValue(static_cast<cf::CFDictionaryRef>(item), sec::kSecValueRef);
    if (!ref || cf::CFGetTypeID(ref) != sec::SecIdentityGetTypeID())
        return nullptr;
    return static_cast<sec::SecIdentityRef>(ref);
}

std::string identityCertificatePem(sec::SecIdentityRef identity)
{
    crvn_utils::CFWrap<sec::SecCertificateRef> certificate;
    if (!identity || sec::SecIdentityCopyCertificate(identity, certificate.out()) != sec::errSecSuccess)
        return {};
    return certificatePem(certificate.get());
}

std::vector<cf::CFTypeRef> itemsWithKeyId(cf::CFArrayRef items, std::string_view keyId)
{
    // Keeps query order and duplicates, since several items can share one public key, for example
    // after a certificate renewal. The entries are not retained, and a null array gives no
    // matches.
    std::vector<cf::CFTypeRef> matches;
    const cf::CFIndex count = items ? cf::CFArrayGetCount(items) : 0;
    for (cf::CFIndex i = 0; i < count; ++i) {
        const void* item = cf::CFArrayGetValueAtIndex(items, i);
        if (const auto id = itemKeyId(item); id && *id == keyId)
            matches.push_back(item);
    }
    return matches;
}

}  // namespace

IdentityItems copyTokenIdentityItems()
{
    auto query = identityQuery();
    // This access group holds the items that tokens publish, and it belongs to the data protection
    // keychain, hence the next setting.
    query.accessGroup = sec::kSecAttrAccessGroupToken;
    query.useDataProtectionKeychain = true;
    return runIdentityQuery(query, "[ctk] token query failed status=%d");
}

IdentityItems copyKeychainIdentityItems()
{
    const char* home = std::getenv("HOME");
    if (!home) {
        logger().error("[keychain] HOME unset");
        return emptyItems();
    }
    const std::string path = std::string(home) + "/Library/Keychains/corvane.keychain-db";
    crvn_utils::CFWrap<sec::SecKeychainRef> keychain;
    const sec::OSStatus opened = sec::SecKeychainOpen(path.c_str(), keychain.out());
    if (opened != sec::errSecSuccess || !keychain) {
        logger().error("[keychain] open failed status=%d", opened);
        return emptyItems();
    }
    auto query = identityQuery();
    // Confines the search to this one keychain file; without it, identities from the user's
    // default search list would match as well.
    query.searchList = {keychain.get()};
    return runIdentityQuery(query, "[keychain] query failed status=%d");
}

std::string certificatePem(sec::SecCertificateRef certificate)
{
    crvn_utils::CFWrap<cf::CFDataRef> der(sec::SecCertificateCopyData(certificate));
    if (!der || cf::CFDataGetLength(der.get()) == 0)
        return {};
    const std::string base64 = cf::base64Encode(std::string_view(
        reinterpret_cast<const char*>(cf::CFDataGetBytePtr(der.get())), static_cast<std::size_t>(cf::CFDataGetLength(der.get()))));
    constexpr std::size_t kLine = 64;
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // The division counts full lines and the 32 covers the last line feed and the footer. A DER of
    // 1000 bytes gives 1336 Base64 characters: 20 full lines and one of 56, 1411 characters in
    // all, within the 1416 reserved.
    pem.reserve(pem.size() + base64.size() + base64.size() / kLine + 32);
    for (std::size_t at = 0; at < base64.size(); at += kLine) {
        // append stops at the end of the string, so the last line may be shorter than 64.
        pem.append(base64, at, kLine);
        pem.push_back('\n');
    }
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

std::string findCertificatePem(cf::CFArrayRef items, std::string_view keyId)
{
    const auto matches = itemsWithKeyId(items, keyId);
    // Only the first match counts: later ones are not tried when it yields no certificate.
    return matches.empty() ? std::string() : identityCertificatePem(itemIdentity(matches.front()));
}

std::string tokenCertificatePem(std::string_view keyId)
{
    [[maybe_unused]] cf::AutoreleasePool pool;
    // The temporary array lives until the end of the full expression, which keeps the borrowed
    // items valid during the search. The PEM is an independent string.
    return findCertificatePem(copyTokenIdentityItems().get(), keyId);
}

std::string keychainCertificatePem(std::string_view keyId)
{
    [[maybe_unused]] cf::AutoreleasePool pool;
    return findCertificatePem(copyKeychainIdentityItems().get(), keyId);
}

std::vector<IdentityRecord> listTokenIdentities()
{
    [[maybe_unused]] cf::AutoreleasePool pool;
    std::vector<IdentityRecord> records;
    const IdentityItems items = copyTokenIdentityItems();
    const cf::CFIndex count = cf::CFArrayGetCount(items.get());
    for (cf::CFIndex i = 0; i < count; ++i) {
        const void* item = cf::CFArrayGetValueAtIndex(items.get(), i);
        const auto keyId = itemKeyId(item);
        const sec::SecIdentityRef identity = keyId ? itemIdentity(item) : nullptr;
        // An item without key id, identity or readable certificate is left out and the rest are
        // still listed, so one bad entry doesn't cost the caller the whole list.
        if (!identity)
            continue;
        crvn_utils::CFWrap<sec::SecCertificateRef> certificate;
        if (sec::SecIdentityCopyCertificate(identity, certificate.out()) != sec::errSecSuccess)
            continue;
        std::string pem = certificatePem(certificate.get());
        if (pem.empty())
            continue;
        crvn_utils::CFWrap<cf::CFStringRef> summary(sec::SecCertificateCopySubjectSummary(certificate.get()));
        records.push_back({*keyId, std::move(pem), cf::stringFromCF(summary.get()), {}});
    }
    return records;
}

sec::SecKeyAlgorithm signingAlgorithm(std::string_view algorithm, std::string_view hash)
{
    // Rows hold the address of a framework constant, which is read when the row is picked. A hash
    // is matched exactly, including case: "SHA256" is found, "sha256" is not.
    struct Row {
        std::string_view hash;
        const sec::SecKeyAlgorithm* keyAlgorithm;
    };
    // The row without a hash expects input that is already a digest; the named rows take the
    // message and have the framework hash it.
    static const Row kEcdsa[] = {
        {"", &sec::kSecKeyAlgorithmECDSASignatureDigestX962},
        {"SHA1", &sec::kSecKeyAlgorithmECDSASignatureMessageX962SHA1},
        {"SHA224", &sec::kSecKeyAlgorithmECDSASignatureMessageX962SHA224},
        {"SHA256", &sec::kSecKeyAlgorithmECDSASignatureMessageX962SHA256},
        {"SHA384", &sec::kSecKeyAlgorithmECDSASignatureMessageX962SHA384},
        {"SHA512", &sec::kSecKeyAlgorithmECDSASignatureMessageX962SHA512},
    };
    // The row without a hash pads the input as it stands, so a caller that needs a DigestInfo
    // prefix has to include it.
    static const Row kPkcs1[] = {
        {"", &sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw},
        {"SHA1", &sec::kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1},
        {"SHA224", &sec::kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224},
        {"SHA256", &sec::kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256},
        {"SHA384", &sec::kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384},
        {"SHA512", &sec::kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512},
    };
    // Has no row for an empty hash, so PSS with "none" ends as unsupported.
    static const Row kPss[] = {
        {"SHA1", &sec::kSecKeyAlgorithmRSASignatureMessagePSSSHA1},
        {"SHA224", &sec::kSecKeyAlgorithmRSASignatureMessagePSSSHA224},
        {"SHA256", &sec::kSecKeyAlgorithmRSASignatureMessagePSSSHA256},
        {"SHA384", &sec::kSecKeyAlgorithmRSASignatureMessagePSSSHA384},
        {"SHA512", &sec::kSecKeyAlgorithmRSASignatureMessagePSSSHA512},
    };
    // Raw RSA involves no hash, so whatever the caller names as hash is ignored here.
    if (algorithm == "RSA_NO_PADDING")
        return sec::kSecKeyAlgorithmRSASignatureRaw;
    // Folds both spellings of "no hash" into the empty key of the tables: "ECDSA" with "none"
    // picks the digest row, while "ECDSA" with "MD5" matches no row and gives null.
    const std::string_view named = hash == "none" ? std::string_view() : hash;
    const auto pick = [&](const auto& rows) -> sec::SecKeyAlgorithm {
        for (const Row& row : rows)
            if (row.hash == named)
                return *row.keyAlgorithm;
        return nullptr;
    };
    if (algorithm == "ECDSA")
        return pick(kEcdsa);
    if (algorithm == "RSA_PKCS1_PADDING")
        return pick(kPkcs1);
    if (algorithm == "RSA_PKCS1_PSS_PADDING")
        return pick(kPss);
    return nullptr;
}

SignResult signWithIdentityItems(cf::CFArrayRef items, std::string_view keyId, std::string_view dataB64,
                                 std::string_view algorithm, std::string_view hash, std::string_view notFoundText)
{
    // The order of the checks decides which error is reported: an unknown key id comes before an
    // unsupported algorithm, then a missing private key, and invalid input last.
    const auto matches = itemsWithKeyId(items, keyId);
    if (matches.empty())
        return {{}, std::string(notFoundText)};
    const sec::SecKeyAlgorithm keyAlgorithm = signingAlgorithm(algorithm, hash);
    if (!keyAlgorithm)
        return {{}, "unsupported algorithm " + std::string(algorithm) + "/" + std::string(hash)};

    // The first key that can do the algorithm; else the first key at all, to let signing say why not.
    crvn_utils::CFWrap<sec::SecKeyRef> chosen;
    crvn_utils::CFWrap<sec::SecKeyRef> first;
    for (cf::CFTypeRef item : matches) {
        // Declared inside the loop, so a key that is neither chosen nor remembered is released at
        // the end of its pass.
        crvn_utils::CFWrap<sec::SecKeyRef> key;
        const sec::SecIdentityRef identity = itemIdentity(item);
        // An identity whose private key can't be obtained doesn't end the search, since another
        // item with the same key id may still provide one.
        if (!identity || sec::SecIdentityCopyPrivateKey(identity, key.out()) != sec::errSecSuccess || !key)
            continue;
        if (sec::SecKeyIsAlgorithmSupported(key.get(), sec::kSecKeyOperationTypeSign, keyAlgorithm)) {
            chosen = std::move(key);
            break;
        }
        if (!first)
            first = std::move(key);
    }
    if (!chosen)
        chosen = std::move(first);
    if (!chosen)
        return {{}, "failed to get private key"};

    const auto input = cf::base64Decode(dataB64);
    if (!input)
        return {{}, "invalid base64 sign input"};
    // CFDataCreate copies the bytes, so the data doesn't depend on the decoded buffer.
    crvn_utils::CFWrap<cf::CFDataRef> data(
        cf::CFDataCreate(cf::kCFAllocatorDefault, input->bytes(), static_cast<cf::CFIndex>(input->size())));
    crvn_utils::CFWrap<cf::CFErrorRef> error;
    crvn_utils::CFWrap<cf::CFDataRef> signature(sec::SecKeyCreateSignature(chosen.get(), keyAlgorithm, data.get(), error.out()));
    // The code is 0 when the framework supplies no error object.
    if (!signature)
        return {{}, "SecKeyCreateSignature failed code=" + std::to_string(error ? cf::CFErrorGetCode(error.get()) : 0)};
    return {cf::base64Encode(std::string_view(reinterpret_cast<const char*>(cf::CFDataGetBytePtr(signature.get())),
                                              static_cast<std::size_t>(cf::CFDataGetLength(signature.get())))),
            {}};
}

SignResult signWithTokenIdentity(std::string_view keyId, std::string_view dataB64, std::string_view algorithm,
                                 std::string_view hash)
{
    [[maybe_unused]] cf::AutoreleasePool pool;
    // As with the certificate lookup, the temporary array outlives the call that borrows from it.
    return signWithIdentityItems(copyTokenIdentityItems().get(), keyId, dataB64, algorithm, hash,
                                 "token identity not found");
}

SignResult signWithKeychainIdentity(std::string_view keyId, std::string_view dataB64, std::string_view algorithm,
                                    std::string_view hash)
{
    [[maybe_unused]] cf::AutoreleasePool pool;
    // A missing HOME or a keychain that can't be opened yields an empty array, so the caller gets
    // this same text; the log tells the cases apart.
    return signWithIdentityItems(copyKeychainIdentityItems().get(), keyId, dataB64, algorithm, hash,
                                 "keychain identity not found");
}

}  // namespace companion
