#pragma once
// The routing-socket messages of the desktop platform's kernel (a BSD routing socket, PF_ROUTE) that a
// default-gateway lookup speaks there: the RTM_GET request for one destination and the walk over the
// socket addresses of its reply, plus the hardware address of a link-level socket address. Pure byte
// codecs, so that the layout is tested here although this kernel has no such socket; the platform's
// numbers are written out, never taken from this system's headers.
//
// Messages are in host byte order. The reply is outside input: every read stays inside the bytes that
// were received, and an address that would run past them (or past its own length) counts as absent.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/tun/route_answer.hpp"

namespace corvane::darwin_route {

// Platform numbers.
constexpr std::uint8_t family_inet = 2;
constexpr std::uint8_t family_link = 18;
constexpr std::uint8_t family_inet6 = 30;
constexpr std::uint8_t rtm_version = 5;
constexpr std::uint8_t rtm_get = 4;
constexpr std::uint32_t rtf_up = 0x1;
constexpr std::uint32_t rta_dst = 0x1;
constexpr std::uint32_t rta_gateway = 0x2;
constexpr std::uint32_t rta_ifp = 0x10;

// The message header (rt_msghdr) and the buffer a lookup reads one reply into.
constexpr std::size_t header_size = 92;
constexpr std::size_t buffer_size = header_size + 512;
// The sequence number of the lookup's request.
constexpr std::int32_t request_seq = 1;

// The RTM_GET request for `dest`: the header followed by the destination's socket address, 108 bytes
// for IPv4 and 120 for IPv6 (with its scope id). A destination of neither family throws
// IP::ip_exception, as IPv4 is asked of it.
std::vector<std::uint8_t> build_request(const IP::Addr& dest);

// Whether `msg`, one message read from the socket, is the reply to this process's request (sequence
// request_seq and the process's id); a message too short to tell is not.
bool is_own_reply(ConstBuffer msg, std::int32_t pid);

// Walks the socket addresses of a reply. No gateway (or none that can be read) gives an answer
// without a gateway, and then the interface is not looked at. An IPv4 or IPv6 gateway comes with its
// address (IPv6 with its scope id), any other family as a gateway of unspecified address. The
// interface's name comes from its link-level socket address when it is 1 to 15 bytes long.
RouteAnswer parse_reply(ConstBuffer msg);

// The 6-byte hardware address of a link-level socket address (sockaddr_dl), found behind its name;
// none when the address is of another family, shorter than 6 bytes, or runs past `sdl`.
std::optional<std::array<std::uint8_t, 6>> link_hwaddr(ConstBuffer sdl);

}  // namespace corvane::darwin_route
