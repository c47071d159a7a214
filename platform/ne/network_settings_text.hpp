#pragma once
// Tunnel settings as people and host control see them: one line for the log, a dictionary for status.
// Routes read "destination/mask" (IPv4) and "destination/prefix" (IPv6). The line shows the first 16
// entries of a list and how many more there are; the dictionary holds them all.

#include <string>

#include "platform/foundation/value.hpp"
#include "platform/ne/network_settings.hpp"

namespace platform::ne {

std::string describe(const PacketTunnelNetworkSettings& settings);
foundation::Dictionary dictionaryOf(const PacketTunnelNetworkSettings& settings);

}  // namespace platform::ne
