#pragma once
// The provider's system interface: the core's tun client and core client reach the operating system and
// the provider through it (packets, network settings, events, external keys). Owned by the provider;
// every core client of the provider gets a plain pointer to it.
//
// Interim version (the settings and packet-flow work replaces it): settings are taken as applied,
// events and the tunnel's start and stop reach the provider, packets go nowhere.

#include <memory>

#include "extension/tun/system_interface.hpp"

class SystemTunnelProvider;

class SystemTunnelAdapter final : public ISystemInterface {
public:
    explicit SystemTunnelAdapter(std::weak_ptr<SystemTunnelProvider> provider);
    ~SystemTunnelAdapter() override;

    bool sendPacket(const std::uint8_t* data, std::int32_t length, std::int32_t ipVersion) override;
    void startReceivingPackets(PacketHandler handler) override;
    void stopReceivingPackets() override;
    bool applyNetworkConfig(const TunConfigBuilder::PendingConfig& config, const std::string& remoteAddress) override;
    void clearNetworkConfig(bool transient) override;
    void onTunnelStarted() override;
    void onTunnelStopped() override;
    void beginReasserting() override;
    void onEvent(const VpnEvent& event) override;
    void onAppControlMessage(const std::string& protocol, const std::string& message) override;
    std::string keychainSign(const std::string& alias, const std::string& dataB64, const std::string& algorithm,
                             const std::string& hashalg, std::string& error) override;
    bool dpcEpkiCert(std::string& cert, std::string& chain, std::string& error) override;
    std::string dpcEpkiSign(const std::string& dataB64, const std::string& algorithm, const std::string& hashalg,
                            const std::string& saltlen, std::string& error) override;
    std::string tokenCert(const std::string& keyid, std::string& error) override;
    std::string tokenSign(const std::string& keyid, const std::string& dataB64, const std::string& algorithm,
                          const std::string& hashalg, std::string& error) override;
    std::string keychainCert(const std::string& alias, std::string& error) override;
    void runInAutoreleasePool(const std::function<void()>& work) override;

private:
    const std::weak_ptr<SystemTunnelProvider> provider_;
};
