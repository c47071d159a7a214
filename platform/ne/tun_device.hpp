#pragma once
// A Linux TUN device for one provider: "crvn%d", IP packets without a link header (IFF_TUN|IFF_NO_PI),
// non-blocking. The device exists while the descriptor is open.
//
// Built with CRVN_TUN_OFFLOAD (the default), the device also carries TCP segmentation offload
// (IFF_VNET_HDR and TUNSETOFFLOAD): every packet has a small header in front, and TCP segments of up to
// 64 KiB pass in both directions (tun_offload.hpp); its flow cuts and joins them, so that a bulk TCP
// stream costs one device read or write per large segment instead of one per packet.

#include <memory>
#include <string>

#include "platform/foundation/error.hpp"

namespace platform::ne {

class TunDevice {
public:
    // A new device, or null with `error` set (no /dev/net/tun, no right to make devices). `offload`:
    // with the offload header, as the build chose by default.
    static std::unique_ptr<TunDevice> open(foundation::Error& error, bool offload = kOffloadByDefault);
    static const bool kOffloadByDefault;
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    int fd() const { return fd_; }
    // Whether packets carry the offload header.
    bool offload() const { return offload_; }
    const std::string& name() const { return name_; }
    unsigned index() const { return index_; }
    // Hands the descriptor over to the caller, who closes it; the device goes when it does.
    int release();

private:
    TunDevice(int fd, std::string name, unsigned index, bool offload)
        : fd_(fd), name_(std::move(name)), index_(index), offload_(offload)
    {
    }

    int fd_;
    std::string name_;
    unsigned index_;
    bool offload_;
};

}  // namespace platform::ne
