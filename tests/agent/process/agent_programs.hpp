#pragma once
// The programs of the agent's end-to-end tests: companiond and the client copies, signed by our team as
// the application and the extension.

#include "tests/support/signed_programs.hpp"

inline corvane::test::AgentHarness::Programs agentPrograms()
{
    return corvane::test::ourPrograms(CRVN_COMPANIOND, CRVN_AGENT_CLIENT);
}
