// Random pushed option lists applied to a loaded protocol configuration: every push is applied or
// refused with an exception, and the settings in force can always be described.
#include <cstdint>
#include <exception>
#include <string>

#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/protocol/proto_config.hpp"

using namespace corvane;

namespace {

// Pretends every cipher works, so that pushes reach the steps after the cipher.
class AnyDCFactory : public CryptoDCFactory {
    class Context : public CryptoDCContext {
    public:
        explicit Context(CryptoDCChoice c) : CryptoDCContext(c.key_derivation), choice_(c) {}
        CryptoDCInstance::Ptr new_obj(unsigned int) override { return {}; }
        CryptoDCChoice crypto_info() const override { return choice_; }
        // The figure is 32 whichever cipher was chosen, so it does not vary with the push.
        std::size_t encap_overhead() const override { return 32; }

    private:
        CryptoDCChoice choice_;
    };

public:
    CryptoDCContext::Ptr new_obj(CryptoDCChoice choice) override { return CryptoDCContext::Ptr(new Context(choice)); }
};

// Builds the configuration that pushes are applied to. The algorithms are allowed and the
// factories set before load, whose option text names a cipher.
ProtoConfig::Ptr loaded()
{
    CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, false);
    ProtoConfig::Ptr c(new ProtoConfig());
    c->hmac_factory.reset(new CryptoCrvnHMACFactory<OpenSSLCryptoAPI>());
    c->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
    c->dc_settings.install_factory(CryptoDCFactory::Ptr(new AnyDCFactory()));
    OptionList opt;
    OptionList::parse_from_config(opt, "dev tun\ncipher AES-128-CBC\ncompress lz4\nkeepalive 10 60\n", nullptr);
    opt.update_map();
    c->load(opt, ProtoContextCompressionOptions(), -1, false);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Loaded on the first call and kept for the whole run; each input applies its push to a copy.
    static const ProtoConfig::Ptr base = loaded();
    if (size < 1)
        return 0;
    // The remainder is 0 to 2, so any byte picks one of three modes: 7 gives 1. An input of this
    // byte alone leaves the option text empty.
    const auto mode = static_cast<ProtoContextCompressionOptions::Mode>(data[0] % 3);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    ProtoConfig config(*base);
    OptionList opt;
    try {
        OptionList::Limits limits("pushed options too large", 65536, 64, 16, 512, 64);
        OptionList::parse_from_config(opt, text, &limits);
        opt.update_map();
    } catch (const std::exception&) {
        // Text the parser refuses ends here and does not reach process_push.
        return 0;
    }
    try {
        config.process_push(opt, ProtoContextCompressionOptions(mode));
    } catch (const std::exception&) {
    }
    // Reached after a refused push too, since the handler above swallows the exception: settings
    // left half changed must still be describable. These calls stand outside the try blocks, so an
    // exception from them escapes and counts as a failure.
    config.show_options();
    config.options_string();
    config.peer_info_string(true);
    return 0;
}
