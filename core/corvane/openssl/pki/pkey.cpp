/*
 * Reads and writes private keys and DH parameters as PEM through the memory BIO helpers. An
 * encrypted key makes OpenSSL call back into the PKey for its password, so the password has to be
 * set before parse_pem.
 */
#include "core/corvane/openssl/pki/pkey.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <utility>

#include "core/corvane/openssl/pki/pem_io.hpp"

namespace corvane::OpenSSLPKI {

void PKey::set_private_key_password(const std::string& password)
{
    password_.assign(password);
}

int PKey::pem_password_callback(char* buf, int size, int, void* userdata) noexcept
{
    if (!buf || size <= 0 || !userdata)
        return 0;
    const auto* self = static_cast<const PKey*>(userdata);
    const std::size_t cap = static_cast<std::size_t>(size);
    // The copy is capped at the buffer and its last byte is forced to NUL: with size 8 and a
    // 10-byte password, 7 characters are returned.
    const std::size_t n = std::min(self->password_.size(), cap);
    std::memcpy(buf, self->password_.data(), n);
    std::memset(buf + n, 0, cap - n);
    buf[cap - 1] = '\0';
    // The length ends at the first NUL, so a password containing one is cut there.
    const std::size_t len = std::strlen(buf);
    return len > static_cast<std::size_t>(INT_MAX) ? 0 : static_cast<int>(len);
}

void PKey::parse_pem(const std::string& pem, const std::string& title, OSSL_LIB_CTX* libctx)
{
    EVP_PKEY* key = pem_read<EVP_PKEY>(pem, "PKey::parse_pem: error in " + title + ":", [&](BIO* bio) {
        // Passing this as userdata is what lets the static callback find password_.
        return PEM_read_bio_PrivateKey_ex(bio, nullptr, pem_password_callback, this, libctx, nullptr);
    });
    pkey_.reset(key);
}

std::string PKey::render_pem() const
{
    if (!defined())
        return {};
    return pem_write("PKey::render_pem", true, [this](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
}

void DH::parse_pem(const std::string& pem)
{
    // The null library context means the default one, unlike PKey, which parses in the caller's.
    EVP_PKEY* params = pem_read<EVP_PKEY>(
        pem, "DH::parse_pem", [](BIO* bio) { return PEM_read_bio_Parameters_ex(bio, nullptr, nullptr, nullptr); });
    dh_.reset(params);
}

std::string DH::render_pem() const
{
    if (!defined())
        return {};
    return pem_write("DH::render_pem", false, [this](BIO* bio) { return PEM_write_bio_Parameters(bio, dh_.get()); });
}

}  // namespace corvane::OpenSSLPKI
