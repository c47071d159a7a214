// The "crvn.xkey" provider: base functions, key management and signature operations. Written as plain
// functions returning OpenSSL status codes; nothing here throws (no C++ allocation that can throw, no
// library call that does).

#include "core/corvane/openssl/xkey/xkey_provider.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>
#include <new>

#include "core/corvane/openssl/xkey/xkey_common.hpp"

namespace corvane {

using namespace xkey_detail;

namespace xkey_detail {

// The count starts at 0 with the key object as the one holder, and signature_sign_init adds 1 for
// its context. With one such context, the first release finds 1, lowers it to 0 and returns; the
// second finds 0 and frees the record. So the key object and the context may go in either order.
void keydata_release(KeyData* kd) noexcept
{
    if (!kd)
        return;
    if (kd->refcount-- > 0)
        return;
    // After a refused external import the handle is still null here, so the callback does not run
    // on something the caller still owns.
    if (kd->free && kd->handle)
        kd->free(kd->handle);
    kd->handle = nullptr;
    EVP_PKEY_free(kd->pubkey);
    delete kd;
}

}  // namespace xkey_detail

namespace {

// ---- key management ----

void* keymgmt_new(void* provctx) noexcept
{
    auto* kd = new (std::nothrow) KeyData{};
    if (!kd) {
        xkey_log(LogClass::error, "xkey_keydata_new: out of memory");
        return nullptr;
    }
    kd->prov = static_cast<ProviderCtx*>(provctx);
    return kd;
}

void keymgmt_free(void* keydata) noexcept
{
    keydata_release(static_cast<KeyData*>(keydata));
}

// Keys are never loaded by reference: they are made from parameters only.
void* keymgmt_load(const void*, std::size_t) noexcept
{
    return nullptr;
}

// The handle stands for the private part, so an external key answers yes to a private-key query
// although just an opaque pointer is held. Selection bits other than public and private do not
// affect the answer.
int keymgmt_has(const void* keydata, int selection) noexcept
{
    const auto* kd = static_cast<const KeyData*>(keydata);
    if (!kd)
        return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && !kd->pubkey)
        return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !kd->handle)
        return 0;
    return 1;
}

// Compares public parts alone, so an external key matches the public key it was built from; the
// handles are not consulted. A record without a public key matches nothing, itself included.
int keymgmt_match(const void* keydata1, const void* keydata2, int selection) noexcept
{
    const auto* k1 = static_cast<const KeyData*>(keydata1);
    const auto* k2 = static_cast<const KeyData*>(keydata2);
    if (!k1 || !k2 || !k1->pubkey || !k2->pubkey)
        return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) && EVP_PKEY_eq(k1->pubkey, k2->pubkey) != 1)
        return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) && EVP_PKEY_parameters_eq(k1->pubkey, k2->pubkey) != 1)
        return 0;
    return 1;
}

// Reads an 8-byte pointer parameter of the given type; false when it is malformed.
template <typename T>
bool read_pointer_param(const OSSL_PARAM* p, unsigned int data_type, T* out) noexcept
{
    static_assert(sizeof(T) == sizeof(void*));
    // `data` points at the place that holds the pointer, so the copy yields the pointer value. The
    // exact size test refuses ordinary key material under the same name: an encoded P-256 point of
    // 65 bytes is not read as an address.
    if (p->data_type != data_type || p->data_size != sizeof(T) || !p->data)
        return false;
    std::memcpy(out, p->data, sizeof(T));
    return true;
}

