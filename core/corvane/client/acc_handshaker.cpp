/*
 * Runs a TLS handshake through strings instead of a socket: reset() builds the session, and each
 * process_msg() call puts received records in before it takes waiting ones out.
 */
#include "core/corvane/client/acc_handshaker.hpp"

#include <stdexcept>

namespace corvane {

void AccHandshaker::reset(SSLConfigAPI::Ptr config)
{
    // Cleared first and refilled only after start_handshake() returns, so a throw in between
    // leaves neither the old session nor a half-built one.
    state_.reset();
    State state;
    state.factory = config->new_factory();
    state.ssl = state.factory->ssl();
    state.config = std::move(config);
    state.ssl->start_handshake();
    state_ = std::move(state);
}

std::optional<std::string> AccHandshaker::process_msg(const std::optional<std::string>& input)
{
    if (!state_)
        throw std::runtime_error("AccHandshaker::process_msg: not configured");
    SSLAPI& ssl = *state_->ssl;
    if (input) {
        ssl.write_ciphertext_unbuffered(reinterpret_cast<const unsigned char*>(input->data()), input->size());
        // Reading drives the handshake; the check carries no application data, so what is read is dropped.
        unsigned char scratch[8];
        ssl.read_cleartext(scratch, sizeof scratch);
    }
    if (!ssl.read_ciphertext_ready())
        return std::nullopt;
    const BufferPtr records = ssl.read_ciphertext();
    if (!records)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(records->c_data()), records->size());
}

const SSLAPI::Ptr& AccHandshaker::ssl() const noexcept
{
    // Static, because the function returns a reference that must outlive the call; a reference to
    // the real session's pointer lasts only until the next reset().
    static const SSLAPI::Ptr none;
    return state_ ? state_->ssl : none;
}

}  // namespace corvane
