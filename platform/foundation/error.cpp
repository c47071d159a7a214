#include "platform/foundation/error.hpp"

#include <cstring>

#include "platform/foundation/constants.hpp"

namespace platform::foundation {

Error Error::posix(int errnoValue)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = ::strerror_r(errnoValue, buffer, sizeof buffer);
    return Error{kPOSIXErrorDomain, errnoValue, text};
}

}  // namespace platform::foundation