// Takes the parameters of an external key: the public key (copied), the handle and the two callbacks.
// Everything is checked before anything is taken, so a refused import leaves the caller owning the handle.
int keymgmt_import_helper(KeyData* kd, const OSSL_PARAM params[]) noexcept
{
    // An empty list is accepted without change, even for a filled record, whereas a non-empty one
    // is refused once a public key is set.
    if (!params || !params[0].key)
        return 1;
    if (kd->pubkey)
        return 0;

    EVP_PKEY* pub = nullptr;
    void* handle = kd->handle;
    XKEY_EXTERNAL_SIGN_fn* sign = kd->sign;
    XKEY_PRIVKEY_FREE_fn* free_fn = kd->free;

    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, "pubkey")) {
        EVP_PKEY* given = nullptr;
        if (!read_pointer_param(p, OSSL_PARAM_OCTET_STRING, &given) || !given)
            return 0;
        // RSA-PSS keys are left out: the provider's RSA signer knows only rsaEncryption keys.
        if (!EVP_PKEY_is_a(given, "RSA") && !EVP_PKEY_is_a(given, "EC") && !EVP_PKEY_is_a(given, "ED25519") &&
            !EVP_PKEY_is_a(given, "ED448")) {
            xkey_log(LogClass::error, "Error: xkey keymgmt_import: unknown key type (%d)", EVP_PKEY_get_id(given));
            return 0;
        }
        pub = given;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, "handle"); p && !read_pointer_param(p, OSSL_PARAM_OCTET_PTR, &handle))
        return 0;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, "sign_op"); p && !read_pointer_param(p, OSSL_PARAM_OCTET_PTR, &sign))
        return 0;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, "free_op"); p && !read_pointer_param(p, OSSL_PARAM_OCTET_PTR, &free_fn))
        return 0;

    // Duplicating can fail, so it comes before the handle and callbacks are stored. Once `handle`
    // is in the record, keydata_release will run the free callback on it.
    if (pub) {
        EVP_PKEY* dup = EVP_PKEY_dup(pub);
        if (!dup) {
            xkey_log(LogClass::error, "Error: xkey keymgmt_import: duplicating pubkey failed.");
            return 0;
        }
        kd->pubkey = dup;
    }
    kd->handle = handle;
    kd->sign = sign;
    kd->free = free_fn;
    return 1;
}

// Shared by the four typed import functions. The presence of "xkey-origin" separates two kinds of
// input: with it the parameters hold pointers valid in this process, without it they are ordinary
// key components that another provider's key manager turns into an EVP_PKEY.
int keymgmt_import(void* keydata, int selection, const OSSL_PARAM params[], const char* keytype) noexcept
{
    auto* kd = static_cast<KeyData*>(keydata);
    if (!kd)
        return 0;
    // Signature contexts share the record, so a second import would change the key under a context
    // already set up to sign with it.
    if (kd->handle || kd->pubkey) {
        xkey_log(LogClass::error, "Error: keymgmt_import: keydata not empty -- our keys are immutable");
        return 0;
    }
    // The marker's value is not examined: its presence says the rest are external-key parameters.
    const OSSL_PARAM* origin = OSSL_PARAM_locate_const(params, "xkey-origin");
    if (origin && origin->data_type == OSSL_PARAM_UTF8_STRING) {
        kd->origin = ORIGIN_EXTERNAL;
        return keymgmt_import_helper(kd, params);
    }

    // A native key, for example one exported to us by another provider: keep the public part, and the
    // private part as the handle when it was selected.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(kd->prov ? kd->prov->libctx : nullptr, keytype, nullptr);
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    auto* p = const_cast<OSSL_PARAM*>(params);
    // Two objects are built from the same parameters: the first with the private bit cleared, for
    // the public part, the second, when asked for, with the full selection. The key manager comes
    // from the provider's own context, whose default properties exclude crvn.xkey, so this does
    // not recurse into the present function.
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 &&
              EVP_PKEY_fromdata(ctx, &pub, selection & ~OSSL_KEYMGMT_SELECT_PRIVATE_KEY, p) > 0;
    if (ok && (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY))
        ok = EVP_PKEY_fromdata(ctx, &priv, selection, p) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(pub);
        EVP_PKEY_free(priv);
        xkey_log(LogClass::error, "Error: keymgmt_import failed for key type <%s>", keytype);
        return 0;
    }
    kd->pubkey = pub;
    kd->origin = ORIGIN_NATIVE;
    // With a public part alone the handle stays null: keymgmt_has then denies having a private
    // key, and xkey_native_sign refuses to sign.
    if (priv) {
        kd->handle = priv;
        kd->free = native_key_free;
    }
    return 1;
}

