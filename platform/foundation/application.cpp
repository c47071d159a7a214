#include "platform/foundation/application.hpp"

#include "platform/dispatch/queue.hpp"

namespace platform::foundation {

Application& Application::shared()
{
    // Never destroyed: queues may still reach it while the process exits.
    static auto* const application = new Application;
    return *application;
}

bool Application::setActivationPolicy(ApplicationActivationPolicy policy)
{
    policy_.store(policy);
    return true;
}

void Application::run()
{
    dispatch::main();
}

}  // namespace platform::foundation
