#pragma once
// Code-signing requirements and the running code they are checked against, as the agent validates its
// XPC peers and as connections pin their peer (xpc/connection.hpp).
//
// One requirement form compiles, the one the programs use:
//   anchor apple generic and certificate leaf[subject.OU] = "TEAM" and identifier "IDENTIFIER"
// Anything else is errSecCSReqInvalid (-67052). Running code is found from an audit token in the guest
// attributes; its identity comes from the installed CodeIdentitySource (code_identity.hpp). Create and
// Copy results are owned by the caller. Callable on any thread.

#include <cstdint>
#include <string_view>

#include "platform/foundation/core_foundation.hpp"
#include "platform/security/constants.hpp"
#include "platform/xpc/audit_token.hpp"

namespace platform::security {

using SecRequirementRef = const struct SecRequirementObject*;
using SecCodeRef = const struct SecCodeObject*;

foundation::CFTypeID SecRequirementGetTypeID();
foundation::CFTypeID SecCodeGetTypeID();

// The guest attribute holding a 32-byte audit token (CFData).
extern const foundation::CFStringRef kSecGuestAttributeAudit;

OSStatus SecRequirementCreateWithString(foundation::CFStringRef text, SecCSFlags flags, SecRequirementRef* requirement);

// The running code named by `attributes` (only kSecGuestAttributeAudit; `host` must be null):
// errSecCSNoSuchCode when that process is gone or the token stale, errSecCSInvalidAttributeValues for a
// token that is not 32 bytes of data, errSecCSUnsupportedGuestAttributes for other attributes.
OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, foundation::CFDictionaryRef attributes, SecCSFlags flags,
                                        SecCodeRef* guest);

// 0 when the code is still running, is listed in the registry and (when `requirement` is not null)
// satisfies the requirement; otherwise errSecCSNoSuchCode, errSecCSUnsigned or errSecCSReqFailed.
OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef requirement);

// The same check for a token in hand, for the XPC layer: locate, then check validity. `systemService`
// is the service the caller dialled in the root-owned system socket folder to reach the token's process,
// empty for any other peer (code_identity.hpp says what it changes).
OSStatus checkAuditToken(const xpc::AuditToken& token, SecRequirementRef requirement, std::string_view systemService);

}  // namespace platform::security
