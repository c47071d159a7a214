#pragma once
// What the extension's recorded service state says about the tunnel banners: when the state moves on,
// the banners of the states left behind are withdrawn. Only "last_connection_state" of the JSON
// object is read.

#include <string_view>

namespace companion {

struct BannerWithdrawals {
    bool connectionFailure = false;
    bool connected = false;
    bool disconnected = false;

    friend bool operator==(const BannerWithdrawals&, const BannerWithdrawals&) = default;
};

// The withdrawals for the service-state text `json` (empty: the state was removed).
BannerWithdrawals withdrawalsForServiceState(std::string_view json);

}  // namespace companion