// OpenSSL's import callback has no argument for the key type, so one thin function per type
// supplies the name.
int rsa_keymgmt_import(void* keydata, int selection, const OSSL_PARAM params[]) noexcept
{
    return keymgmt_import(keydata, selection, params, "RSA");
}
int ec_keymgmt_import(void* keydata, int selection, const OSSL_PARAM params[]) noexcept
{
    return keymgmt_import(keydata, selection, params, "EC");
}
int ed448_keymgmt_import(void* keydata, int selection, const OSSL_PARAM params[]) noexcept
{
    return keymgmt_import(keydata, selection, params, "ED448");
}
int ed25519_keymgmt_import(void* keydata, int selection, const OSSL_PARAM params[]) noexcept
{
    return keymgmt_import(keydata, selection, params, "ED25519");
}

const OSSL_PARAM* keymgmt_import_types(int selection) noexcept
{
    static const OSSL_PARAM empty[] = {OSSL_PARAM_END};
    return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) ? empty : nullptr;
}

const OSSL_PARAM* keymgmt_gettable_params(void*) noexcept
{
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_END,
    };
    return params;
}

int keymgmt_get_params(void* keydata, OSSL_PARAM params[]) noexcept
{
    const auto* kd = static_cast<const KeyData*>(keydata);
    if (!kd || !kd->pubkey)
        return 0;
    // The public key answers for the whole key, which is how the size in bits and the maximum
    // signature size are known for an external key whose private part is elsewhere.
    return EVP_PKEY_get_params(kd->pubkey, params);
}

// An external or still empty record goes to the import helper, which takes parameters while there
// is no public key. A native key with just a public part passes them on to that EVP_PKEY. A native
// key with a private part reports success and ignores them.
int keymgmt_set_params(void* keydata, const OSSL_PARAM params[]) noexcept
{
    auto* kd = static_cast<KeyData*>(keydata);
    if (!kd)
        return 0;
    if (kd->origin != ORIGIN_NATIVE) {
        const int ok = keymgmt_import_helper(kd, params);
        if (!ok)
            xkey_log(LogClass::error, "xkey keymgmt_set_params: key is immutable");
        return ok;
    }
    if (!kd->handle)
        return EVP_PKEY_set_params(kd->pubkey, const_cast<OSSL_PARAM*>(params));
    return 1;  // a native key with a private part stays as it is
}

// Tells OpenSSL under which algorithm name to look for an operation on an EC key. Signing is
// registered as "ECDSA", so a lookup under the key type's own name would not find it.
// query_operation offers no key exchange, so "ECDH" has to be found in another provider.
const char* ec_keymgmt_name(int operation_id) noexcept
{
    switch (operation_id) {
    case OSSL_OP_SIGNATURE:
        return "ECDSA";
    case OSSL_OP_KEYEXCH:
        return "ECDH";
    default:
        return "EC";
    }
}

const char* rsa_keymgmt_name(int) noexcept
{
    return "RSA";
}

// A dispatch entry stores a function under a generic pointer type, and OpenSSL casts it back
// according to the id. The compiler therefore checks no signature here: a function must match the
// prototype OpenSSL defines for its id, or the call is undefined behaviour.
#define XKEY_FN(id, fn) {id, reinterpret_cast<void (*)(void)>(fn)}

