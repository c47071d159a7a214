#pragma once
// Splits one PEM text (a "ca" or "extra-certs" block of a profile) into its certificates and CRLs. Lines
// are trimmed before they are compared, so indented markers and CR LF line ends are recognised; any text
// outside the BEGIN/END markers (comments) is ignored. Errors name the caller's title and the line.

#include <istream>
#include <sstream>
#include <string>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/string_util.hpp"
#include "core/corvane/openssl/pki/crl.hpp"
#include "core/corvane/openssl/pki/x509.hpp"

namespace corvane {

template <typename CertList, typename CRLList>
class CertCRLListTemplate {
public:
    CRVN_EXCEPTION(parse_cert_crl_error);

    CertCRLListTemplate() = default;
    CertCRLListTemplate(const std::string& content, const std::string& title) { parse_pem(content, title); }

    void parse_pem(const std::string& content, const std::string& title) { from_string(content, title, &certs, &crls); }
    std::string render_pem() const { return certs.render_pem() + crls.render_pem(); }

    // Appends what `content` holds to the given lists; a null list refuses items of its kind.
    static void from_string(const std::string& content, const std::string& title, CertList* cert_list,
                            CRLList* crl_list)
    {
        std::istringstream in(content);
        from_istream(in, title, cert_list, crl_list);
    }

    static void from_istream(std::istream& in, const std::string& title, CertList* cert_list, CRLList* crl_list)
    {
        static const char cert_start[] = "-----BEGIN CERTIFICATE-----";
        static const char cert_end[] = "-----END CERTIFICATE-----";
        static const char crl_start[] = "-----BEGIN X509 CRL-----";
        static const char crl_end[] = "-----END X509 CRL-----";
        enum { OUTSIDE, IN_CERT, IN_CRL } state = OUTSIDE;

        std::string item;
        std::string raw;
        unsigned int line_num = 0;
        while (std::getline(in, raw)) {
            ++line_num;
            const std::string line = string::trim_copy(raw);
            if (state == OUTSIDE) {
                if (line == cert_start) {
                    if (!cert_list)
                        throw parse_cert_crl_error(title + ":" + std::to_string(line_num) + " : not expecting a CERT");
                    state = IN_CERT;
                } else if (line == crl_start) {
                    if (!crl_list)
                        throw parse_cert_crl_error(title + ":" + std::to_string(line_num) + " : not expecting a CRL");
                    state = IN_CRL;
                }
            }
            if (state == OUTSIDE)
                continue;
            item += line;
            item += '\n';
            if (state == IN_CERT && line == cert_end) {
                try {
                    cert_list->emplace_back();
                    cert_list->back().parse_pem(item, title);
                } catch (const std::exception& e) {
                    cert_list->pop_back();  // no empty holder left behind for a trust store to trip on
                    throw parse_cert_crl_error(title + ":" + std::to_string(line_num) +
                                               " : error parsing CERT: " + e.what());
                }
                state = OUTSIDE;
                item.clear();
            } else if (state == IN_CRL && line == crl_end) {
                try {
                    crl_list->emplace_back();
                    crl_list->back().parse_pem(item);
                } catch (const std::exception& e) {
                    crl_list->pop_back();
                    throw parse_cert_crl_error(title + ":" + std::to_string(line_num) +
                                               " : error parsing CRL: " + e.what());
                }
                state = OUTSIDE;
                item.clear();
            }
        }
        if (state != OUTSIDE)
            throw parse_cert_crl_error(title + " : CERT/CRL content ended unexpectedly without END marker");
    }

    CertList certs;
    CRLList crls;
};

using CertCRLList = CertCRLListTemplate<OpenSSLPKI::X509List, OpenSSLPKI::CRLList>;

}  // namespace corvane
