/*
 * Creates a TUN interface and wraps its descriptor, name and index in an object that closes the
 * descriptor when destroyed, unless release() has handed it on. open() returns null with the error
 * set when a required step fails.
 */
#include "platform/ne/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::ne {

#ifdef CRVN_TUN_OFFLOAD
const bool TunDevice::kOffloadByDefault = true;
#else
const bool TunDevice::kOffloadByDefault = false;
#endif

std::unique_ptr<TunDevice> TunDevice::open(foundation::Error& error, bool offload)
{
    // O_CLOEXEC keeps a program executed later from inheriting the descriptor, which would hold
    // the device up after it is closed here.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = foundation::Error::posix(errno);
        error.description = "cannot open /dev/net/tun: " + error.description;
        return nullptr;
    }
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
    std::strncpy(ifr.ifr_name, "crvn%d", IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // errno is read before close(), which may overwrite it.
        error = foundation::Error::posix(errno);
        error.description = "cannot make a TUN device: " + error.description;
        ::close(fd);
        return nullptr;
    }
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    // Checksums completed by the reader, TCP segments of up to 64 KiB both ways. A kernel that refuses
    // still puts the header in front of each packet, without large segments.
    if (offload)
        (void)::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6));
    // The kernel has put a free number in place of %d and written the name back, such as crvn0.
    std::string name(ifr.ifr_name);
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        error = foundation::Error::posix(errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<TunDevice>(new TunDevice(fd, std::move(name), index, offload));
}

TunDevice::~TunDevice()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int TunDevice::release()
{
    const int fd = fd_;
    // With -1 here the destructor does not close a descriptor the caller now owns.
    fd_ = -1;
    return fd;
}

}  // namespace platform::ne
