#pragma once
// An embedder's tun side that makes no tun clients: enough for building client options where no
// session starts (fuzzing, benchmarks). Header-only, without test-framework includes.

#include "core/corvane/tun/external_tun.hpp"

namespace corvane::test {

class NullTunFactory : public TunClientFactory {
public:
    TunClient::Ptr new_tun_client_obj(asio::io_context&, TunClientParent&, TransportClient*) override { return {}; }
    bool peer_info_flag() const override { return false; }
};

class NullExternalTun : public ExternalTun::Factory {
public:
    TunClientFactory::Ptr new_tun_factory(const ExternalTunSettings&, const OptionList&) override
    {
        return TunClientFactory::Ptr(new NullTunFactory());
    }
};

}  // namespace corvane::test
