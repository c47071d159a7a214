// Feeds arbitrary bytes to the offload path of a TUN device's flow as one read (header and packet): it
// is refused, or cut into packets none longer than the read; and whatever run of those packets joins
// into one large segment cuts back into exactly the packets it joined (the join undoes nothing the cut
// did, and the other way round).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/ne/tun_offload.hpp"

using namespace platform::ne::offload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > kVnetHeaderSize + kMaxPacket)
        return 0;
    std::vector<std::uint8_t> read(data, data + size);
    std::vector<std::vector<std::uint8_t>> packets;
    const bool taken = splitRead(read.data(), read.size(), [&](const std::uint8_t* p, std::size_t n) {
        if (n > size)
            std::abort();
        packets.emplace_back(p, p + n);
    });
    if (!taken)
        return 0;
    const std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
    std::vector<std::uint8_t> frame(kMaxPacket);
    for (std::size_t i = 0; i < spans.size();) {
        VnetHeader h;
        const JoinedRun run = joinRun(spans, i, frame, h);
        if (run.count == 0 || i + run.count > spans.size())
            std::abort();
        if (run.length > 0) {
            std::vector<std::uint8_t> again(kVnetHeaderSize);
            writeHeader(h, again.data());
            again.insert(again.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(run.length));
            std::size_t k = i;
            const bool cut = splitRead(again.data(), again.size(), [&](const std::uint8_t* p, std::size_t n) {
                if (k >= i + run.count || packets[k] != std::vector<std::uint8_t>(p, p + n))
                    std::abort();
                ++k;
            });
            if (!cut || k != i + run.count)
                std::abort();
        }
        i += run.count;
    }
    return 0;
}
