// Feeds arbitrary bytes to crvn-hostctl's reader of the kernel's socket diagnostics as one datagram of
// a dump of Unix listeners: each message's body goes to the parser, as the look at host control's
// socket reads them. No input may read outside the datagram; a message that parses whole names a file
// only where it carried one.
#include <cstdint>
#include <cstdlib>

#include "fuzz/require.hpp"
#include "tools/hostctl/unix_listeners.hpp"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace net = platform::net;
    net::forEachNetlinkMessage(net::NetlinkWindow(data, size), [](const nlmsghdr&, const net::NetlinkWindow& body) {
        hostctl::UnixDiagListener listener;
        const bool whole = hostctl::parseUnixDiagMessage(body, listener).empty();
        require(!whole || listener.bound || (listener.fileDevice == 0 && listener.fileInode == 0));
        return true;
    });
    return 0;
}