#define XKEY_KEYMGMT_COMMON                                                    \
    XKEY_FN(OSSL_FUNC_KEYMGMT_NEW, keymgmt_new),                               \
        XKEY_FN(OSSL_FUNC_KEYMGMT_FREE, keymgmt_free),                         \
        XKEY_FN(OSSL_FUNC_KEYMGMT_LOAD, keymgmt_load),                         \
        XKEY_FN(OSSL_FUNC_KEYMGMT_HAS, keymgmt_has),                           \
        XKEY_FN(OSSL_FUNC_KEYMGMT_MATCH, keymgmt_match),                       \
        XKEY_FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, keymgmt_import_types),         \
        XKEY_FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, keymgmt_gettable_params),   \
        XKEY_FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, keymgmt_get_params),             \
        XKEY_FN(OSSL_FUNC_KEYMGMT_SET_PARAMS, keymgmt_set_params),             \
        XKEY_FN(OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, keymgmt_gettable_params)

const OSSL_DISPATCH rsa_keymgmt_functions[] = {
    XKEY_KEYMGMT_COMMON,
    XKEY_FN(OSSL_FUNC_KEYMGMT_IMPORT, rsa_keymgmt_import),
    XKEY_FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, rsa_keymgmt_name),
    {0, nullptr},
};
const OSSL_DISPATCH ec_keymgmt_functions[] = {
    XKEY_KEYMGMT_COMMON,
    XKEY_FN(OSSL_FUNC_KEYMGMT_IMPORT, ec_keymgmt_import),
    XKEY_FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, ec_keymgmt_name),
    {0, nullptr},
};
// There is no operation-name function here or in the ED25519 table. OpenSSL then uses the key
// type's name, under which `signatures` registers these two.
const OSSL_DISPATCH ed448_keymgmt_functions[] = {
    XKEY_KEYMGMT_COMMON,
    XKEY_FN(OSSL_FUNC_KEYMGMT_IMPORT, ed448_keymgmt_import),
    {0, nullptr},
};
const OSSL_DISPATCH ed25519_keymgmt_functions[] = {
    XKEY_KEYMGMT_COMMON,
    XKEY_FN(OSSL_FUNC_KEYMGMT_IMPORT, ed25519_keymgmt_import),
    {0, nullptr},
};

const OSSL_ALGORITHM keymgmts[] = {
    {"RSA:rsaEncryption", XKEY_PROV_PROPS, rsa_keymgmt_functions, "Corvane xkey RSA Key Manager"},
    {"RSA-PSS:RSASSA-PSS", XKEY_PROV_PROPS, rsa_keymgmt_functions, "Corvane xkey RSA-PSS Key Manager"},
    {"EC:id-ecPublicKey", XKEY_PROV_PROPS, ec_keymgmt_functions, "Corvane xkey EC Key Manager"},
    {"ED448", XKEY_PROV_PROPS, ed448_keymgmt_functions, "Corvane xkey ED448 Key Manager"},
    {"ED25519", XKEY_PROV_PROPS, ed25519_keymgmt_functions, "Corvane xkey ED25519 Key Manager"},
    {nullptr, nullptr, nullptr, nullptr},
};

// ---- signature ----

struct SigCtx {
    ProviderCtx* prov = nullptr;
    // Counted reference taken in signature_sign_init and given back by signature_freectx or the
    // next init. Null until then, which both signing functions check.
    KeyData* keydata = nullptr;
    // The texts are string literals, so they outlive the parameters that selected them; a new
    // value must keep to that, which is why padmode_from_text returns its own literal and not its
    // argument. The defaults describe an RSA PKCS #1 signature. `op`, the last field, stays null
    // until a signing call sets it.
    XKEY_SIGALG sigalg{"pkcs1", "MD5-SHA1", "digest", "RSA", nullptr};
};

void* signature_newctx(void* provctx, const char*) noexcept
{
    auto* sctx = new (std::nothrow) SigCtx{};
    if (!sctx) {
        xkey_log(LogClass::error, "xkey_signature_newctx: out of memory");
        return nullptr;
    }
    sctx->prov = static_cast<ProviderCtx*>(provctx);
    return sctx;
}

