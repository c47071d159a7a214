/*
 * Strips whitespace from both ends of one line, including the CR left by a CR LF ending; a blank
 * line becomes empty.
 */
#include "core/corvane/openssl/pki/cert_crl_list.hpp"

#include <cctype>

namespace corvane::cert_crl_detail {

std::string trim_line(const std::string& line)
{
    std::size_t b = 0, e = line.size();
    while (b < e && std::isspace(static_cast<unsigned char>(line[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1])))
        --e;
    return line.substr(b, e - b);
}

}  // namespace corvane::cert_crl_detail
