// Random packets into live sessions: a client and a server protocol context (AES-256-GCM data channel,
// P_DATA_V2 when the first input byte says so) negotiate over a TLS stand-in whose records are its
// cleartext, until both are ACTIVE. Then the rest of the input, cut into packets (a length byte and up
// to that many bytes), goes to the client (length byte's top bit set) or the server, which classifies it
// with packet_type and hands it, as the owner would, to control_net_recv or data_decrypt with the
// flushes that follow; between packets the sides exchange
// what they sent, so the fuzzer's packets meet real windows, replay state and key ids. The operations
// may refuse a packet with an exception of the standard family; nothing may crash, leak or read past a
// buffer.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "core/corvane/init_process.hpp"
#include "tests/support/loopback_session.hpp"

using namespace corvane;

namespace {

Time now = Time::seconds(1000);

void run(const std::uint8_t* data, std::size_t size)
{
    InitProcess::Init init;
    const bool op32 = data[0] & 1;
    test::LoopbackEnd client(false, op32, &now);
    test::LoopbackEnd server(true, op32, &now);
    test::negotiate(client, server);
    ++data;
    --size;
    while (size > 0) {
        const std::size_t n = data[0] < size - 1 ? data[0] : size - 1;
        test::LoopbackEnd& to = (data[0] & 0x80) ? client : server;
        try {
            to.receive(data + 1, n);
        } catch (const std::exception&) {
        }
        try {
            test::exchange(client, server);
        } catch (const std::exception&) {
        }
        data += 1 + n;
        size -= 1 + n;
    }
}

}  // namespace
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    try {
        run(data, size);
    } catch (const std::exception&) {
    }
    return 0;
}
