// Random control packets through the receive side of every protection mode. The first input byte picks
// the mode (bits 0-1), the transport (bit 3: TCP, else UDP) and the path (bit 2):
//   raw      the rest is a packet from the network: validate_hard_reset_v3, then the unwrap of a server
//            end (which unwraps tls-crypt-v2 client keys) and of a client end;
//   wrapped  the rest is the body behind the protection header (ACK part, message id, payload), which a
//            client end wraps with opcode 3 + (byte0 >> 4) % 9 so that the server's checks pass and the
//            fuzzer reaches the receive step behind them (with tls-crypt-v2 a HARD_RESET_CLIENT_V3 also
//            carries a properly wrapped client key).
// Session ids and keys are fixed patterns, so the fuzzer can find the ids that pass the session checks.
// Nothing may throw out of decapsulate or validate_hard_reset_v3, and nothing may read past a buffer.

#include <cstdint>
#include <cstring>
#include <string>

#include "core/corvane/protocol/control_protection.hpp"
#include "tests/support/receive_key.hpp"

using namespace corvane;

namespace {

// Bytes 0x5A, 0x5B, ...: a fixed session id per end, so that runs reproduce.
class PatternRandom : public StrongRandomAPI {
public:
    explicit PatternRandom(unsigned char start) : next_(start) {}
    std::string name() const override { return "pattern"; }
    void rand_bytes(unsigned char* buf, std::size_t size) override
    {
        for (std::size_t i = 0; i < size; ++i)
            buf[i] = next_++;
    }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) override
    {
        rand_bytes(buf, size);
        return true;
    }

private:
    unsigned char next_;
};

BufferAllocated pattern_key(std::size_t size, unsigned char mul)
{
    BufferAllocated key(size, BufAllocFlags::START_FULL);
    for (std::size_t i = 0; i < size; ++i)
        key.data()[i] = static_cast<unsigned char>(i * mul + 3);
    return key;
}

// The client key (the static pattern key) wrapped by the server pattern key.
BufferAllocated wrapped_client_key(TLSCryptContext& ctx)
{
    const BufferAllocated server = pattern_key(256, 11), client = pattern_key(256, 7);
    TLSCryptInstance::Ptr wrap = ctx.new_obj_send();
    wrap->init(nullptr, ConstBuffer(server.c_data() + 64, 64, true), ConstBuffer(server.c_data(), 64, true));
    const std::size_t length = 32 + 256 + 2;
    unsigned char covered[2 + 256];
    covered[0] = static_cast<unsigned char>(length >> 8);
    covered[1] = static_cast<unsigned char>(length);
    std::memcpy(covered + 2, client.c_data(), 256);
    BufferAllocated out(length, BufAllocFlags::START_FULL);
    wrap->hmac_gen(out.data(), 0, covered, sizeof covered);
    wrap->encrypt(out.data(), out.data() + 32, 256, client.c_data(), 256);
    std::memcpy(out.data() + 32 + 256, covered, 2);
    return out;
}

ProtoConfig::Ptr make_config(unsigned int mode, bool server, bool tcp, Time* now)
{
    ProtoConfig::Ptr c(new ProtoConfig());
    c->frame.reset(new Frame());
    c->now = now;
    c->strong_rng.reset(new PatternRandom(server ? 0x5A : 0xA5));
    c->protocol = Protocol(tcp ? Protocol::TCPv4 : Protocol::UDPv4);
    c->hmac_factory.reset(new CryptoCrvnHMACFactory<OpenSSLCryptoAPI>());
    c->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
    c->metadata_factory.reset(new CryptoTLSCryptMetadataFactory());
    switch (mode) {
    case 1:
        c->control_key.set(pattern_key(256, 7));
        c->hmac_context = c->hmac_factory->new_obj(CryptoAlgs::lookup("SHA256"));
        c->key_direction = server ? 1 : 0;
        break;
    case 2:
        c->control_key.set(pattern_key(256, 7));
        c->tls_crypt_mode = ProtoConfig::TLS_CRYPT;
        c->set_tls_crypt_algs();
        break;
    case 3:
        c->tls_crypt_mode = ProtoConfig::TLS_CRYPT_V2;
        c->set_tls_crypt_algs();
        if (server) {
            c->control_key.set(pattern_key(256, 11));
        } else {
            c->control_key.set(pattern_key(256, 7));
            c->wrapped_client_key = wrapped_client_key(*c->crypt_context);
        }
        break;
    default:
        break;
    }
    return c;
}

struct End {
    End(unsigned int mode, bool server, bool tcp)
        : config(make_config(mode, server, tcp, &now)), prot(config, stats, server), key(*config, stats)
    {
        prot.reset();
    }
    bool receive(const std::uint8_t* data, std::size_t size, std::uint32_t opcode)
    {
        BufferPtr buf(new BufferAllocatedRc());
        config->frame->context(Frame::READ_LINK_UDP).prepare_buffer(*buf);
        buf->write(data, size);
        ProtoPacket pkt(opcode, std::move(buf));
        return prot.decapsulate(key, pkt);
    }

    Time now = Time::seconds(1000);
    SessionStats::Ptr stats{new SessionStats()};
    ProtoConfig::Ptr config;
    ControlProtection prot;
    test::ReceiveKey key;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 3000)
        return 0;
    const std::uint8_t selector = data[0];
    const unsigned int mode = selector & 3;
    const bool wrapped = (selector & 4) != 0;
    const bool tcp = (selector & 8) != 0;
    ++data;
    --size;

    End server(mode, true, tcp);
    End client(mode, false, tcp);
    client.prot.peer_session_id = server.prot.local_session_id;
    server.prot.peer_session_id = client.prot.local_session_id;

    if (!wrapped) {
        server.prot.validate_hard_reset_v3(ConstBuffer(data, size, true));
        const std::uint32_t opcode = size ? op_opcode(data[0]) : 0;
        server.receive(data, size, opcode);
        client.receive(data, size, opcode);
        return 0;
    }

    const std::uint32_t opcode = 3 + (selector >> 4) % 9;
    BufferAllocated body;
    client.config->frame->context(Frame::WRITE_SSL_CIPHERTEXT).prepare_buffer(body);
    body.write(data, size);
    try {
        client.prot.wrap(opcode, 0, body, client.key.work);
    } catch (const BufferException&) {
        return 0;  // a body too large for the frame's buffers
    }
    server.prot.validate_hard_reset_v3(body);
    server.receive(body.c_data(), body.size(), opcode);
    return 0;
}
