#pragma once
// Who may talk to whom: the code identifiers of our programs, the code-signing requirement that pins
// a peer to one of them, and the check of a peer against a requirement. Every program and the
// application are signed by one team, fixed when the tree is configured (CRVN_TEAM_ID); a peer passes
// only when it is signed by that team with the expected identifier. Both the agent and the extension
// admit their peers with these checks; they are stateless and callable on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/security/code_signing.hpp"
#include "shared/cf_wrap.hpp"

namespace crvn_shared {

// The signing team, ten upper-case letters or digits.
inline constexpr std::string_view kTeamId = CRVN_TEAM_ID;

inline constexpr std::string_view kAppIdentifier = "corvane.client.app";
inline constexpr std::string_view kExtensionIdentifier = "corvane.client.app.tunnelext";
inline constexpr std::string_view kAgentIdentifier = "corvane.client.app.companiond";

// The requirement text for code signed by our team with `identifier`:
//   anchor apple generic and certificate leaf[subject.OU] = "<team>" and identifier "<identifier>"
std::string requirementText(std::string_view identifier);

// The first words of every failure text of the peer checks.
inline constexpr std::string_view kPeerNotTrusted = "Validating peer: not trusted";

using AuditTokenBytes = std::array<std::uint8_t, 32>;

// The compiled requirement; throws std::runtime_error when it does not compile.
crvn_utils::CFWrap<platform::security::SecRequirementRef> compileRequirement(std::string_view text);
// Throws std::runtime_error naming the failing call when the peer with audit token `token` does not
// satisfy `requirement`.
void validatePeerAuditToken(platform::security::SecRequirementRef requirement, const AuditTokenBytes& token);

}  // namespace crvn_shared
