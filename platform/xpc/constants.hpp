#pragma once
// The XPC layer's numbers, defined once: the error codes callers see (in "NSCocoaErrorDomain"), the
// connection options, and the limits that bound what a peer can make us parse.

#include <cstddef>
#include <cstdint>

namespace platform::xpc {

// The peer went away while the call was pending (the connection may be used again: it redials).
inline constexpr std::int64_t kConnectionInterrupted = 4097;
// The connection is invalid: the dial failed, the peer refused it or it was invalidated.
inline constexpr std::int64_t kConnectionInvalid = 4099;
// The call or its reply could not be decoded, or the receiver dropped its reply block uncalled.
inline constexpr std::int64_t kConnectionReplyInvalid = 4101;
// The peer does not satisfy the connection's code-signing requirement.
inline constexpr std::int64_t kConnectionCodeSigningRequirementFailure = 4102;

// Connection option: the service belongs to the system (root's socket folder only).
inline constexpr std::uint32_t kConnectionPrivileged = 1u << 12;

// One frame, header included; protects memory against a peer announcing huge lengths.
inline constexpr std::size_t kMaxFrameBytes = 32u << 20;
// Nesting of arrays, dictionaries and objects in one archive; protects the stack.
inline constexpr std::size_t kMaxArchiveDepth = 32;
// Values in one archive; protects memory and time against many tiny elements.
inline constexpr std::size_t kMaxArchiveElements = 100'000;

}  // namespace platform::xpc
