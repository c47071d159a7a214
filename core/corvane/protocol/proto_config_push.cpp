// The server's pushed protocol settings, applied to a session's copy of the protocol configuration.

#include "core/corvane/protocol/proto_config.hpp"

#include <climits>
#include <string>

#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/split.hpp"
#include "core/corvane/foundation/string_util.hpp"
#include "core/corvane/foundation/unicode.hpp"

namespace corvane {

namespace {

constexpr std::size_t ALG_NAME_MAX = 128;
constexpr std::size_t APP_CONTROL_ARG_MAX = 1024;

// Pushed text as it may appear inside an error message.
std::string printable_arg(const Option& o, std::size_t i)
{
    // An option that lacks argument i gives an empty string instead of an error. The catch blocks
    // rely on this, because the option they report may have been refused precisely for having too
    // few arguments.
    return o.size() > i ? Unicode::utf8_printable(o.ref(i), 0) : std::string();
}

// Called from the catch blocks below, so that a caller of process_push meets one exception type
// whether an accessor, the algorithm table or a range check objected. The original type is lost;
// its text follows the prefix in `what`.
[[noreturn]] void refuse(const std::string& what, const std::exception& e)
{
    throw process_server_push_error(what + e.what());
}

}  // namespace

void ProtoConfig::process_push(OptionList& opt, const ProtoContextCompressionOptions& pco)
{
    push_cipher_and_digest(opt);
    // Must run before push_protocol_flags: this step sets a method even when the option is absent,
    // so in the other order it would overwrite the TLS_EKM chosen by the "tls-ekm" flag.
    push_key_derivation(opt);
    push_protocol_flags(opt);
    push_compression(opt, pco);
    push_peer_id(opt);
    parse_custom_app_control(opt);
    try {
        // load_timeouts throws its own error types, unlike the steps above, which wrap theirs. The
        // wrapping for it is therefore done here.
        load_timeouts(opt, LOAD_PUSH);
    } catch (const std::exception& e) {
        refuse("Problem accepting server-pushed parameter: ", e);
    }
    // Reached only when no step threw, so the logged settings are the complete result of the push.
    CRVN_LOG_AT(Logging::log_, 1, show_options());
}

void ProtoConfig::push_cipher_and_digest(OptionList& opt)
{
    // "cipher" and "auth" are handled independently. If one is absent, the choice already held in
    // dc_settings stays, so a push with only "cipher" leaves the digest as loaded from the
    // profile.
    if (const Option* o = opt.get_ptr("cipher")) {
        try {
            o->min_args(2);
            o->validate_arg(1, ALG_NAME_MAX);
            // Only the exact name "none" keeps the cipher; any other name must be allowed on the data
            // channel, so a server cannot switch encryption off unless the application allowed it.
            if (o->ref(1) != "none")
                dc_settings.choose_cipher(CryptoAlgs::legal_dc_cipher(CryptoAlgs::lookup(o->ref(1))));
        } catch (const std::exception& e) {
            refuse("Problem accepting server-pushed cipher '" + printable_arg(*o, 1) + "': ", e);
        }
    }
    if (const Option* o = opt.get_ptr("auth")) {
        try {
            o->min_args(2);
            o->validate_arg(1, ALG_NAME_MAX);
            // As with the cipher, the exact name "none" leaves the earlier choice in force. Other
            // names must be found by the lookup, whose error ends up in the refusal below.
            if (o->ref(1) != "none")
                dc_settings.choose_digest(CryptoAlgs::lookup(o->ref(1)));
        } catch (const std::exception& e) {
            refuse("Problem accepting server-pushed digest '" + printable_arg(*o, 1) + "': ", e);
        }
    }
}

void ProtoConfig::push_key_derivation(OptionList& opt)
{
    // Absence counts as a choice here: without the option the method goes back to CRVN_PRF,
    // whatever the copied configuration held before.
    std::uint32_t method = KeyDerivation::CRVN_PRF;
    if (const Option* o = opt.get_ptr("key-derivation")) {
        const std::string value = printable_arg(*o, 1);
        // Built before the try block because both the throw and the handler use it. An option
        // without an argument shows up as a pair of empty quotes.
        const std::string what = "Problem accepting key-derivation method '" + value + "'";
        try {
            o->min_args(2);
            o->validate_arg(1, ALG_NAME_MAX);
            if (o->ref(1) != "tls-ekm")
                throw process_server_push_error(what);
            method = KeyDerivation::TLS_EKM;
        } catch (const std::exception& e) {
            refuse(what + ": ", e);
        }
    }
    dc_settings.choose_key_derivation(method);
}

void ProtoConfig::push_protocol_flags(OptionList& opt)
{
    const Option* o = opt.get_ptr("protocol-flags");
    if (!o)
        return;
    try {
        o->min_args(2);
        // Starts at 1 because argument 0 is the directive's own name. Each flag takes effect as it
        // is read and none is ever switched off here, so "protocol-flags cc-exit foo" sets cc_exit
        // first and then throws for "foo".
        for (std::size_t i = 1; i < o->size(); ++i) {
            o->validate_arg(i, ALG_NAME_MAX);
            const std::string& flag = o->ref(i);
            if (flag == "cc-exit") {
                cc_exit = true;
            } else if (flag == "tls-ekm") {
                // Overrides the method that push_key_derivation set just before, even if that was
                // CRVN_PRF.
                dc_settings.choose_key_derivation(KeyDerivation::TLS_EKM);
            } else if (flag == "dyn-tls-crypt") {
                // Comes before the mode bit is set: it throws when the algorithm table lacks an
                // algorithm, so the bit is not added without a tls-crypt context to back it.
                set_tls_crypt_algs();
                tls_crypt_mode |= DYNAMIC_TLS_CRYPT;
            } else if (flag == "aead-epoch") {
                dc_settings.enable_epoch_keys();
            } else {
                throw process_server_push_error("unknown flag '" + Unicode::utf8_printable(flag, 0) + "'");
            }
        }
    } catch (const std::exception& e) {
        refuse("Problem accepting protocol-flags: ", e);
    }
}

void ProtoConfig::push_compression(OptionList& opt, const ProtoContextCompressionOptions& pco)
{
    const bool allowed = pco.compression_mode != ProtoContextCompressionOptions::COMPRESS_NO;
    if (const Option* o = opt.get_ptr("compress")) {
        try {
            o->min_args(2);
            o->validate_arg(1, ALG_NAME_MAX);
            const CompressContext::Type method = CompressContext::method_from_name(o->ref(1));
            // A name that maps to NONE leaves the compression context from the profile as it is;
            // it does not reset it.
            if (method == CompressContext::NONE)
                return;
            if (!CompressContext::method_available(method))
                throw CompressContext::compressor_unavailable();
            if (allowed) {
                // The second argument selects asymmetric operation. It follows the client's policy
                // here, while the branch below for COMPRESS_NO passes true regardless.
                compression = CompressContext(method, pco.compression_mode == ProtoContextCompressionOptions::COMPRESS_ASYM);
                return;
            }
            // The client does not compress, but it can still decode what the server compresses.
            compression = CompressContext(method, true);
            if (method != CompressContext::COMP_STUB && method != CompressContext::COMP_STUBv2 &&
                method != CompressContext::LZO_STUB)
                CRVN_LOG("Server has pushed compressor " << CompressContext::method_to_string(method)
                                                         << ", but client has disabled compression, switching to asymmetric");
        } catch (const std::exception& e) {
            refuse("Problem accepting server-pushed compressor '" + printable_arg(*o, 1) + "': ", e);
        }
    } else if (const Option* o = opt.get_ptr("comp-lzo")) {
        // Considered only when "compress" is absent. Exactly "comp-lzo no" selects the stub; a
        // bare "comp-lzo" or another argument such as "yes" selects LZO, or the stub when the
        // client's policy is COMPRESS_NO.
        if (o->size() == 2 && o->ref(1) == "no")
            compression = CompressContext(CompressContext::LZO_STUB, false);
        else
            compression = CompressContext(allowed ? CompressContext::LZO : CompressContext::LZO_STUB,
                                          pco.compression_mode == ProtoContextCompressionOptions::COMPRESS_ASYM);
    }
}

void ProtoConfig::push_peer_id(OptionList& opt)
{
    const Option* o = opt.get_ptr("peer-id");
    if (!o)
        return;
    try {
        o->min_args(2);
        // Bounds the text before it is parsed; the longest acceptable value, "16777214", has only
        // 8 characters.
        o->validate_arg(1, 16);
        // 0xFFFFFF is reserved on the wire for "no peer id".
        std::int32_t value = 0;
        // 16777214 is 0xFFFFFE, the largest id that fits three bytes without meeting the reserved
        // value. So "16777215" is refused, while "-1" is accepted and still sets peer_id_set.
        if (!parse_number(o->ref(1), value) || value < -1 || value > 16777214)
            throw Exception("parse/range issue");
        // Both fields are written only after the check, so a refused value leaves the earlier peer
        // id in place.
        peer_id = value;
        peer_id_set = true;
    } catch (const std::exception& e) {
        refuse("Problem accepting server-pushed peer-id: ", e);
    }
}

void ProtoConfig::parse_custom_app_control(OptionList& opt)
{
    const Option* o = opt.get_ptr("custom-control");
    if (!o)
        return;
    try {
        const std::int32_t size = o->get_num<std::int32_t>(1);
        if (size < 1)
            o->range_error<std::int32_t>(1, 1, INT_MAX);
        // Stored before the remaining arguments are checked: "custom-control 500" sets msg_size to
        // 500 and then fails at min_args(3).
        app_control_config.msg_size = size;
        // min_args counts the directive's name, so 3 guarantees argument 2 and 4 guarantees
        // argument 3. Each count is checked before the argument is touched.
        o->min_args(3);
        o->validate_arg(2, APP_CONTROL_ARG_MAX);
        o->min_args(4);
        o->validate_arg(3, APP_CONTROL_ARG_MAX);
        // Encodings are only ever switched on, and unknown ones are skipped without an error:
        // "A:x:6" allows ASCII and base64. An encoding allowed before this call stays allowed.
        for (const std::string& encoding : Split::by_char(o->ref(2), ':')) {
            if (encoding == "6")
                app_control_config.allow_base64 = true;
            else if (encoding == "A")
                app_control_config.allow_ascii = true;
            else if (encoding == "B")
                app_control_config.allow_binary = true;
        }
        app_control_config.protocols = Split::by_char(o->ref(3), ':');
        if (!app_control_config.allow_ascii)
            CRVN_LOG("Warning: custom app control requires base64 encoding to properly work");
    } catch (const std::exception& e) {
        refuse("Problem accepting server-pushed parameter: ", e);
    }
}

std::string ProtoConfig::show_options() const
{
    std::string out = "PROTOCOL OPTIONS:\n";
    out += "  key-derivation: ";
    out += KeyDerivation::to_string(dc_settings.key_derivation());
    out += '\n';
    if (compression.method() != CompressContext::NONE) {
        out += "  compress: ";
        out += CompressContext::method_to_string(compression.method());
        out += '\n';
    }

    // Stays null when no tls-crypt variant is in force, and then no line for it is printed.
    const char* channel = nullptr;
    // The tls-auth line and the tls-crypt line are independent. A tls-auth profile whose server
    // pushed "dyn-tls-crypt" prints both. Among the mode bits, the profile's own variant wins over
    // the dynamic one.
    if (control_key.defined()) {
        if (tls_auth_enabled())
            out += "  control channel: tls-auth enabled\n";
        if (tls_crypt_mode & TLS_CRYPT_V2)
            channel = "tls-crypt v2";
        else if (tls_crypt_mode & TLS_CRYPT)
            channel = "tls-crypt";
        else if (tls_crypt_mode & DYNAMIC_TLS_CRYPT)
            channel = "dynamic tls-crypt";
    } else if (v2_server_key_ids && (tls_crypt_mode & TLS_CRYPT_V2)) {
        // With keys looked up by id there is no single control key to test, so this case is
        // recognised by its flag instead.
        channel = "tls-crypt v2";
    } else if (tls_crypt_mode & DYNAMIC_TLS_CRYPT) {
        channel = "dynamic tls-crypt";
    }
    if (channel) {
        out += "  control channel: ";
        out += channel;
        out += " enabled\n";
    }

    const CryptoAlgs::Type cipher = dc_settings.cipher();
    out += "  data channel: cipher ";
    out += CryptoAlgs::name(cipher);
    // An AEAD cipher authenticates the packet itself, so a digest that dc_settings may still hold
    // would be misleading in the log.
    if (CryptoAlgs::mode(cipher) != CryptoAlgs::AEAD) {
        out += ", digest ";
        out += CryptoAlgs::name(dc_settings.digest());
    }
    // Shows -1 when no peer id was pushed.
    out += ", peer-id " + std::to_string(peer_id);
    if (dc_settings.use_epoch_keys())
        out += ", aead-epoch";
    out += '\n';

    const AppControlSettings& acc = app_control_config;
    // Without protocols the line is left out, even if a message size or encodings were set.
    if (!acc.protocols.empty()) {
        out += "  app custom control channel: protocols " + string::join(acc.protocols, " ");
        out += ", msg_size " + std::to_string(acc.msg_size) + ", encoding";
        if (acc.allow_binary)
            out += " binary";
        if (acc.allow_ascii)
            out += " ascii";
        if (acc.allow_base64)
            out += " base64";
        out += '\n';
    }
    return out;
}

}  // namespace corvane
