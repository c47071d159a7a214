#pragma once
// TLS sessions of the core driven against each other through their memory queues, with the test PKI:
// configurations for a client and a server, and a pump that moves ciphertext between two sessions and
// collects what each side reads or the error that ended it.

#include <cstdint>
#include <string>

#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/openssl/ssl/ssl_session.hpp"

namespace corvane::test {

// A client configuration trusting pki/ca.crt with pki/client.crt as its certificate (none without
// `with_cert`), and a server configuration with `cert` (a stem under pki/) trusting pki/ca.crt; both
// with the default frame.
OpenSSLContext::Config::Ptr tls_client_config(std::uint32_t flags = 0, bool with_cert = true);
OpenSSLContext::Config::Ptr tls_server_config(const std::string& cert = "server", std::uint32_t flags = 0);
OpenSSLContext::Ptr tls_context(const OpenSSLContext::Config::Ptr& config);
// The client certificate check's configuration as the client facade builds it: pki/client.crt and its
// key (none without `with_cert`), no CA, the peer not verified (flags 3).
OpenSSLContext::Config::Ptr cert_check_config(bool with_cert);

struct TlsSide {
    explicit TlsSide(SSLAPI::Ptr s) : ssl(std::move(s)) {}
    SSLAPI::Ptr ssl;
    std::string received;  // cleartext read so far
    std::string error;     // what() of the exception that ended the session, if any
};

// Starts both handshakes and moves ciphertext both ways, reading cleartext on each side, until nothing
// moves any more.
void tls_pump(TlsSide& a, TlsSide& b);
// Writes all of `text` into `from` (retrying while the library needs the handshake first) and pumps.
void tls_send(TlsSide& from, TlsSide& to, const std::string& text);

// A handshake followed by "ping" from client to server and "pong" back; returns "" when both arrived,
// else the error of the side that failed (or a short description).
std::string tls_handshake(TlsSide& client, TlsSide& server);

}  // namespace corvane::test
