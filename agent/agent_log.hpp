#pragma once
// The agent's log: the service, the link, the banners, the launcher and the spool all write to the
// unified log under "corvane.connect", category "agent.svc", each line beginning with its part's tag
// ("[svc]", "[link]", "[notify]", "[launch]", "[corelog]").

#include <exception>

#include "platform/log/logger.hpp"

namespace companion {

const platform::log::Logger& serviceLogger();

// Runs `work`; an exception is logged at error level under `tag` instead of leaving the block that
// runs it (a queue's thread would end the process).
template <typename Work>
void runLogged(const char* tag, const char* what, Work&& work) noexcept
{
    try {
        work();
    } catch (const std::exception& e) {
        serviceLogger().error("%{public}s %{public}s failed: %{public}s", tag, what, e.what());
    } catch (...) {
        serviceLogger().error("%{public}s %{public}s failed", tag, what);
    }
}

}  // namespace companion
