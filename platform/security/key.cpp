/*
 * Signs bytes with an OpenSSL private key under an algorithm named by a constant string. The name
 * is looked up in a table that yields a scheme and, for some schemes, a digest; the key's type is
 * checked against the scheme, then the input against what the padding can take. After that the
 * work goes one of two ways: hash and sign, or apply the key to the bytes as given. Any failure
 * clears OpenSSL's error queue and becomes a CFError if the caller asked for one. The support
 * query shares the table and the key check, so it agrees with signing on key and algorithm, but it
 * knows nothing of the input.
 */
#include "platform/security/key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/constants.hpp"
#include "platform/security/objects.hpp"

namespace platform::security {

using foundation::CFDataRef;
using foundation::CFErrorRef;
using foundation::CFStringRef;

namespace {

// The scheme settles which key type fits, which padding is set and whether the input is hashed
// first. A new value has to be placed in isRsaScheme, in setRsaPadding and in the `hashed` test of
// SecKeyCreateSignature.
enum class Scheme {
    RsaRaw,             // RSA_NO_PADDING over one modulus length
    RsaDigestPkcs1Raw,  // PKCS#1 v1.5 type-1 padding over the given bytes, no DigestInfo
    RsaMessagePkcs1,    // hash, DigestInfo, PKCS#1 v1.5
    RsaMessagePss,      // hash, PSS with salt = digest length, MGF1 of the same hash
    EcdsaDigest,        // ECDSA over the given bytes as the digest
    EcdsaMessage,       // hash, ECDSA
};

struct Algorithm {
    SecKeyAlgorithm name;
    Scheme scheme;
    const char* digest;  // null for the schemes that take the input as it is
};

// The table is built at the first call, not at load: it copies the name constants, which are
// defined further down in this file, and a table at namespace scope up here would come before them
// in initialisation order.
const std::vector<Algorithm>& algorithms()
{
    static const std::vector<Algorithm> table = {
        {kSecKeyAlgorithmRSASignatureRaw, Scheme::RsaRaw, nullptr},
        {kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, Scheme::RsaDigestPkcs1Raw, nullptr},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1, Scheme::RsaMessagePkcs1, "SHA1"},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224, Scheme::RsaMessagePkcs1, "SHA224"},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, Scheme::RsaMessagePkcs1, "SHA256"},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384, Scheme::RsaMessagePkcs1, "SHA384"},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512, Scheme::RsaMessagePkcs1, "SHA512"},
        {kSecKeyAlgorithmRSASignatureMessagePSSSHA1, Scheme::RsaMessagePss, "SHA1"},
        {kSecKeyAlgorithmRSASignatureMessagePSSSHA224, Scheme::RsaMessagePss, "SHA224"},
        {kSecKeyAlgorithmRSASignatureMessagePSSSHA256, Scheme::RsaMessagePss, "SHA256"},
        {kSecKeyAlgorithmRSASignatureMessagePSSSHA384, Scheme::RsaMessagePss, "SHA384"},
        {kSecKeyAlgorithmRSASignatureMessagePSSSHA512, Scheme::RsaMessagePss, "SHA512"},
        {kSecKeyAlgorithmECDSASignatureDigestX962, Scheme::EcdsaDigest, nullptr},
        {kSecKeyAlgorithmECDSASignatureMessageX962SHA1, Scheme::EcdsaMessage, "SHA1"},
        {kSecKeyAlgorithmECDSASignatureMessageX962SHA224, Scheme::EcdsaMessage, "SHA224"},
        {kSecKeyAlgorithmECDSASignatureMessageX962SHA256, Scheme::EcdsaMessage, "SHA256"},
        {kSecKeyAlgorithmECDSASignatureMessageX962SHA384, Scheme::EcdsaMessage, "SHA384"},
        {kSecKeyAlgorithmECDSASignatureMessageX962SHA512, Scheme::EcdsaMessage, "SHA512"},
    };
    return table;
}

