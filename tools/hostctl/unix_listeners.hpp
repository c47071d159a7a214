#pragma once
// Which listening Unix stream socket is bound at a file, as the kernel's socket diagnostics say it
// (NETLINK_SOCK_DIAG, unix_diag): each listener of this network namespace with the device and inode
// of the file it was bound to. The file is what a socket keeps through a rename, so a listener bound in
// a staging folder and moved into place (as the platform's services are) is found by the file at its
// final path, where the path the kernel lists for it (/proc/net/unix) is the one it was bound at.
// crvn-hostctl asks it to name the process that holds host control's socket when its queue is full.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/net/netlink_window.hpp"

namespace hostctl {

// One answer of the dump: a socket and the file it was bound to (the kernel's encoding of the file's
// device: major << 20 | minor).
struct UnixDiagListener {
    std::uint32_t socketInode = 0;
    std::uint8_t type = 0;   // SOCK_STREAM, ...
    std::uint8_t state = 0;  // TCP_LISTEN for a listener
    bool bound = false;      // the file's device and inode below were given
    std::uint32_t fileDevice = 0;
    std::uint32_t fileInode = 0;
};

// Parses the body of one SOCK_DIAG_BY_FAMILY answer (past its netlink header); "" when it is whole,
// else what is wrong with it.
std::string parseUnixDiagMessage(const platform::net::NetlinkWindow& body, UnixDiagListener& out);

// The inode of the listening stream socket bound to the file at `path` (as /proc/PID/fd names it:
// "socket:[N]"); nullopt when none is, or the kernel cannot say (no diagnostics, or no answer within
// a second).
std::optional<unsigned long> listenerBoundAt(const std::filesystem::path& path);

}  // namespace hostctl
