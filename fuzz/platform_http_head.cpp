// Feeds arbitrary bytes to the HTTP response-head reader of the connectivity probe, the way the probe
// does: up to the end of the head within the size limit. Every input is either refused or yields a
// response whose fields can be looked up again, never a crash.
#include "platform/net/http_head.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace platform::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const auto end = endOfHead(received);
    if (!end || *end > kMaxResponseHead)
        return 0;
    const auto response = parseResponseHead(received.substr(0, *end));
    if (!response)
        return 0;
    if (response->statusCode < 0 || response->statusCode > 999)
        std::abort();
    for (const auto& [name, value] : response->headerFields)
        if (!response->valueForHTTPHeaderField(name))
            std::abort();
    return 0;
}