void signature_freectx(void* ctx) noexcept
{
    auto* sctx = static_cast<SigCtx*>(ctx);
    if (!sctx)
        return;
    // Null when no signing was initialised, which keydata_release accepts. When the key object has
    // already gone, this may be the last release and run the free callback.
    keydata_release(sctx->keydata);
    delete sctx;
}

const char* padmode_from_int(int mode) noexcept
{
    switch (mode) {
    case RSA_PKCS1_PADDING:
        return "pkcs1";
    case RSA_PKCS1_PSS_PADDING:
        return "pss";
    case RSA_NO_PADDING:
        return "none";
    default:
        xkey_log(LogClass::warn, "xkey signature_ctx: padmode <%d>, treating as <none>", mode);
        return "none";
    }
}

const char* padmode_from_text(const char* mode) noexcept
{
    for (const char* name : {"pkcs1", "pss", "none"}) {
        if (std::strcmp(mode, name) == 0)
            return name;
    }
    xkey_log(LogClass::warn, "xkey signature_ctx: padmode <%s>, treating as <none>", mode);
    return "none";
}

int signature_set_ctx_params(void* ctx, const OSSL_PARAM params[]) noexcept
{
    auto* sctx = static_cast<SigCtx*>(ctx);
    if (!sctx)
        return 0;
    if (!params)
        return 1;

    // The three settings are looked up independently, so a call that names one leaves the others
    // as they were. Values that cannot be used are logged but do not fail the call.
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) {
        // The mode may come as an RSA_* padding number or as text. Both end in the same literals:
        // RSA_PKCS1_PSS_PADDING and "pss" each store "pss".
        if (p->data_type == OSSL_PARAM_INTEGER) {
            int mode = 0;
            sctx->sigalg.padmode = OSSL_PARAM_get_int(p, &mode) ? padmode_from_int(mode) : padmode_from_int(0);
        } else if (p->data_type == OSSL_PARAM_UTF8_STRING) {
            const char* text = nullptr;
            sctx->sigalg.padmode = OSSL_PARAM_get_utf8_string_ptr(p, &text) && text ? padmode_from_text(text) : "none";
        } else {
            xkey_log(LogClass::warn, "xkey_signature_params: unknown padmode ignored");
        }
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST)) {
        const char* text = nullptr;
        if (p->data_type == OSSL_PARAM_UTF8_STRING && OSSL_PARAM_get_utf8_string_ptr(p, &text) && text)
            sctx->sigalg.mdname = xkey_mdname(text);
        else
            xkey_log(LogClass::warn, "xkey_signature_params: unknown digest type ignored");
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) {
        const char* text = nullptr;
        if (p->data_type == OSSL_PARAM_UTF8_STRING && OSSL_PARAM_get_utf8_string_ptr(p, &text) && text) {
            const char* found = nullptr;
            for (const char* name : {"digest", "max", "auto"}) {
                if (std::strcmp(text, name) == 0)
                    found = name;
            }
            if (!found)
                xkey_log(LogClass::warn, "xkey_signature_params: unknown saltlen <%s>", text);
            // Text other than the three names, such as "32", is stored as "digest"; a parameter of
            // another type leaves the previous value in place.
            sctx->sigalg.saltlen = found ? found : "digest";
        } else {
            xkey_log(LogClass::warn, "xkey_signature_params: unknown saltlen ignored");
        }
    }
    return 1;
}

const OSSL_PARAM* signature_settable_ctx_params(void*, void*) noexcept
{
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
        OSSL_PARAM_END,
    };
    return params;
}

int signature_get_ctx_params(void*, OSSL_PARAM*) noexcept
{
    return 0;
}

const OSSL_PARAM* signature_gettable_ctx_params(void*, void*) noexcept
{
    static const OSSL_PARAM empty[] = {OSSL_PARAM_END};
    return empty;
}

