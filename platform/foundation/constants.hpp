#pragma once
// The platform's own numbers and names that Foundation and CoreFoundation callers see, defined once.

#include <cstdint>

namespace platform::foundation {

// Error domains.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
// Foundation's own failures, among them those of XPC connections.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

// CFStringEncoding of UTF-8, the only encoding the CF strings here take.
inline constexpr std::uint32_t kCFStringEncodingUTF8 = 0x08000100;

}  // namespace platform::foundation
