#pragma once
// The XPC layer's numbers, defined once: the error codes callers see (in "NSCocoaErrorDomain"), the
// connection options, and the limits that bound what a peer can make us parse.

#include <chrono>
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

// Until the listener's delegate has admitted a peer, the peer has proved nothing, and a service socket
// of the system is open to every local user. These bound what such a peer costs its listener; before
// them, a listener's delegate may close the connections of users it could never admit at once
// (listener.hpp), and nothing more is read from a peer than its hello (frame.hpp), on the listener's
// I/O loop, without a thread of its own.
//
// Connections accepted and not yet admitted or refused (counted until their verdict), in all, per user
// (the peer's effective uid) and per process. The total protects memory and descriptors; a user's share
// keeps one user from taking every slot and so locking every other user out; a process's share keeps
// one program of a user (one that dials as fast as it can, or whose verdicts wait) from taking its
// user's every slot, and so locking out that user's other programs.
inline constexpr std::size_t kMaxWaitingConnections = 64;
inline constexpr std::size_t kMaxWaitingConnectionsPerUser = 16;
inline constexpr std::size_t kMaxWaitingConnectionsPerProcess = 4;
// How long an accepted peer may take to say hello before it is closed; protects the waiting slots
// against peers that connect and say nothing.
inline constexpr std::chrono::seconds kHelloDeadline{5};
// How long after its hello a peer's verdict may take to begin, whatever the look at its process does
// (a look's own deadline is 2 s from its start); past it the peer is refused and leaves its slot.
inline constexpr std::chrono::seconds kVerdictDeadline{4};

}  // namespace platform::xpc
