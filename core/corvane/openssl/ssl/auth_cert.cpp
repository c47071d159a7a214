/*
 * Collects verification failures as one growing text per chain depth, ready for the session's
 * owner to read after the handshake.
 */
#include "core/corvane/openssl/ssl/auth_cert.hpp"

#include <algorithm>

namespace corvane {

void AuthCert::Failure::add(int depth, Type type, const std::string& reason)
{
    type_ = std::max(type_, type);
    const std::size_t index = depth > 0 ? static_cast<std::size_t>(depth) : 0;
    // With only the leaf's entry present, a failure at depth 2 grows the list to three and leaves
    // depth 1 empty.
    if (reasons_.size() <= index)
        reasons_.resize(index + 1);
    std::string& entry = reasons_[index];
    if (entry.empty()) {
        entry = reason;
        return;
    }
    if (reason.empty() || entry.find(reason) != std::string::npos)
        return;
    entry += ", ";
    entry += reason;
}

void AuthCert::add_failure(int depth, Failure::Type type, const std::string& reason)
{
    if (!failure)
        failure = std::make_unique<Failure>();
    failure->add(depth, type, reason);
}

}  // namespace corvane
