#pragma once
// What one connection attempt's protocol session runs with: its own copy of the protocol
// configuration, shared references to the factories, statistics, events, credentials, push base and
// pushed-options filter, and the limits that guard what the server pushes. The client options make a
// new one for every attempt, so nothing an attempt changes reaches the next.
//
// The client session names this record Session::Config.

#include <cstdint>
#include <memory>

#include "core/corvane/config/client_creds.hpp"
#include "core/corvane/config/push_options_base.hpp"
#include "core/corvane/config/pushed_options_filter.hpp"
#include "core/corvane/foundation/client_event.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/protocol/compress_context.hpp"
#include "core/corvane/protocol/proto_config.hpp"
#include "core/corvane/transport/transport_client.hpp"
#include "core/corvane/tun/tun_client.hpp"

namespace corvane::ClientProto {

class SessionConfig : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<SessionConfig>;

    // The pushed-options budget: 768 KiB, 64 bytes charged per option and 16 per term, no line limit,
    // directive names of at most 64 bytes.
    SessionConfig()
        : push_limits("server-pushed options data too large", 786432, 64, 16, 0, 64)
    {
    }
    ~SessionConfig() override = default;

    ProtoConfig::Ptr proto_context_config;
    ProtoContextCompressionOptions::Ptr proto_context_options;
    PushOptionsBase::Ptr push_base;
    TransportClientFactory::Ptr transport_factory;
    TunClientFactory::Ptr tun_factory;
    SessionStats::Ptr cli_stats;
    ClientEvent::Queue::Ptr cli_events;
    ClientCreds::Ptr creds;
    // The session copies these when it starts and charges the server's pushes to its copy.
    OptionList::Limits push_limits;
    PushedOptionsFilter::Ptr pushed_options_filter;
    std::uint32_t tcp_queue_limit = 0;
    bool echo = false;
    bool info = false;
};

}  // namespace corvane::ClientProto
