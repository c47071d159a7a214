#pragma once
// The Security framework's numbers that the agent, the extension and the XPC layer see, defined once:
// the status codes of keychain, signing and code-signing calls and the error domain that carries them.

#include <cstdint>

namespace platform::security {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
// An input or output error of the store behind the call.
inline constexpr OSStatus errSecIO = -36;
// A parameter the call cannot use (a query shape it does not serve, a key that cannot do the work).
inline constexpr OSStatus errSecParam = -50;
// A failure inside the implementation (the crypto library refused).
inline constexpr OSStatus errSecInternalComponent = -2070;
inline constexpr OSStatus errSecAuthFailed = -25293;
// An add of an item that exists already.
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
// The store is locked: every call answers this.
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;

// Code signing.
inline constexpr OSStatus errSecCSInvalidObjectRef = -67071;
inline constexpr OSStatus errSecCSUnsupportedGuestAttributes = -67067;
inline constexpr OSStatus errSecCSInvalidAttributeValues = -67066;
// No running code matches the guest attributes (gone, or the audit token is stale).
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
// The code carries no signature: its program is not in the code-identity registry.
inline constexpr OSStatus errSecCSUnsigned = -67062;
// The requirement text is not one this system can compile.
inline constexpr OSStatus errSecCSReqInvalid = -67052;
// The code does not satisfy the requirement, or its identity cannot be trusted.
inline constexpr OSStatus errSecCSReqFailed = -67050;

using SecCSFlags = std::uint32_t;
inline constexpr SecCSFlags kSecCSDefaultFlags = 0;

// The domain of errors that carry an OSStatus as their code.
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

}  // namespace platform::security