int signature_sign_init(void* ctx, void* provkey, const OSSL_PARAM params[]) noexcept
{
    auto* sctx = static_cast<SigCtx*>(ctx);
    auto* kd = static_cast<KeyData*>(provkey);
    if (!sctx || !kd)
        return 0;
    ++kd->refcount;  // taken before the old one goes, so re-initialising with the same key is safe
    keydata_release(sctx->keydata);
    sctx->keydata = kd;

    // The type is read from the public key, since the private side of an external key is opaque
    // here. A record without a public key counts as "EC".
    const EVP_PKEY* pub = kd->pubkey;
    if (pub && EVP_PKEY_is_a(pub, "RSA"))
        sctx->sigalg.keytype = "RSA";
    else if (pub && EVP_PKEY_is_a(pub, "ED25519"))
        sctx->sigalg.keytype = "ED25519";
    else if (pub && EVP_PKEY_is_a(pub, "ED448"))
        sctx->sigalg.keytype = "ED448";
    else
        sctx->sigalg.keytype = "EC";

    return signature_set_ctx_params(sctx, params);
}

int signature_digest_sign_init(void* ctx, const char* mdname, void* provkey, const OSSL_PARAM params[]) noexcept
{
    // The plain init comes first and applies `params`, so a digest given as `mdname` overrides one
    // given as a parameter.
    if (!signature_sign_init(ctx, provkey, params))
        return 0;
    auto* sctx = static_cast<SigCtx*>(ctx);
    const char* keytype = sctx->sigalg.keytype;
    if (std::strcmp(keytype, "ED448") == 0 || std::strcmp(keytype, "ED25519") == 0) {
        // Ed25519 and Ed448 hash the message inside the signature scheme itself, so a separate
        // digest is refused; an empty name counts as none.
        if (mdname && *mdname) {
            xkey_log(LogClass::error, "xkey digest_sign_init: mdname must be NULL for ED448/ED25519.");
            return 0;
        }
        sctx->sigalg.mdname = "none";
        return 1;
    }
    if (!mdname) {
        // The digest then stays what a parameter or an earlier init set, or the initial
        // "MD5-SHA1".
        xkey_log(LogClass::debug, "xkey digest_sign_init: mdname is NULL.");
        return 1;
    }
    sctx->sigalg.mdname = xkey_mdname(mdname);
    return 1;
}

int report_size(const SigCtx* sctx, std::size_t* siglen) noexcept
{
    // Answers the size query made with a null buffer, before the caller allocates. The public key
    // supplies the bound: a 2048-bit RSA key gives 256. For ECDSA it is the maximum DER length,
    // and the signature made later may be shorter.
    const EVP_PKEY* pub = sctx->keydata ? sctx->keydata->pubkey : nullptr;
    const int size = pub ? EVP_PKEY_get_size(pub) : 0;
    *siglen = size > 0 ? static_cast<std::size_t>(size) : 0;
    return 1;
}

int sign_external(const SigCtx* sctx, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
                  const unsigned char* tbs, std::size_t tbslen) noexcept
{
    const KeyData* kd = sctx->keydata;
    if (!kd->sign) {
        xkey_log(LogClass::error, "xkey_provider: Internal error: No sign callback for external key.");
        return 0;
    }
    // `len` tells the callback how much room there is and comes back as the signature length. The
    // second test refuses a result that claims more than the buffer: with `sigsize` 256 a reported
    // 300 fails, and the caller's `*siglen` is left untouched.
    std::size_t len = sigsize;
    if (!kd->sign(kd->handle, sig, &len, tbs, tbslen, sctx->sigalg) || len > sigsize)
        return 0;
    *siglen = len;
    return 1;
}

