#pragma once
// The programs an AgentHarness runs, signed by our team: the client copies listed in the registry as the
// application and the extension and, when asked, the Agent copy as the agent.

#include <filesystem>
#include <string>
#include <utility>

#include "shared/code_requirement.hpp"
#include "tests/support/agent_harness.hpp"

namespace corvane::test {

// `agent` may be empty for tests that host the service themselves.
inline AgentHarness::Programs ourPrograms(std::filesystem::path agent, std::filesystem::path client,
                                          bool agentCopyRegistered = false)
{
    return {std::move(agent),
            std::move(client),
            std::string(crvn_shared::kTeamId),
            std::string(crvn_shared::kAppIdentifier),
            std::string(crvn_shared::kExtensionIdentifier),
            agentCopyRegistered ? std::string(crvn_shared::kAgentIdentifier) : std::string()};
}

}  // namespace corvane::test
