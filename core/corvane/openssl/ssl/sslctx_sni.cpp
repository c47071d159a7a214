// Server side of SNI (RFC 6066 section 3): reading the server_name extension of a ClientHello and
// letting the configuration's SNI handler choose the TLS context for the name.

#include <openssl/tls1.h>

#include <memory>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "core/corvane/openssl/ssl/server_hooks.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/openssl/ssl/sslctx.hpp"

namespace corvane {

namespace {

// Longest host name accepted, in characters.
constexpr std::size_t MAX_SNI_CHARS = 1024;

}  // namespace

std::string OpenSSLContext::parse_sni_extension(const unsigned char* data, std::size_t size)
{
    // ServerNameList: a 2-byte length that covers the rest of the extension, then entries of a type byte
    // and a 2-byte length-prefixed name. Only the first entry counts; the reader throws buffer_underflow
    // before anything past the end is touched.
    ConstBuffer ext(data, size, true);
    if (ext.read_u16() != ext.size())
        throw Exception("bad name list size");
    if (ext.read_u8() != TLSEXT_NAMETYPE_host_name)
        throw Exception("expecting TLSEXT_NAMETYPE_host_name");
    // For the name "a.io" the two bytes 00 04 give 4. The bound is what is still unread: with four
    // bytes left 4 passes and 5 is refused. A shorter length passes too, and the bytes after the
    // name are not looked at.
    const std::size_t name_size = ext.read_u16();
    if (name_size > ext.size())
        throw Exception("bad name size");
    const ConstBuffer name = ext.read_window(name_size);
    if (!Unicode::is_valid_utf8(name.c_data(), name.size(), MAX_SNI_CHARS | Unicode::UTF8_NO_CTRL))
        throw Exception("invalid UTF-8");
    return name.to_string();
}

// The extension bytes belong to the library and can be asked for only while its client-hello
// callback runs, so the name is handed back as a string of its own.
std::string OpenSSLContext::read_client_hello_sni(::SSL* ssl)
{
    const unsigned char* ext = nullptr;
    std::size_t size = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &size) != 1)
        return {};
    return parse_sni_extension(ext, size);
}

// The context comes from the session's ex-data slot, not from `arg`. An exception from the steps
// below ends here as a refused hello with an internal-error alert, because it must not unwind
// through the C library.
int OpenSSLContext::client_hello_callback(::SSL* ssl, int* al, void* /*arg*/)
{
    // Declared outside the try block so that the catch block can still log the name.
    std::string sni_name;
    try {
        auto* self = context_data_index >= 0
                         ? static_cast<OpenSSLContext*>(SSL_get_ex_data(ssl, context_data_index))
                         : nullptr;
        if (!self) {
            *al = SSL_AD_INTERNAL_ERROR;
            return SSL_CLIENT_HELLO_ERROR;
        }
        sni_name = read_client_hello_sni(ssl);
        if (sni_name.empty())
            return SSL_CLIENT_HELLO_SUCCESS;
        return self->sni_hello(ssl, sni_name, al);
    } catch (const std::exception& e) {
        // Building the log line can itself throw, for instance when memory runs out, so it has its
        // own guard.
        try {
            CRVN_LOG("SNI exception in OpenSSLContext, SNI=" << sni_name << " : " << e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    *al = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
}

int OpenSSLContext::sni_hello(::SSL* ssl, const std::string& sni_name, int* al)
{
    sni_note_name(ssl, sni_name);
    SNI::HandlerBase* handler = config_->sni_handler;
    if (!handler)
        return SSL_CLIENT_HELLO_SUCCESS;

    std::unique_ptr<SNI::Metadata> metadata;
    SSLFactoryAPI::Ptr chosen;
    try {
        chosen = handler->sni_hello(sni_name, metadata, config_);
    } catch (const std::exception& e) {
        CRVN_LOG("SNI HANDLER ERROR: " << e.what());
        return sni_failure(ssl, e.what(), SSL_AD_INTERNAL_ERROR, al);
    }
    // Passed on before the result is looked at, so the metadata is kept even when the handler
    // finds no context.
    sni_keep_metadata(ssl, metadata);
    if (!chosen)
        return sni_failure(ssl, "SNI name not found", SSL_AD_UNRECOGNIZED_NAME, al);

    auto* next = dynamic_cast<OpenSSLContext*>(chosen.get());
    if (!next)
        throw Exception("sni_handler returned wrong kind of SSLFactoryAPI");
    // Taken before the switch: the ex-data slot below holds a plain pointer, and `chosen` drops
    // its reference on return.
    sni_keep_context(ssl, Ptr(next));
    if (next != this) {
        if (SSL_set_SSL_CTX(ssl, next->raw_ctx()) == nullptr)
            throw Exception("OpenSSLContext: SSL_set_SSL_CTX failed");
        // The verify callbacks find their configuration through this slot, so from here on the
        // chosen context's settings judge the peer.
        SSL_set_ex_data(ssl, context_data_index, next);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The failure is recorded whether or not deferral is on, and `al` is written only on refusal. When
// the hello goes on, the session stays with this context, since no switch has happened yet.
int OpenSSLContext::sni_failure(::SSL* ssl, const std::string& reason, int alert, int* al)
{
    const bool recorded = sni_record_failure(ssl, reason);
    if ((config_->flags & SSLConst::DEFERRED_CERT_VERIFY) && recorded)
        return SSL_CLIENT_HELLO_SUCCESS;
    *al = alert;
    return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace corvane
