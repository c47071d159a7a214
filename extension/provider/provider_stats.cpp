// The one-second statistics timer.
// Interim bodies: no timer runs.
#include "extension/provider/system_tunnel_provider.hpp"

void SystemTunnelProvider::startStatsTimer() {}
void SystemTunnelProvider::stopStatsTimer() { _statsTimer.reset(); }
void SystemTunnelProvider::statsTimerFired() {}