// Compares by content, so a string equal to a constant is found even at another address. The entry
// returned stays valid for the rest of the program, as the table is never changed after it is
// built.
const Algorithm* findAlgorithm(SecKeyAlgorithm algorithm)
{
    if (algorithm == nullptr)
        return nullptr;
    for (const auto& entry : algorithms())
        if (foundation::CFEqual(entry.name, algorithm))
            return &entry;
    return nullptr;
}

// Works by exclusion: a scheme not named here counts as RSA, so a new non-RSA scheme must be added
// to this test.
bool isRsaScheme(Scheme s)
{
    return s != Scheme::EcdsaDigest && s != Scheme::EcdsaMessage;
}

// Pairs RSA keys with the RSA schemes and EC keys with the ECDSA ones. Any other key type, Ed25519
// for example, fits no scheme and is turned down here before OpenSSL is asked to sign.
bool keyFits(EVP_PKEY* key, Scheme scheme)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return isRsaScheme(scheme);
    case EVP_PKEY_EC:
        return !isRsaScheme(scheme);
    default:
        return false;
    }
}

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};

// A failed signature: the status and a text for people.
struct Failure {
    OSStatus status;
    const char* description;
};

using Signature = std::vector<std::uint8_t>;

// Must run between the sign init and the signing call, on that operation's context. The OpenSSL
// setters report failure as zero or a negative number, hence the tests for more than zero.
bool setRsaPadding(EVP_PKEY_CTX* ctx, Scheme scheme, const char* digest)
{
    switch (scheme) {
    case Scheme::RsaRaw:
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0;
    case Scheme::RsaDigestPkcs1Raw:
    case Scheme::RsaMessagePkcs1:
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    case Scheme::RsaMessagePss:
        // The PSS mode has to be set first, since OpenSSL takes a salt length only once the
        // padding is PSS. With SHA256 the salt is 32 bytes long.
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, digest, nullptr) > 0;
    case Scheme::EcdsaDigest:
    case Scheme::EcdsaMessage:
        // ECDSA has no padding to set; answering true lets both signing functions call this for
        // whatever scheme they are given.
        return true;
    }
    return false;
}

// Hashes and signs (the Message schemes).
bool signMessage(EVP_PKEY* key, const Algorithm& entry, const std::uint8_t* in, std::size_t size, Signature& out)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
    if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, entry.digest, nullptr, nullptr, key, nullptr) != 1 ||
        !setRsaPadding(pctx, entry.scheme, entry.digest))
        return false;
    std::size_t length = 0;
    // With a null output, OpenSSL only reports the largest size the signature may have; the input
    // is hashed and signed by the second call.
    if (EVP_DigestSign(md.get(), nullptr, &length, in, size) != 1)
        return false;
    out.resize(length);
    if (EVP_DigestSign(md.get(), out.data(), &length, in, size) != 1)
        return false;
    // The second call stores the true length, which can be below the reported maximum. A DER ECDSA
    // signature from a P-256 key needs at most 72 bytes but often takes 70 or 71, and the spare
    // bytes must not go out as part of it.
    out.resize(length);
    return true;
}

// Applies the key to the given bytes (the raw and digest schemes).
bool signDirect(EVP_PKEY* key, const Algorithm& entry, const std::uint8_t* in, std::size_t size, Signature& out)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // No digest is set on this context, so with PKCS#1 padding OpenSSL pads the bytes as they are
    // and adds no DigestInfo. The null digest name is never used, as the PSS scheme goes through
    // signMessage.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || !setRsaPadding(ctx.get(), entry.scheme, nullptr))
        return false;
    std::size_t length = 0;
    // Asks for the size first, as signMessage does; the buffer is then cut to the length really
    // written.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, in, size) != 1)
        return false;
    out.resize(length);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, in, size) != 1)
        return false;
    out.resize(length);
    return true;
}

