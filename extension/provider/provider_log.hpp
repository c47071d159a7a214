#pragma once
// The provider's own unified-log handle (subsystem "corvane.connect", category "ne.tunnel"): the lines
// of the provider's classes that do not go through `logTunnel` or `logCore` are written here. Created
// once, on first use; callable from any thread.

#include "platform/log/logger.hpp"

const platform::log::Logger& providerLog();
