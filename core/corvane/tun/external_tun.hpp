#pragma once
// The seam through which the embedding client supplies the tun side of a connect: the core calls
// ExternalTun::Factory::new_tun_factory once while it builds the client options, with the settings
// below and the profile's options, and the TunClientFactory it returns serves every attempt of that
// connect.

#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/foundation/stop.hpp"
#include "core/corvane/tun/tun_client.hpp"
#include "core/corvane/tun/tun_prop.hpp"

namespace corvane {

class OptionList;

// What the core hands to new_tun_factory. A factory keeps its own references to the frame and the
// statistics and copies the rest.
struct ExternalTunSettings {
    TunProp::Config tun_prop;
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    // The connect's stop handle (borrowed; null when the client has none).
    Stop* stop = nullptr;
    // Keep the network settings applied across a reconnect.
    bool tun_persist = false;
};

namespace ExternalTun {

class Factory {
public:
    virtual ~Factory() = default;

    // The tun side of one connect, or null when the embedder supplies none. Called on the core's
    // event-loop thread.
    virtual TunClientFactory::Ptr new_tun_factory(const ExternalTunSettings& settings, const OptionList& profile) = 0;
};

}  // namespace ExternalTun

}  // namespace corvane
