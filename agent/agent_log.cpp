/*
 * Looks the agent's logger up once, on first use, and shares it afterwards.
 */
#include "agent/agent_log.hpp"

namespace companion {

const platform::log::Logger& serviceLogger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "agent.svc");
    return log;
}

}  // namespace companion
