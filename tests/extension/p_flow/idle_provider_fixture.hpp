#pragma once
// A provider whose start does nothing, so that a test drives its settings and packet flow directly
// through an adapter of its own: the tunnel stays open (no cancel, no stop) for as long as the test
// runs, and its memory flow and the host's records show what reached the system.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/provider/system_tunnel_adapter.hpp"
#include "tests/support/provider_fixture.hpp"

namespace p_flow_test {

namespace fd = platform::foundation;
namespace ne = platform::ne;

class IdleProvider : public SystemTunnelProvider {
public:
    void startTunnelWithOptions(std::optional<fd::Dictionary>, Completion) override {}
};

// An IPv4 or IPv6 packet of `size` bytes (the version nibble first), in a buffer of its own.
inline fd::Data packet(int version, std::size_t size = 40, std::uint8_t fill = 0)
{
    std::vector<std::uint8_t> bytes(size, fill);
    bytes[0] = static_cast<std::uint8_t>(version << 4);
    return fd::Data(std::move(bytes));
}

// The settings the host saw from `provider`, as "apply" or "clear", in order.
inline std::vector<std::string> settingsCallsOf(const platform::testing::FakeHost& host,
                                                const ne::PacketTunnelProvider& provider)
{
    std::vector<std::string> calls;
    for (const auto& record : host.settings())
        if (record.provider == &provider)
            calls.push_back(record.settings ? "apply" : "clear");
    return calls;
}

// The changes of `provider`'s reasserting that the host saw, in order.
inline std::vector<bool> reassertingOf(const platform::testing::FakeHost& host, const ne::PacketTunnelProvider& provider)
{
    std::vector<bool> changes;
    for (const auto& record : host.reasserting())
        if (record.provider == &provider)
            changes.push_back(record.reasserting);
    return changes;
}

class IdleProviderFixture : public provider_test::ProviderFixture {
protected:
    IdleProviderFixture()
    {
        sandbox.host().setProviderFactory([] { return std::make_shared<IdleProvider>(); });
        provider = start(configuration("p1"));
        flow = &platform::testing::FakeHost::flowOf(*provider);
        adapter = std::make_unique<SystemTunnelAdapter>(provider);
    }
    ~IdleProviderFixture() override { adapter.reset(); }

    // A configuration with one IPv4 address, as the tun client builds one; `blockIPv6` sets the filter.
    static TunConfigBuilder::PendingConfig pendingConfig(bool blockIPv6)
    {
        TunConfigBuilder::PendingConfig config;
        config.ipv4_addresses.push_back({"10.8.0.2", "255.255.255.0"});
        config.block_ipv6 = blockIPv6;
        return config;
    }
    bool logged(const std::string& text) { return sandbox.log().contains(text); }
    std::vector<std::string> settingsCalls() { return settingsCallsOf(sandbox.host(), *provider); }
    std::vector<bool> reassertingChanges() { return reassertingOf(sandbox.host(), *provider); }

    std::shared_ptr<SystemTunnelProvider> provider;
    platform::testing::MemoryFlow* flow = nullptr;
    std::unique_ptr<SystemTunnelAdapter> adapter;
};

}  // namespace p_flow_test
