/*
 * Hands the provider's code one shared logger.
 */
#include "extension/provider/provider_log.hpp"

const platform::log::Logger& providerLog()
{
    // Static, since asynchronous agent replies keep its address.
    static const auto& log = platform::log::Logger::get("corvane.connect", "ne.tunnel");
    return log;
}
