#pragma once
// The programs of the agent's end-to-end tests: companiond and the client copies, signed by our team as
// the application and the extension.

#include <string>

#include "shared/code_requirement.hpp"
#include "tests/support/agent_harness.hpp"

inline corvane::test::AgentHarness::Programs agentPrograms()
{
    return {CRVN_COMPANIOND, CRVN_AGENT_CLIENT, std::string(crvn_shared::kTeamId), std::string(crvn_shared::kAppIdentifier),
            std::string(crvn_shared::kExtensionIdentifier)};
}
