#pragma once
// Hooks a server-mode TLS configuration may carry (none of them is set in client mode): a provider of
// session-ticket keys, a handler that picks the TLS context by the SNI name of a client's hello, and a
// check that rejects a client certificate by its common name early. The configuration stores them as
// plain pointers; their owner keeps them alive for as long as the configuration and its contexts live.

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/crypto.h>

#include "core/corvane/foundation/rc.hpp"

namespace corvane {

class AuthCert;
class SSLConfigAPI;
class SSLFactoryAPI;

// Keys that protect session tickets (RFC 5077): a 16-byte name and a key of 32 AES-256-CBC bytes followed
// by 16 HMAC-SHA256 bytes.
class TLSSessionTicketBase {
public:
    // Results of create_session_ticket_key / lookup_session_ticket_key. Values outside the three are
    // treated as failures by the caller.
    enum Status : int {
        NO_TICKET = 0,         // no key: no ticket is issued, or the ticket cannot be used
        TICKET_AVAILABLE = 1,  // key found or created
        TICKET_EXPIRING = 2,   // key found, the client should get a renewed ticket
    };

    struct Name {
        static constexpr std::size_t SIZE = 16;
        unsigned char value[SIZE] = {};
    };

    struct Key {
        static constexpr std::size_t CIPHER_KEY_SIZE = 32;
        static constexpr std::size_t HMAC_KEY_SIZE = 16;
        Key() = default;
        Key(const Key&) = delete;
        Key& operator=(const Key&) = delete;
        ~Key()
        {
            OPENSSL_cleanse(cipher_value, sizeof(cipher_value));
            OPENSSL_cleanse(hmac_value, sizeof(hmac_value));
        }
        unsigned char cipher_value[CIPHER_KEY_SIZE] = {};
        unsigned char hmac_value[HMAC_KEY_SIZE] = {};
    };

    // The session id context the server's TLS context is given.
    virtual std::string session_id_context() const = 0;
    // Fills a new name and key for a ticket about to be issued.
    virtual Status create_session_ticket_key(Name& name, Key& key) const = 0;
    // Finds the key of a received ticket's name.
    virtual Status lookup_session_ticket_key(const Name& name, Key& key) const = 0;

    virtual ~TLSSessionTicketBase() = default;
};

namespace SNI {

// Whatever the SNI handler wants to keep about its choice; the session's AuthCert owns it afterwards.
class Metadata {
public:
    virtual ~Metadata() = default;
};

class HandlerBase {
public:
    // Picks the TLS context for `sni_name`; an empty result means the name is unknown. May fill
    // `sni_metadata`. `default_config` is the configuration of the context that received the hello.
    // Exceptions are caught by the caller and abort the handshake.
    virtual RCPtr<SSLFactoryAPI> sni_hello(const std::string& sni_name, std::unique_ptr<Metadata>& sni_metadata,
                                           RCPtr<SSLConfigAPI> default_config) = 0;
    virtual ~HandlerBase() = default;
};

}  // namespace SNI

// Early rejection of a client certificate by its common name.
class CommonNameReject {
public:
    // True rejects the certificate. Exceptions are caught by the caller and count as a rejection.
    virtual bool reject(const std::string& common_name) = 0;
    virtual ~CommonNameReject() = default;
};

}  // namespace corvane
