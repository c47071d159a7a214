/*
 * Turns the calling thread's OpenSSL error queue into an exception's text, stored codes and error
 * type. Each constructor ends in init_error, which takes the queue apart entry by entry and asks
 * map_error whether an entry has a type of its own. Because the queue is empty afterwards, a
 * second exception built for the same failure would carry only its message.
 */
#include "core/corvane/openssl/util/openssl_exception.hpp"

#include <openssl/err.h>
#include <openssl/pemerr.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>
#include <openssl/sslerr.h>

namespace corvane {

OpenSSLException::OpenSSLException()
{
    init_error("OpenSSL");
}

OpenSSLException::OpenSSLException(const std::string& message)
{
    init_error(message);
}

OpenSSLException::OpenSSLException(const std::string& message, int ssl_error) : ssl_error_(ssl_error)
{
    init_error(message);
}

// SUCCESS here means "no specific type", not that nothing failed. Reason numbers are only unique
// within one library, so the library is checked before a reason is compared.
Error::Type OpenSSLException::map_error(unsigned long code) noexcept
{
    // Has to come first: a system error carries an errno value, which could otherwise be mistaken
    // for a library's reason.
    if (ERR_SYSTEM_ERROR(code))
        return Error::SUCCESS;
    const int reason = ERR_GET_REASON(code);
    const int lib = ERR_GET_LIB(code);
    if (lib == ERR_LIB_PEM)
        return (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ) ? Error::PEM_PASSWORD_FAIL
                                                                                 : Error::SUCCESS;
    // A PKCS#8-encrypted key is decrypted by the provider's decoder, which reports a wrong password as
    // its own "bad decrypt" instead of the PEM library's.
    if (lib == ERR_LIB_PROV)
        return reason == PROV_R_BAD_DECRYPT ? Error::PEM_PASSWORD_FAIL : Error::SUCCESS;
    if (lib != ERR_LIB_SSL)
        return Error::SUCCESS;
    switch (reason) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return Error::CERT_VERIFY_FAIL;
    case SSL_R_UNSUPPORTED_PROTOCOL:
        return Error::TLS_VERSION_MIN;
    case SSL_R_LEGACY_SIGALG_DISALLOWED_OR_UNSUPPORTED:
        return Error::TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED;
    case SSL_R_DH_KEY_TOO_SMALL:
        return Error::SSL_DH_KEY_TOO_SMALL;
    case SSL_R_CA_KEY_TOO_SMALL:
        return Error::SSL_CA_KEY_TOO_SMALL;
    case SSL_R_CA_MD_TOO_WEAK:
        return Error::SSL_CA_MD_TOO_WEAK;
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        return Error::TLS_ALERT_HANDSHAKE_FAILURE;
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        return Error::TLS_ALERT_BAD_CERTIFICATE;
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        return Error::TLS_ALERT_UNSUPPORTED_CERTIFICATE;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        return Error::TLS_ALERT_CERTIFICATE_REVOKED;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        return Error::TLS_ALERT_CERTIFICATE_EXPIRED;
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        return Error::TLS_ALERT_UNKNOWN_CA;
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        return Error::TLS_ALERT_PROTOCOL_VERSION;
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return Error::TLS_ALERT_CERTIFICATE_REQUIRED;
    default:
        // OpenSSL numbers a received alert as SSL_AD_REASON_OFFSET plus the alert's number. Alert
        // 80 (internal error) has no case above, so it becomes TLS_ALERT_MISC; ordinary SSL
        // reasons lie below the offset and stay unmapped.
        return reason > SSL_AD_REASON_OFFSET ? Error::TLS_ALERT_MISC : Error::SUCCESS;
    }
}

void OpenSSLException::init_error(const std::string& message)
{
    text_ = message;
    bool first = true;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the text
    // lists errors in the order they were raised.
    while (const unsigned long code = ERR_get_error()) {
        // From the ninth entry on, codes are no longer stored but are still described and mapped
        // below.
        if (n_errors_ < MAX_ERRORS)
            errors_[n_errors_++] = code;
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text_ += first ? ": " : " / ";
        text_ += buf;
        first = false;

        const int reason = ERR_GET_REASON(code);
        // Subtracting the offset recovers the alert number: offset + 40 gives 40, which adds
        // "[handshake failure]".
        if (!ERR_SYSTEM_ERROR(code) && ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET) {
            text_ += '[';
            text_ += SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET);
            text_ += ']';
        }
        if (const Error::Type t = map_error(code); t != Error::SUCCESS)
            set_code(t, true);
    }
}

}  // namespace corvane