// Input the padding schemes cannot take is the caller's error (-50), not the library's.
std::optional<Failure> checkInput(EVP_PKEY* key, Scheme scheme, const std::uint8_t* in, std::size_t size)
{
    // For an RSA key this is the modulus length in bytes, 256 for a 2048-bit key. For an EC key it
    // is the largest signature size instead, so only the RSA schemes below use it.
    const int modulusBytes = EVP_PKEY_get_size(key);
    if (scheme == Scheme::RsaRaw) {
        if (modulusBytes <= 0 || size != static_cast<std::size_t>(modulusBytes))
            return Failure{errSecParam, "raw RSA input must be exactly one modulus long"};
        // OpenSSL allocates the number because the pointer starts null; it is ours to free, which
        // `n` takes over.
        BIGNUM* modulus = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1)
            return Failure{errSecInternalComponent, "the RSA modulus is unreadable"};
        std::unique_ptr<BIGNUM, BnFree> n(modulus);
        std::unique_ptr<BIGNUM, BnFree> value(BN_bin2bn(in, static_cast<int>(size), nullptr));
        if (!value)
            return Failure{errSecInternalComponent, "out of memory"};
        // The right length is not enough: 256 bytes can still spell a number at or above a
        // 2048-bit modulus, and RSA works only on values below it. Testing here gives the caller a
        // parameter error instead of the general signing failure.
        if (BN_cmp(value.get(), n.get()) >= 0)
            return Failure{errSecParam, "raw RSA input must be smaller than the modulus"};
    }
    // The padding takes at least 11 bytes: three fixed ones and eight or more of filler. A
    // 2048-bit key thus accepts up to 256 - 11 = 245 bytes, and 246 are refused. The test for a
    // modulus under 11 bytes comes first so that the subtraction cannot go negative and turn into
    // a huge unsigned limit.
    if (scheme == Scheme::RsaDigestPkcs1Raw && (modulusBytes < 11 || size > static_cast<std::size_t>(modulusBytes - 11)))
        return Failure{errSecParam, "the input is too long for PKCS#1 v1.5 padding"};
    return std::nullopt;
}

// Builds an error the caller must release, with the failure's status as its code and the text as
// its localized description.
CFErrorRef makeError(const Failure& failure)
{
    foundation::CFStringRef description = foundation::CFStringCreateWithCString(
        foundation::kCFAllocatorDefault, failure.description, foundation::kCFStringEncodingUTF8);
    const void* keys[] = {foundation::kCFErrorLocalizedDescriptionKey};
    const void* values[] = {description};
    foundation::CFDictionaryRef info =
        foundation::CFDictionaryCreate(foundation::kCFAllocatorDefault, keys, values, 1,
                                       &foundation::kCFTypeDictionaryKeyCallBacks, &foundation::kCFTypeDictionaryValueCallBacks);
    CFErrorRef error = foundation::CFErrorCreate(foundation::kCFAllocatorDefault, foundation::CFStringMakeConstant(kOSStatusErrorDomain),
                                                 failure.status, info);
    // The error holds on to the dictionary's contents and the dictionary to the description, so
    // these calls give up only the references created here.
    foundation::CFRelease(info);
    foundation::CFRelease(description);
    return error;
}

}  // namespace

