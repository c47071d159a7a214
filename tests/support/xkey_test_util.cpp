/*
 * Converts Base64 and hex, loads or makes keys and certificates, and implements a signer that
 * answers external-key requests with a private key. A request reaches KeySigner::sign, is
 * recorded, and goes to make_signature, which decodes the data, picks the OpenSSL calls from the
 * algorithm and hash strings, and returns raw bytes that sign encodes again. verify is the
 * counterpart that checks a signature with the public key.
 */
#include "tests/support/xkey_test_util.hpp"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "tests/support/data_files.hpp"


namespace corvane::test {

std::string b64(const Bytes& data)
{
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends:
    // 4 bytes need 4 * 2 + 1 = 9. The resize below drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Bytes unb64(const std::string& text)
{
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    Bytes out(text.size() + 3);
    int n1 = 0, n2 = 0;
    EVP_DecodeInit(ctx);
    const int rc = EVP_DecodeUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()));
    // Final continues where the update stopped and fails if an incomplete group of four characters
    // is left over.
    const int rc2 = EVP_DecodeFinal(ctx, out.data() + n1, &n2);
    EVP_ENCODE_CTX_free(ctx);
    if (rc < 0 || rc2 < 0)
        throw std::runtime_error("bad base64");
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

Bytes hex(const std::string& text)
{
    Bytes out;
    // Takes digits in pairs, so "0aff" gives 0x0a and 0xff; a single digit left at the end is not
    // read.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

PKeyPtr load_key(const std::string& fixture)
{
    const std::string pem = read_data(fixture);
    // The BIO reads straight from pem without copying it, so pem must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    PKeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!key)
        throw std::runtime_error("cannot read " + fixture);
    return key;
}

PKeyPtr generate_rsa_pss_key()
{
    EVP_PKEY* generated = nullptr;
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    const bool ok = gen && EVP_PKEY_keygen_init(gen) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(gen, 1024) > 0 &&
                    EVP_PKEY_keygen(gen, &generated) == 1;
    // The context is freed on both paths before the result is checked; freeing null does nothing.
    EVP_PKEY_CTX_free(gen);
    if (!ok)
        throw std::runtime_error("cannot generate an RSA-PSS key");
    return PKeyPtr(generated);
}

X509Ptr load_cert(const std::string& fixture)
{
    const std::string pem = read_data(fixture);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!cert)
        throw std::runtime_error("cannot read " + fixture);
    return cert;
}

X509Ptr cert_for(EVP_PKEY* key)
{
    X509Ptr cert(X509_new());
    // The certificate takes its own reference to the key, so the caller keeps ownership of key.
    // Nothing is signed here.
    X509_set_pubkey(cert.get(), key);
    return cert;
}

bool verify(EVP_PKEY* pub, const char* md, int padding, const Bytes& msg, const Bytes& sig)
{
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to mctx and is released with it. A null md suits keys such as Ed25519 that take
    // no separate digest.
    bool ok = EVP_DigestVerifyInit_ex(mctx, &pctx, md, nullptr, nullptr, pub, nullptr) == 1;
    // Padding 0 leaves the key type's default, which is what non-RSA keys need.
    if (ok && padding)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, padding) > 0;
    // Recovers the salt length from the signature, so a PSS signature passes whatever salt length
    // the signer used.
    if (ok && padding == RSA_PKCS1_PSS_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) > 0;
    ok = ok && EVP_DigestVerify(mctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mctx);
    return ok;
}

bool KeySigner::sign(const std::string& alias, const std::string& data, std::string& sig,
                     const std::string& algorithm, const std::string& hashalg, const std::string& saltlen)
{
    // Recorded before the fail check, so refused requests can be inspected too.
    requests.push_back({alias, data, algorithm, hashalg, saltlen});
    if (fail)
        return false;
    // An override goes back exactly as given, without Base64 encoding.
    sig = reply_override.empty() ? b64(make_signature(requests.back())) : reply_override;
    return true;
}

Bytes KeySigner::make_signature(const Request& r) const
{
    const Bytes data = unb64(r.data);
    const std::string& alg = r.algorithm;
    // An empty hash name (or ECDSA over a digest, or raw RSA) means: sign these bytes as they are.
    const bool prehashed = r.hashalg.empty();
    // This is the maximum size. An ECDSA signature can be shorter, so the signing call updates len
    // and the result is cut to it at the end.
    std::size_t len = static_cast<std::size_t>(EVP_PKEY_get_size(key_));
    Bytes sig(len);
    bool ok = false;
    if (prehashed) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
        ok = EVP_PKEY_sign_init(ctx) == 1;
        // No digest is set, so PKCS#1 padding is applied to the bytes as they come, and any digest
        // prefix must already be in the data.
        if (ok && alg == "RSA_PKCS1_PADDING")
            ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
        // Raw RSA needs input as long as the modulus, 256 bytes for a 2048-bit key.
        if (ok && alg == "RSA_NO_PADDING")
            ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0;
        ok = ok && EVP_PKEY_sign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
    } else {
        // EdDSA hashes internally and OpenSSL rejects a digest name for it, so the requested hash
        // only leads into this branch and is then ignored.
        const bool eddsa = alg == "ED25519" || alg == "ED448";
        EVP_MD_CTX* mctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        ok = EVP_DigestSignInit_ex(mctx, &pctx, eddsa ? nullptr : r.hashalg.c_str(), nullptr, nullptr, key_, nullptr) == 1;
        if (ok && alg == "RSA_PKCS1_PSS_PADDING") {
            ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0;
            // The salt length travels as text, so OpenSSL itself interprets a number or a word
            // such as "digest". PSS padding has to be set first, because the salt length is
            // refused under other paddings.
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, const_cast<char*>(r.saltlen.c_str()), 0),
                OSSL_PARAM_construct_end()};
            ok = ok && EVP_PKEY_CTX_set_params(pctx, params) > 0;
        }
        ok = ok && EVP_DigestSign(mctx, sig.data(), &len, data.data(), data.size()) == 1;
        EVP_MD_CTX_free(mctx);
    }
    if (!ok)
        throw std::runtime_error("test signer failed for " + alg);
    sig.resize(len);
    return sig;
}

}  // namespace corvane::test
