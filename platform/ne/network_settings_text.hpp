#pragma once
// Tunnel settings as people and host control see them: one line for the log, a dictionary for status.
// Routes read "destination/mask" (IPv4) and "destination/prefix" (IPv6). The line shows the first 16
// entries of a list and how many more there are; the dictionary holds them all.
//
// Both show what the host carries: with `ipv6LeftOut` (why the device takes no IPv6) the IPv6 part
// holds that reason ("leftOut"), no address, and the routes the tunnel should carry as
// "unreachableRoutes", which is what they are. What the provider left out of the DNS and proxy settings
// is their part's "leftOut" (the part holding nothing else when all of it was left out).

#include <string>

#include "platform/foundation/value.hpp"
#include "platform/ne/network_settings.hpp"

namespace platform::ne {

std::string describe(const PacketTunnelNetworkSettings& settings, const std::string& ipv6LeftOut = {});
foundation::Dictionary dictionaryOf(const PacketTunnelNetworkSettings& settings, const std::string& ipv6LeftOut = {});
// `items` as the line shows a list: the first 16 joined by ", ", then how many more there are.
std::string shownEntries(const std::vector<std::string>& items);

}  // namespace platform::ne