int signature_sign(void* ctx, unsigned char* sig, std::size_t* siglen, std::size_t sigsize, const unsigned char* tbs,
                   std::size_t tbslen) noexcept
{
    auto* sctx = static_cast<SigCtx*>(ctx);
    if (!sctx || !siglen)
        return 0;
    if (!sig)
        return report_size(sctx, siglen);
    if (!sctx->keydata)
        return 0;
    // "Sign" marks `tbs` as a finished digest. XKeyExternalPKIImpl::sign depends on that: it then
    // wraps the data in a DigestInfo for "pkcs1" and passes no hash name for ECDSA.
    sctx->sigalg.op = "Sign";
    if (sctx->keydata->origin == ORIGIN_NATIVE)
        return xkey_native_sign(sctx->keydata, sig, siglen, sigsize, tbs, tbslen, sctx->sigalg);
    return sign_external(sctx, sig, siglen, sigsize, tbs, tbslen);
}

int signature_digest_sign(void* ctx, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
                          const unsigned char* tbs, std::size_t tbslen) noexcept
{
    auto* sctx = static_cast<SigCtx*>(ctx);
    if (!sctx || !siglen)
        return 0;
    if (!sig)
        return report_size(sctx, siglen);
    if (!sctx->keydata)
        return 0;

    // For a native key the message is hashed here and then takes the plain signing path, where
    // `op` becomes "Sign". With SHA256 a 1000-byte message shrinks to 32 bytes before
    // signature_sign sees it. The digest is fetched from the provider's own context, the one the
    // native signature is made in.
    if (sctx->keydata->origin == ORIGIN_NATIVE) {
        EVP_MD* md = EVP_MD_fetch(sctx->prov ? sctx->prov->libctx : nullptr, sctx->sigalg.mdname, nullptr);
        if (!md) {
            xkey_log(LogClass::warn, "WARN: xkey digest_sign_init: MD_fetch failed for <%s>", sctx->sigalg.mdname);
            return 0;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_len = 0;
        const int ok = EVP_Digest(tbs, tbslen, digest, &digest_len, md, nullptr);
        EVP_MD_free(md);
        if (!ok) {
            xkey_log(LogClass::warn, "WARN: xkey digest_sign: EVP_Digest failed");
            return 0;
        }
        return signature_sign(ctx, sig, siglen, sigsize, digest, digest_len);
    }

    // The external signer gets the whole message, not a digest, and learns from this value
    // together with `mdname` that hashing is its job.
    sctx->sigalg.op = "DigestSign";
    return sign_external(sctx, sig, siglen, sigsize, tbs, tbslen);
}

int signature_digest_verify_init(void*, const char*, void*, const OSSL_PARAM*) noexcept
{
    // The 0 below means that the operation is refused, not that a signature was examined and found
    // bad.
    xkey_log(LogClass::error, "xkey_provider: DigestVerifyInit is not implemented");
    return 0;
}

int signature_digest_verify(void*, const unsigned char*, std::size_t, const unsigned char*, std::size_t) noexcept
{
    xkey_log(LogClass::error, "xkey_provider: DigestVerify is not implemented");
    return 0;
}

// One table serves the four algorithms, because the functions tell key types apart by
// sigalg.keytype, which signature_sign_init derives from the key. It has no update or final
// entries for digest signing, so a message is signed in a single call.
const OSSL_DISPATCH signature_functions[] = {
    XKEY_FN(OSSL_FUNC_SIGNATURE_NEWCTX, signature_newctx),
    XKEY_FN(OSSL_FUNC_SIGNATURE_FREECTX, signature_freectx),
    XKEY_FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, signature_sign_init),
    XKEY_FN(OSSL_FUNC_SIGNATURE_SIGN, signature_sign),
    XKEY_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, signature_digest_sign_init),
    XKEY_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN, signature_digest_sign),
    XKEY_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, signature_digest_verify_init),
    XKEY_FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY, signature_digest_verify),
    XKEY_FN(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, signature_set_ctx_params),
    XKEY_FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, signature_settable_ctx_params),
    XKEY_FN(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, signature_get_ctx_params),
    XKEY_FN(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, signature_gettable_ctx_params),
    {0, nullptr},
};

