// The profile's TLS directives, read into a TLS configuration in a fixed order. Each lookup takes the
// directive's last occurrence and marks it used; the first failure stops the reader and leaves what
// earlier directives set.

#include "core/corvane/openssl/ssl/tls_directives.hpp"

#include <cstddef>
#include <string>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/string_util.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"

namespace corvane {

namespace {

// Length limits of directive arguments, in characters.
constexpr std::size_t SHORT_ARG = 16;
constexpr std::size_t LONG_ARG = 256;
// No length limit, line breaks allowed: inline blocks of PEM text.
constexpr std::size_t BLOCK_ARG = 0;

// Serves twice: as the exact length a fingerprint must have, and as the bound after which
// read_hex_bytes stops collecting.
constexpr std::size_t SHA256_FINGERPRINT_SIZE = 32;

// Being [[noreturn]], this lets the parsers below end in a call to it without returning a value
// after it.
[[noreturn]] void crypto_error(const std::string& text)
{
    throw option_error(ERR_INVALID_OPTION_CRYPTO, text);
}

// Reads "hh:hh:...": numbers 0 to ff separated by single ':'; stops at the first character that does
// not continue the form. Returns the bytes read.
std::vector<std::uint8_t> read_hex_bytes(std::string_view line)
{
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < line.size()) {
        unsigned int value = 0;
        std::size_t digits = 0;
        // Only the value is bounded, not the number of digits: "000a" reads as 10, while "1ff"
        // goes 1, 31, 511 and ends the read without adding a byte.
        while (i < line.size() && hex_digit_value(line[i]) >= 0) {
            value = value * 16 + static_cast<unsigned int>(hex_digit_value(line[i]));
            ++i;
            ++digits;
            // Beyond ff the number is no byte: stop before the value can grow further.
            if (value > 0xff)
                return bytes;
        }
        if (digits == 0)
            return bytes;
        bytes.push_back(static_cast<std::uint8_t>(value));
        // Reading past 32 bytes only needs to prove that the line has more.
        if (bytes.size() > SHA256_FINGERPRINT_SIZE)
            return bytes;
        if (i >= line.size() || line[i] != ':')
            return bytes;
        ++i;
    }
    return bytes;
}

// A recognized version wins whatever the second argument says; "or-highest" counts only once all
// four comparisons have failed.
TLSVersion::Type parse_tls_version_min(const Option& option)
{
    const std::string version = option.get_optional(1, SHORT_ARG);
    const bool or_highest = option.get_optional(2, SHORT_ARG) == "or-highest";
    if (version == "1.0")
        return TLSVersion::V1_0;
    if (version == "1.1")
        return TLSVersion::V1_1;
    if (version == "1.2")
        return TLSVersion::V1_2;
    if (version == "1.3")
        return TLSVersion::V1_3;
    // For example, "1.4 or-highest" gives V1_3, while "1.4" alone is an error.
    if (or_highest)
        return TLSVersion::V1_3;
    crypto_error("tls-version-min: unrecognized TLS version");
}

// The match is exact, and an unknown name is an error rather than a fallback to some default
// profile.
TLSCertProfile::Type parse_tls_cert_profile(const Option& option)
{
    const std::string& name = option.get(1, SHORT_ARG);
    if (name == "insecure")
        return TLSCertProfile::INSECURE;
    if (name == "legacy")
        return TLSCertProfile::LEGACY;
    if (name == "preferred")
        return TLSCertProfile::PREFERRED;
    if (name == "suiteb")
        return TLSCertProfile::SUITEB;
    crypto_error("tls-cert-profile: unrecognized profile name");
}

}  // namespace

std::vector<unsigned int> TLSDirectives::parse_remote_cert_ku(const Option& option)
{
    // size() counts the directive's name too, so a limit of 63 strings allows 62 values.
    if (option.size() > MAX_KU_STRINGS)
        crypto_error("remote-cert-ku: too many parameters");
    if (option.size() == 1)
        return {OpenSSLContext::Config::KU_ANY};
    std::vector<unsigned int> values;
    values.reserve(option.size() - 1);
    for (std::size_t i = 1; i < option.size(); ++i) {
        const std::string& text = option.get(i, SHORT_ARG);
        if (text.empty())
            crypto_error("remote-cert-ku: error parsing hex value list");
        // At most 16 characters, so the value fits 64 bits.
        std::uint64_t value = 0;
        for (const char c : text) {
            // A "0x" prefix is refused here, because 'x' is not a hexadecimal digit.
            const int d = hex_digit_value(c);
            if (d < 0)
                crypto_error("remote-cert-ku: error parsing hex value list");
            // Each digit shifts the earlier ones up by four bits: "a0" gives 10, then 10 * 16 + 0
            // = 160.
            value = (value << 4) | static_cast<std::uint64_t>(d);
        }
        // The mask keeps any bit outside 0xfe: a0 leaves nothing and passes, while 01 leaves 1 and
        // 180 leaves 100, so both are refused. What passes is at most 0xfe, which makes the
        // narrowing cast below lossless.
        if (value == 0 || (value & ~std::uint64_t{0xfe}) != 0)
            crypto_error("remote-cert-ku: values must be nonzero and use only the bits 80 to 02");
        values.push_back(static_cast<unsigned int>(value));
    }
    return values;
}

