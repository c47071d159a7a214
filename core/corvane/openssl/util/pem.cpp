/*
 * Reads one PEM block through a memory BIO and appends its decoded bytes to the caller's buffer if
 * the type name matches. The BIO and the block have owners that release them on every return and
 * exception.
 */
#include "core/corvane/openssl/util/pem.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane {

namespace {
// What PEM_read_bio allocates: name, header and data, released on every path.
struct PemBlock {
    // Null defaults let the destructor run after a failed read, since OpenSSL's free functions
    // accept null.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ~PemBlock()
    {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, len > 0 ? static_cast<std::size_t>(len) : 0);
    }
};

// The block name comes from profile text: logged in printable form, bounded.
constexpr std::size_t MAX_LOGGED_NAME = 64;
}  // namespace

bool pem_decode(Buffer& dst, const char* text, std::size_t text_len, const std::string& key_name)
{
    const OpenSSLPtr<BIO, BIO_free> bio(BIO_new_mem_buf(text, numeric_cast<int>(text_len)));
    if (!bio)
        throw OpenSSLException("Cannot open memory BIO for PEM decode");

    PemBlock block;
    if (!PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.len)) {
        // Otherwise the failed read's entries would stay queued and turn up in the text of a
        // later, unrelated OpenSSLException.
        ERR_clear_error();
        CRVN_LOG("PEM decode failed");
        return false;
    }
    // Checked before the write, so a block of another type leaves dst unchanged.
    if (key_name != block.name) {
        CRVN_LOG("unexpected PEM name (got '" << Unicode::utf8_printable(block.name, MAX_LOGGED_NAME)
                                              << "', expected '" << key_name << "')");
        return false;
    }
    dst.write(block.data, static_cast<std::size_t>(block.len));
    return true;
}

}  // namespace corvane
