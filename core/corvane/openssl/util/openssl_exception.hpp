#pragma once
// The exception for every OpenSSL failure in the core. Constructing it drains the calling thread's
// OpenSSL error queue: the text is the caller's message followed by the library's description of each
// queued error, and a known library reason (a wrong key password, a failed certificate verification, a
// TLS alert from the peer) sets a fatal error type in the code word so that the session can report it.
// Construct it on the thread whose OpenSSL call failed: the queue is per thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/corvane/foundation/exception.hpp"

namespace corvane {

class OpenSSLException : public ExceptionCode {
public:
    static constexpr std::size_t MAX_ERRORS = 8;

    // Text "OpenSSL" followed by the queue.
    OpenSSLException();
    explicit OpenSSLException(const std::string& message);
    // As above, and records the TLS session's error code (SSL_get_error).
    OpenSSLException(const std::string& message, int ssl_error);

    const char* what() const noexcept override { return text_.c_str(); }
    // Number of queued library codes kept (at most MAX_ERRORS; the text describes all of them).
    std::size_t len() const noexcept { return n_errors_; }
    unsigned long error(std::size_t i) const noexcept { return i < n_errors_ ? errors_[i] : 0; }
    int ssl_error() const noexcept { return ssl_error_; }

    // Appends `detail` to the text (a session adds what the verification reported).
    void append_text(const std::string& detail) { text_ += detail; }
    // Replaces the error type of the code word (a session narrows a verification failure to its cause).
    void set_error_type(Error::Type type, bool fatal) noexcept { set_code(type, fatal); }

    // The fatal error type a library error code maps to, or SUCCESS when it maps to none. Only errors of
    // the library that owns a reason are mapped: PEM (and the provider's decoder) for the password
    // failures, SSL for the rest; system errors (whose numbers are errno values) never are.
    static Error::Type map_error(unsigned long code) noexcept;

private:
    void init_error(const std::string& message);

    std::size_t n_errors_ = 0;
    std::array<unsigned long, MAX_ERRORS> errors_{};
    std::string text_;
    int ssl_error_ = -1;
};

}  // namespace corvane
