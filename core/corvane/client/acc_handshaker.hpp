#pragma once
// The TLS side of the certificate check that the client runs over the application control channel
// (protocol "cck1"): a TLS session made from the configuration the client facade built (certificate and
// key, or an external key), whose records travel as "cck1" messages instead of over a socket. The
// session feeds it what the server sends and sends what it returns; the check's outcome shows in the
// TLS session itself (and, for external keys, in the facade's signing requests). Event-loop thread only.

#include <optional>
#include <string>

#include "core/corvane/openssl/ssl/ssl_api.hpp"
#include "core/corvane/openssl/ssl/ssl_config_api.hpp"

namespace corvane {

class AccHandshaker {
public:
    // Replaces any earlier check with a new one made from `config` (kept, with its factory and TLS
    // session, until the next reset or the end of the session) and starts its handshake. When the factory
    // or the session cannot be made the exception passes on and no check remains.
    void reset(SSLConfigAPI::Ptr config);

    // Feeds `input` (TLS records from the server), when there is one, to the TLS session and drives the
    // handshake; returns one batch of TLS records to send, or nothing when none wait. Call again with no
    // input until it returns nothing. Throws std::runtime_error "AccHandshaker::process_msg: not
    // configured" without a check, and the TLS session's exceptions when the handshake fails.
    std::optional<std::string> process_msg(const std::optional<std::string>& input);

    // The TLS session of the current check (null without one): its handshake result.
    const SSLAPI::Ptr& ssl() const noexcept;

private:
    struct State {
        SSLConfigAPI::Ptr config;
        SSLFactoryAPI::Ptr factory;
        SSLAPI::Ptr ssl;
    };
    std::optional<State> state_;
};

}  // namespace corvane
