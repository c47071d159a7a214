#pragma once
// What an HTTP proxy sends before the tunnel to the server stands: the reply record, its byte-at-a-time
// parser (no look-back, so a reply may be split across any number of reads) and the ceiling on how much
// a proxy may send before the tunnel is established. The proxy transport's client owns all of it and
// resets it before each request; none of it does input or output.

#include <cstdint>
#include <string>
#include <vector>

#include "core/corvane/foundation/buffer_limit.hpp"

namespace corvane::HTTPProxyTransport {

// One header line as received: no case change, value untrimmed.
struct ReplyHeader {
    std::string name;
    std::string value;
};

struct Reply {
    std::int32_t http_major = 0;
    std::int32_t http_minor = 0;
    std::int32_t status_code = 0;
    std::string status_text;
    std::vector<ReplyHeader> headers;
};

// Results of parse_reply_byte.
enum ReplyParse : int {
    REPLY_MORE = 0,      // more input needed
    REPLY_ERROR = 1,     // the byte breaks the grammar
    REPLY_COMPLETE = 2,  // the empty line after the headers has ended
};

// Feeds one byte of a reply: the status line "HTTP/" major "." minor SP status SP reason CRLF, header
// lines name ":" SP value CRLF (a line beginning with SP or HT continues the previous header), then an
// empty line. `state` (0-20) and `reply` must start from zero for each reply. A number growing past
// 2^31-1 is an error.
int parse_reply_byte(std::uint32_t& state, Reply& reply, unsigned char c);

// At most 1024 lines and 65536 bytes before the tunnel stands; beyond, an Exception
// "HTTP proxy response too large (> 65536 bytes)" or "... (> 1024 lines)".
class ProxyResponseLimit : public BufferLimit<unsigned long> {
public:
    ProxyResponseLimit() : BufferLimit<unsigned long>(1024, 65536) {}

protected:
    void bytes_exceeded() override;
    void lines_exceeded() override;
};

}  // namespace corvane::HTTPProxyTransport
