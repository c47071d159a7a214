#pragma once
// Who may talk to whom: the code identifiers of our programs and the code-signing requirement that pins
// a peer to one of them. Every program and the application are signed by one team, fixed when the tree
// is configured (CRVN_TEAM_ID); a peer passes only when it is signed by that team with the expected
// identifier.

#include <string>
#include <string_view>

namespace crvn_shared {

// The signing team, ten upper-case letters or digits.
inline constexpr std::string_view kTeamId = CRVN_TEAM_ID;

inline constexpr std::string_view kAppIdentifier = "corvane.client.app";
inline constexpr std::string_view kExtensionIdentifier = "corvane.client.app.tunnelext";
inline constexpr std::string_view kAgentIdentifier = "corvane.client.app.companiond";

// The requirement text for code signed by our team with `identifier`:
//   anchor apple generic and certificate leaf[subject.OU] = "<team>" and identifier "<identifier>"
std::string requirementText(std::string_view identifier);

}  // namespace crvn_shared