const OSSL_ALGORITHM signatures[] = {
    {"RSA:rsaEncryption", XKEY_PROV_PROPS, signature_functions, "Corvane xkey RSA Signature"},
    {"ECDSA", XKEY_PROV_PROPS, signature_functions, "Corvane xkey ECDSA Signature"},
    {"ED448", XKEY_PROV_PROPS, signature_functions, "Corvane xkey Ed448 Signature"},
    {"ED25519", XKEY_PROV_PROPS, signature_functions, "Corvane xkey Ed25519 Signature"},
    {nullptr, nullptr, nullptr, nullptr},
};

// ---- provider base ----

const OSSL_ALGORITHM* query_operation(void*, int operation_id, int* no_cache) noexcept
{
    *no_cache = 0;
    // The tables are static and constant, so OpenSSL may cache them. Other operations, such as
    // digests or key exchange, get null and are left to other providers.
    switch (operation_id) {
    case OSSL_OP_KEYMGMT:
        return keymgmts;
    case OSSL_OP_SIGNATURE:
        return signatures;
    default:
        return nullptr;
    }
}

const OSSL_PARAM* gettable_params(void*) noexcept
{
    static const OSSL_PARAM params[] = {
        OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
        OSSL_PARAM_END,
    };
    return params;
}

int get_params(void*, OSSL_PARAM params[]) noexcept
{
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    return p && OSSL_PARAM_set_utf8_ptr(p, "Corvane External Key Provider");
}

void teardown(void* provctx) noexcept
{
    auto* prov = static_cast<ProviderCtx*>(provctx);
    if (!prov)
        return;
    // The loads have to be dropped while the context still exists, since the walk over its
    // providers needs it.
    unload_all_providers(prov->libctx);
    OSSL_LIB_CTX_free(prov->libctx);
    delete prov;
}

const OSSL_DISPATCH base_functions[] = {
    XKEY_FN(OSSL_FUNC_PROVIDER_TEARDOWN, teardown),
    XKEY_FN(OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, gettable_params),
    XKEY_FN(OSSL_FUNC_PROVIDER_GET_PARAMS, get_params),
    XKEY_FN(OSSL_FUNC_PROVIDER_QUERY_OPERATION, query_operation),
    {0, nullptr},
};

#undef XKEY_KEYMGMT_COMMON
#undef XKEY_FN

}  // namespace

// Entry point that use_private_key registers with OSSL_PROVIDER_add_builtin; it runs when the
// provider is loaded into a library context. The core handle and core functions go unused because
// the work is done through a separate context. `*out` and `*provctx` are set on success alone, and
// teardown later releases what is allocated here.
int xkey_provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                       void** provctx) noexcept
{
    auto* prov = new (std::nothrow) ProviderCtx{};
    if (!prov) {
        xkey_log(LogClass::error, "xkey_provider_init: out of memory");
        return 0;
    }
    // The provider's own library context is independent of the one that loads it: OpenSSL may tear the
    // provider down long after that context is gone (a key elsewhere can keep a cached copy in our key
    // manager), and a child context would then reach back into freed memory.
    prov->libctx = OSSL_LIB_CTX_new();
    if (!prov->libctx) {
        xkey_log(LogClass::error, "xkey_provider_init: out of memory");
        delete prov;
        return 0;
    }
    // Skips crvn.xkey by name, so the provider does not load itself into its inner context, which
    // would run this function again.
    load_process_providers(prov->libctx);
    // Our own algorithms must never serve the provider's internal work (that would recurse).
    EVP_set_default_properties(prov->libctx, "provider!=crvn.xkey");
    *out = base_functions;
    *provctx = prov;
    return 1;
}

}  // namespace corvane
