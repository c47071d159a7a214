/*
 * Decides whether a CA certificate given as PEM text is one of those pinned at build time, and
 * whether an app control protocol name is recognised. The check hashes the parsed certificate with
 * SHA-256 and looks for the resulting uppercase hex text in the pinned list, which is split from
 * the build setting once and then shared.
 */
#include "extension/provider/app_control.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <stdexcept>

#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

#ifndef CRVN_PINNED_CA_DIGESTS
#error "CRVN_PINNED_CA_DIGESTS (comma-separated SHA-256 digests, may be empty) is a build setting"
#endif

namespace {

// Empty entries are dropped and nothing is trimmed: "AA,,BB," gives "AA" and "BB".
std::vector<std::string> splitDigests(std::string_view list)
{
    std::vector<std::string> out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const auto one = list.substr(0, comma);
        if (!one.empty())
            out.emplace_back(one);
        // Needed to end the loop: npos + 1 wraps to 0, so the last entry would never be removed.
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

const std::vector<std::string>& builtInPinnedCaDigests()
{
    static const std::vector<std::string> digests = splitDigests(CRVN_PINNED_CA_DIGESTS);
    return digests;
}

std::string caCertificateDigest(const std::string& caText)
{
    // The BIO takes an int length, and a negative one would make it measure the text with strlen.
    if (caText.size() > static_cast<std::size_t>(INT_MAX))
        throw std::runtime_error("Failed to allocate BIO");
    const corvane::OpenSSLPtr<BIO, BIO_free> bio(BIO_new_mem_buf(caText.data(), static_cast<int>(caText.size())));
    if (!bio)
        throw std::runtime_error("Failed to allocate BIO");
    const corvane::OpenSSLPtr<X509, X509_free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        // What the library recorded about the text is of no use to the next caller on this thread.
        ERR_clear_error();
        throw std::runtime_error("Failed to parse PEM");
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert.get(), EVP_sha256(), md, &len) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Failed to digest certificate");
    }
    std::string out = corvane::render_hex(md, len);
    // Pinned digests are compared as exact text, so a lowercase entry never matches.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

bool isPinnedCaCertificate(const std::string& caText, const std::vector<std::string>& pinned)
{
    std::string digest;
    try {
        digest = caCertificateDigest(caText);
    } catch (const std::exception&) {
        // Text that yields no digest counts as not pinned, so callers see no exception from a bad
        // PEM.
        return false;
    }
    return std::find(pinned.begin(), pinned.end(), digest) != pinned.end();
}

bool isPinnedCaCertificate(const std::string& caText)
{
    return isPinnedCaCertificate(caText, builtInPinnedCaDigests());
}

bool isKnownAppControlProtocol(std::string_view protocol)
{
    // "dpc1" must match whole, so "dpc10" is refused, while anything may follow "internal:", even
    // nothing.
    return protocol == "dpc1" || protocol.starts_with("internal:");
}
