/*
 * Builds complete client and server configurations from the PEM test files, and server sessions
 * that still need their BIOs, so that tests can start from a working setup and change one thing.
 */
#include "tests/core/openssl/ssl/sslctx_test_util.hpp"

#include "tests/support/data_files.hpp"

namespace corvane::test {

Config::Ptr client_config(std::uint32_t flags)
{
    Config::Ptr c(new Config());
    c->set_mode(SSLConfigAPI::CLIENT);
    c->set_flags(flags);
    c->load_ca(read_data("pki/ca.crt"), true);
    c->load_cert(read_data("pki/client.crt"));
    c->load_private_key(read_data("pki/client.key"));
    return c;
}

Config::Ptr server_config(std::uint32_t flags)
{
    Config::Ptr c(new Config());
    c->set_mode(SSLConfigAPI::SERVER);
    c->set_flags(flags);
    c->load_ca(read_data("pki/ca.crt") + read_data("pki/sub-ca.crt"), true);
    c->load_cert(read_data("pki/server.crt"));
    c->load_private_key(read_data("pki/server.key"));
    return c;
}

SSLPtr server_session(const OpenSSLContext::Ptr& ctx)
{
    SSLPtr s(SSL_new(ctx->raw_ctx()));
    SSL_set_accept_state(s.get());
    // The callbacks read the context from this slot, so InitProcess::Init must be alive first.
    // Only the address is stored.
    SSL_set_ex_data(s.get(), OpenSSLContext::context_data_index, ctx.get());
    return s;
}

}  // namespace corvane::test
