#pragma once
// Who may call the agent: a peer passes when the program behind its connection is signed by our team
// with the identifier of the kind of peer expected (shared/code_requirement.hpp). The agent's listener
// asks for every new connection, before any of its messages is delivered. Stateless: callable on any
// thread, for several connections at once.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/security/code_signing.hpp"
#include "platform/xpc/connection.hpp"
#include "shared/cf_wrap.hpp"
#include "shared/code_requirement.hpp"

namespace companion {

enum PeerKind : long {
    PeerKindApp = 0,
    PeerKindSysext = 1,
};

class PeerValidator {
public:
    // Whether the peer of `connection` (none: an all-zero token, which never passes) satisfies the
    // requirement of `kind` (unknown kinds count as the application). Logs the verdict.
    static bool validateConnection(const std::shared_ptr<platform::xpc::Connection>& connection, long kind);
};

// The requirement checks shared with the extension (shared/code_requirement.hpp).
using crvn_shared::AuditTokenBytes;
using crvn_shared::compileRequirement;
using crvn_shared::validatePeerAuditToken;
// The same check for the peer of a connected local socket.
void validatePeerSocket(int fd, platform::security::SecRequirementRef requirement);

}  // namespace companion