// One malformed line rejects the whole text, since the exception discards what was collected so
// far. A text holding only blank lines and comments gives an empty list, not an error.
std::vector<std::vector<std::uint8_t>> TLSDirectives::parse_peer_fingerprints(std::string_view text)
{
    std::vector<std::vector<std::uint8_t>> fingerprints;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // Without a further newline, find returns npos and min turns it into the text's end, so
        // pos becomes size + 1 and the loop ends. For "ab\n" (size 3) the first pass leaves pos at
        // 3, and the second sees an empty line and leaves it at 4.
        const std::size_t eol = std::min(text.find('\n', pos), text.size());
        const std::string line = string::trim_copy(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        std::vector<std::uint8_t> bytes = read_hex_bytes(line);
        if (bytes.size() != SHA256_FINGERPRINT_SIZE)
            throw option_error(ERR_INVALID_OPTION_VAL, "malformed peer-fingerprint: " + line);
        fingerprints.push_back(std::move(bytes));
    }
    return fingerprints;
}

// The order matters in two places: mode is settled before it decides whether "dh" is read, and
// set_remote_cert_tls runs before the explicit key usage directives that override it. In relay
// mode only the lookups built with the prefix change their name; "cert", "key", "peer-fingerprint"
// and the cipher directives keep theirs.
void OpenSSLContext::Config::load(OptionList& opt, unsigned int load_flags)
{
    const bool relay = (load_flags & SSLConst::LF_RELAY_MODE) != 0;

    // Without LF_PARSE_MODE the mode stays what it was before the call, and the "dh" step below
    // goes by that.
    if (load_flags & SSLConst::LF_PARSE_MODE)
        mode = opt.exists("client") ? CLIENT : SERVER;

    // It takes both the caller's permission and the directive to switch peer verification off; the
    // directive alone has no effect here.
    if ((load_flags & SSLConst::LF_ALLOW_CLIENT_CERT_NOT_REQUIRED) && opt.exists("client-cert-not-required"))
        flags |= SSLConst::NO_VERIFY_PEER;

    {
        const std::string name = opt.get_optional("sni", 1, LONG_ARG);
        if (!name.empty())
            set_sni_name(name);
    }

    {
        // A relay's extra authorities are appended to the ordinary ones, so a single load_ca call
        // receives the whole set. Unlike the revocation list below, it is called even when the
        // text is empty.
        std::string ca_txt = opt.cat("ca");
        if (relay)
            ca_txt += opt.cat("relay-extra-ca");
        load_ca(ca_txt, true);
    }

    {
        const std::string crl_txt = opt.cat("crl-verify");
        if (!crl_txt.empty())
            load_crl(crl_txt);
    }

    // When local certificates are disabled, none of "cert", "extra-certs" and "key" is looked up,
    // so a profile without them gets past this step.
    if (local_cert_enabled) {
        const std::string& cert_txt = opt.get("cert").get(1, BLOCK_ARG);
        const std::string extra_certs_txt = opt.cat("extra-certs");
        load_cert_and_extra_certs(cert_txt, extra_certs_txt);
        // An external key stays with the application: there is no key text to read.
        if (!external_pki)
            load_private_key(opt.get("key").get(1, BLOCK_ARG));
    }

    // Only a server reads "dh", and there it is optional.
    if (mode == SERVER) {
        if (const Option* o = opt.get_ptr("dh"))
            load_dh(o->get(1, BLOCK_ARG));
    }

    // The verification directives of a relay's second hop carry this prefix.
    const std::string prefix = relay ? "relay-" : "";

    {
        // NONE goes to the setter when the directive is absent, so absence is applied as a setting
        // instead of keeping an earlier value.
        NSCert::Type type = NSCert::NONE;
        if (const Option* o = opt.get_ptr(prefix + "ns-cert-type")) {
            const std::string value = o->get_optional(1, SHORT_ARG);
            if (value == "client")
                type = NSCert::CLIENT;
            else if (value == "server")
                type = NSCert::SERVER;
            else
                crypto_error("ns-cert-type must be 'client' or 'server'");
        }
        set_ns_cert_type(type);
    }

    {
        RemoteCertTLS::Type kind = RemoteCertTLS::NONE;
        if (const Option* o = opt.get_ptr(prefix + "remote-cert-tls")) {
            const std::string& value = o->get(1, SHORT_ARG);
            if (value == "server")
                kind = RemoteCertTLS::SERVER;
            else if (value == "client")
                kind = RemoteCertTLS::CLIENT;
            else
                crypto_error("remote-cert-tls must be 'client' or 'server'");
        }
        // Always applied: it resets the key usage and extended key usage.
        set_remote_cert_tls(kind);
    }

    // Must follow set_remote_cert_tls: that call resets the key usage, so a list stored earlier
    // would be lost. The explicit list replaces whatever the call derived.
    if (const Option* o = opt.get_ptr(prefix + "remote-cert-ku"))
        ku = TLSDirectives::parse_remote_cert_ku(*o);

    // Placed after set_remote_cert_tls for the same reason as the key usage list.
    if (const Option* o = opt.get_ptr(prefix + "remote-cert-eku")) {
        const std::string& value = o->get(1, LONG_ARG);
        if (value.empty())
            crypto_error("remote-cert-eku: empty value");
        eku = value;
    }

    set_tls_remote(opt.get_optional(prefix + "tls-remote", 1, LONG_ARG));

    if (const Option* o = opt.get_ptr(prefix + "verify-x509-name")) {
        verify_x509_name_value = o->get(1, LONG_ARG);
        // The name of the directive counts in size(), so the match type is present from size 3 on;
        // with the subject argument alone, size is 2 and "subject" applies.
        const std::string type = o->size() > 2 ? o->get(2, LONG_ARG) : std::string("subject");
        if (type == "subject")
            verify_x509_name_type = VerifyX509Name::SUBJECT;
        else if (type == "name")
            verify_x509_name_type = VerifyX509Name::NAME;
        else if (type == "name-prefix")
            verify_x509_name_type = VerifyX509Name::NAME_PREFIX;
        else
            crypto_error("Invalid verify-x509-name type: " + type);
    }

    {
        // Every occurrence contributes here, not just the last. They are gathered in a local list,
        // so a malformed line in any of them throws before peer_fingerprints is replaced.
        std::vector<std::vector<std::uint8_t>> fingerprints;
        if (const OptionList::IndexList* positions = opt.get_index_ptr("peer-fingerprint")) {
            for (const std::uint32_t pos : *positions) {
                Option& o = opt[pos];
                // Positions come from the index, so each occurrence is marked used individually.
                o.touch();
                for (auto& fp : TLSDirectives::parse_peer_fingerprints(o.get(1, BLOCK_ARG)))
                    fingerprints.push_back(std::move(fp));
            }
        }
        peer_fingerprints = std::move(fingerprints);
        // A directive made up only of comments leaves the list empty and does not raise the flag.
        if (!peer_fingerprints.empty())
            flags |= SSLConst::VERIFY_PEER_FINGERPRINT;
    }

    {
        // UNDEF tells the setter that the profile names no minimum, which differs from an
        // unrecognized one: that throws.
        const Option* o = opt.get_ptr(prefix + "tls-version-min");
        set_tls_version_min(o ? parse_tls_version_min(*o) : TLSVersion::UNDEF);
    }

    {
        const Option* o = opt.get_ptr(prefix + "tls-cert-profile");
        set_tls_cert_profile(o ? parse_tls_cert_profile(*o) : TLSCertProfile::UNDEF);
    }

    // These three strings are stored as written, with no check of their contents at this point; an
    // absent directive leaves the field alone.
    if (const Option* o = opt.get_ptr("tls-cipher"))
        tls_cipher_list = o->get(1, LONG_ARG);
    if (const Option* o = opt.get_ptr("tls-ciphersuites"))
        tls_ciphersuite_list = o->get(1, LONG_ARG);
    if (const Option* o = opt.get_ptr("tls-groups"))
        tls_groups = o->get(1, LONG_ARG);
}

}  // namespace corvane