// The strings must all differ, since findAlgorithm returns the first entry with equal content. A
// new constant also needs its row in algorithms(), or it is treated as unknown.
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureRaw = CRVN_CFSTR("sign:RSA:raw");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw = CRVN_CFSTR("sign:RSA:digest-PKCS1v15");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1 = CRVN_CFSTR("sign:RSA:message-PKCS1v15:SHA1");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224 = CRVN_CFSTR("sign:RSA:message-PKCS1v15:SHA224");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256 = CRVN_CFSTR("sign:RSA:message-PKCS1v15:SHA256");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384 = CRVN_CFSTR("sign:RSA:message-PKCS1v15:SHA384");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512 = CRVN_CFSTR("sign:RSA:message-PKCS1v15:SHA512");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA1 = CRVN_CFSTR("sign:RSA:message-PSS:SHA1");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA224 = CRVN_CFSTR("sign:RSA:message-PSS:SHA224");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA256 = CRVN_CFSTR("sign:RSA:message-PSS:SHA256");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA384 = CRVN_CFSTR("sign:RSA:message-PSS:SHA384");
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureMessagePSSSHA512 = CRVN_CFSTR("sign:RSA:message-PSS:SHA512");
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962 = CRVN_CFSTR("sign:ECDSA:digest-X962");
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA1 = CRVN_CFSTR("sign:ECDSA:message-X962:SHA1");
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA224 = CRVN_CFSTR("sign:ECDSA:message-X962:SHA224");
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA256 = CRVN_CFSTR("sign:ECDSA:message-X962:SHA256");
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA384 = CRVN_CFSTR("sign:ECDSA:message-X962:SHA384");
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageX962SHA512 = CRVN_CFSTR("sign:ECDSA:message-X962:SHA512");

namespace detail {

foundation::CFTypeID KeyObject::typeID() const
{
    return SecKeyGetTypeID();
}

}  // namespace detail

// The type is registered once, at the first call; the static's initialisation lets only one thread
// do it, and later calls return the same number.
foundation::CFTypeID SecKeyGetTypeID()
{
    static const foundation::CFTypeID id = foundation::CFRegisterTypeID();
    return id;
}

foundation::Boolean SecKeyIsAlgorithmSupported(SecKeyRef key, SecKeyOperationType operation, SecKeyAlgorithm algorithm)
{
    const auto* k = detail::objectAs<detail::KeyObject>(key);
    const Algorithm* entry = findAlgorithm(algorithm);
    // The order matters: the key object and the table entry are both checked for null before
    // keyFits reads through them.
    return k && entry && operation == kSecKeyOperationTypeSign && keyFits(k->pkey(), entry->scheme);
}

// On success `*error` is not written, so a caller must judge by the null result and not by the
// error variable.
CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign, CFErrorRef* error)
{
    const auto fail = [error](Failure failure) -> CFDataRef {
        // OpenSSL keeps its error queue per thread; entries left there could be taken for the
        // failure of a later, unrelated call.
        ERR_clear_error();
        if (error)
            *error = makeError(failure);
        return nullptr;
    };
    const auto* k = detail::objectAs<detail::KeyObject>(key);
    const Algorithm* entry = findAlgorithm(algorithm);
    if (!k || !entry || dataToSign == nullptr)
        return fail({errSecParam, "a key, a known algorithm and data are needed"});
    // This has to come before checkInput, which asks the key for an RSA modulus that an EC key
    // does not have.
    if (!keyFits(k->pkey(), entry->scheme))
        return fail({errSecParam, "the key cannot sign with this algorithm"});
    const std::uint8_t* in = foundation::CFDataGetBytePtr(dataToSign);
    const auto size = static_cast<std::size_t>(foundation::CFDataGetLength(dataToSign));
    if (auto bad = checkInput(k->pkey(), entry->scheme, in, size))
        return fail(*bad);

    Signature signature;
    // These are exactly the schemes whose table rows name a digest. A row with a digest but a
    // scheme missing here would have its input signed unhashed.
    const bool hashed = entry->scheme == Scheme::RsaMessagePkcs1 || entry->scheme == Scheme::RsaMessagePss ||
                        entry->scheme == Scheme::EcdsaMessage;
    const bool ok = hashed ? signMessage(k->pkey(), *entry, in, size, signature) : signDirect(k->pkey(), *entry, in, size, signature);
    if (!ok)
        return fail({errSecInternalComponent, "the crypto library could not sign"});
    // The data object gets its own copy of the bytes, so the local buffer can go; the caller owns
    // the result.
    return foundation::CFDataCreate(foundation::kCFAllocatorDefault, signature.data(), static_cast<foundation::CFIndex>(signature.size()));
}

}  // namespace platform::security
