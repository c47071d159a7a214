// Stand-ins for the parts of the TLS context that belong to the TLS sessions and the peer-certificate
// checks, which are built on top of the context. Each fails closed: no session is handed out,
// certificates are judged by the library's own chain verification alone, and an SNI switch is refused.

#include "core/corvane/openssl/ssl/server_hooks.hpp"
#include "core/corvane/openssl/ssl/sslctx.hpp"

namespace corvane {

SSLAPI::Ptr OpenSSLContext::ssl()
{
    throw ssl_context_error("OpenSSLContext: TLS sessions are not available");
}

SSLAPI::Ptr OpenSSLContext::ssl(const std::string*, const std::string*)
{
    throw ssl_context_error("OpenSSLContext: TLS sessions are not available");
}

int OpenSSLContext::verify_callback_client(int preverify_ok, X509_STORE_CTX*)
{
    return preverify_ok;
}

int OpenSSLContext::verify_callback_server(int preverify_ok, X509_STORE_CTX*)
{
    return preverify_ok;
}

void OpenSSLContext::sni_note_name(::SSL*, const std::string&) {}

void OpenSSLContext::sni_keep_metadata(::SSL*, std::unique_ptr<SNI::Metadata>&) {}

bool OpenSSLContext::sni_record_failure(::SSL*, const std::string&)
{
    return false;
}

void OpenSSLContext::sni_keep_context(::SSL*, const Ptr&)
{
    throw ssl_context_error("OpenSSLContext: no TLS session to keep the SNI context");
}

}  // namespace corvane

