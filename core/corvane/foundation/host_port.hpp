#pragma once
// Checks of server host names and port numbers taken from profiles, the client API and proxy settings,
// before they reach the resolver. Failures name the setting (the title) and show the offending text in
// printable form, cut short.

#include <string_view>

#include "core/corvane/foundation/exception.hpp"

namespace corvane::HostPort {

// "host_port_error: bad <title> port number: <port>" or "host_port_error: bad <title> host: <host>".
CRVN_EXCEPTION(host_port_error);

// The port must be one to five decimal digits with a value 1-65535; the value is stored in `value` when
// given (not owned). Throws host_port_error showing at most 16 characters of the port.
void validate_port(std::string_view port, std::string_view title, unsigned int* value = nullptr);

// The host must be 1-256 bytes, each an ASCII letter, a digit, '-', '.' or ':'. Throws host_port_error
// showing at most 64 characters of the host.
void validate_host(std::string_view host, std::string_view title);

}  // namespace corvane::HostPort
