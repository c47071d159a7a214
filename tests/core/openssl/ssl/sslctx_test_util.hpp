#pragma once
// What the TLS context tests share: client and server configurations with the test PKI, a bare server
// session of a context, and a ticket-key provider with fixed keys.

#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/corvane/openssl/ssl/server_hooks.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane::test {

using Config = OpenSSLContext::Config;
using SSLPtr = OpenSSLPtr<SSL, SSL_free>;

// A client trusting pki/ca.crt with pki/client.crt; a server trusting pki/ca.crt and pki/sub-ca.crt with
// pki/server.crt. Neither sets a frame. tls_context (tests/support/tls_test_util.hpp) builds the context.
Config::Ptr client_config(std::uint32_t flags = 0);
Config::Ptr server_config(std::uint32_t flags = 0);
// A server-side session of `ctx` in accept state that finds `ctx` through its ex-data slot.
SSLPtr server_session(const OpenSSLContext::Ptr& ctx);

// Hands out the name 0x11.., cipher key 0x22.. and HMAC key 0x33.. with the configured results, and
// counts and records the calls.
struct FakeTickets : TLSSessionTicketBase {
    std::string session_id_context() const override { return sid; }
    Status create_session_ticket_key(Name& name, Key& key) const override
    {
        ++creates;
        std::memset(name.value, 0x11, sizeof(name.value));
        std::memset(key.cipher_value, 0x22, sizeof(key.cipher_value));
        std::memset(key.hmac_value, 0x33, sizeof(key.hmac_value));
        return static_cast<Status>(create_result);
    }
    Status lookup_session_ticket_key(const Name& name, Key& key) const override
    {
        ++lookups;
        seen = name;
        std::memset(key.cipher_value, 0x22, sizeof(key.cipher_value));
        std::memset(key.hmac_value, 0x33, sizeof(key.hmac_value));
        return static_cast<Status>(lookup_result);
    }

    std::string sid = "corvane-test";
    int create_result = TICKET_AVAILABLE;
    int lookup_result = TICKET_AVAILABLE;
    mutable int creates = 0;
    mutable int lookups = 0;
    mutable Name seen;
};

}  // namespace corvane::test
