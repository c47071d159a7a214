#pragma once
// Protocol configurations as the client configuration makes them, for the configuration tests: real
// tls-auth and tls-crypt factories, a data-channel factory that only reports its overhead, profiles
// parsed from text, and a one-line description of the loaded fields.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/protocol/proto_config.hpp"
#include "tests/support/data_files.hpp"

namespace corvane::test {

// Reports an overhead of 20 bytes for AEAD ciphers and 40 for the others, and counts what it made.
class FakeDCFactory : public CryptoDCFactory {
public:
    class Context : public CryptoDCContext {
    public:
        explicit Context(CryptoDCChoice choice) : CryptoDCContext(choice.key_derivation), choice_(choice) {}
        CryptoDCInstance::Ptr new_obj(unsigned int) override { return {}; }
        CryptoDCChoice crypto_info() const override { return choice_; }
        std::size_t encap_overhead() const override
        {
            return CryptoAlgs::mode(choice_.cipher) == CryptoAlgs::AEAD ? 20 : 40;
        }

    private:
        CryptoDCChoice choice_;
    };

    CryptoDCContext::Ptr new_obj(CryptoDCChoice choice) override
    {
        ++made;
        return CryptoDCContext::Ptr(new Context(choice));
    }

    int made = 0;
};

// A TLS factory that only answers its mode (0 client, 1 server).
class ModeOnlySSLFactory : public SSLFactoryAPI {
public:
    explicit ModeOnlySSLFactory(std::uint32_t mode) : mode_(mode) {}
    SSLAPI::Ptr ssl() override { return {}; }
    OSSL_LIB_CTX* lib_ctx() override { return nullptr; }
    SSLAPI::Ptr ssl(const std::string*, const std::string*) override { return {}; }
    const std::uint32_t& mode() const override { return mode_; }

private:
    std::uint32_t mode_;
};

inline ProtoConfig::Ptr new_config(bool with_dc_factory = true)
{
    ProtoConfig::Ptr c(new ProtoConfig());
    c->hmac_factory.reset(new CryptoCrvnHMACFactory<OpenSSLCryptoAPI>());
    c->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
    if (with_dc_factory)
        c->dc_settings.install_factory(CryptoDCFactory::Ptr(new FakeDCFactory()));
    return c;
}

inline OptionList parse_options(const std::string& text)
{
    OptionList list;
    OptionList::parse_from_config(list, text, nullptr);
    list.update_map();
    return list;
}

// The key fixtures as inline blocks of a profile.
inline std::string inline_block(const std::string& name, const std::string& fixture)
{
    return "<" + name + ">\n" + read_data("keys/" + fixture) + "</" + name + ">\n";
}

inline void load(ProtoConfig& c, const std::string& profile,
                 ProtoContextCompressionOptions::Mode mode = ProtoContextCompressionOptions::COMPRESS_NO,
                 int key_direction = -1)
{
    OptionList opt = parse_options(profile);
    c.load(opt, ProtoContextCompressionOptions(mode), key_direction, false);
}

// "name=value" tokens, separated by blanks, of the fields the profile sets.
inline std::string describe(const ProtoConfig& c)
{
    std::ostringstream os;
    os << "dev=" << c.dev_type << " cipher=" << CryptoAlgs::name(c.dc_settings.cipher())
       << " digest=" << CryptoAlgs::name(c.dc_settings.digest())
       << " comp=" << CompressContext::method_to_string(c.compression.method()) << (c.compression.asym() ? "/asym" : "")
       << " key=" << c.control_key.key().size() << " hmac=" << (c.hmac_context ? c.hmac_context->size() : 0)
       << " crypt=" << (c.crypt_context ? 1 : 0) << " mode=" << c.tls_crypt_mode << " keydir=" << c.key_direction
       << " tun_mtu=" << c.tun_mtu << " tun_mtu_max=" << c.tun_mtu_max << " mssfix=" << c.mssfix
       << (c.mssfix_mtu ? "/mtu" : "") << (c.mssfix_fixed ? "/fixed" : "") << (c.mssfix_default ? "/default" : "")
       << " mssfix_ctrl=" << c.mssfix_ctrl << " hand_window=" << c.hand_window.raw()
       << " become_primary=" << c.become_primary.raw() << " reneg=" << c.reneg_interval.raw()
       << " expire=" << c.expire_interval.raw() << " tls_timeout=" << c.tls_timeout.raw()
       << " ping=" << c.keepalive_ping.raw() << " timeout=" << c.keepalive_timeout.raw()
       << " early=" << c.keepalive_timeout_early.raw() << " nocache=" << c.auth_nocache;
    return os.str();
}

// Every blank-separated token of `expected` must appear as a token of `description`.
inline void expect_tokens(const std::string& description, std::string_view expected)
{
    const std::string padded = " " + description + " ";
    std::istringstream in{std::string(expected)};
    std::string token;
    while (in >> token)
        EXPECT_NE(padded.find(" " + token + " "), std::string::npos) << token << " not in: " << description;
}

}  // namespace corvane::test
