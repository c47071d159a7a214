#pragma once
// An error as the platform's frameworks report one: a domain, a code and a description that people
// read. Errors made by the system (files, sockets) use the POSIX domain with errno as the code.

#include <cstdint>
#include <string>

namespace platform::foundation {

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    // The POSIX-domain error for `errnoValue`, described by strerror.
    static Error posix(int errnoValue);

    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace platform::foundation
