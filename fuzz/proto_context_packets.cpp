// Live client and server protocol contexts (AES-256-GCM data channel over the TLS stand-in of
// tests/support/loopback_session.hpp) under a script of events that the input spells out: packets from
// the network, tun packets and text messages to send, deliveries of what an end sent (in order, dropped,
// duplicated, reordered or damaged), the clock moving with its housekeeping, and renegotiations. So the
// fuzzer's packets meet real windows, replay state and key ids in both directions, and the flushes that
// follow each of them.
//
// Speed: the pairs of ends are made once per process, one for each variant the first input byte picks
// (P_DATA_V2 or not, UDP or TCP, no protection, tls-auth or tls-crypt on the control channel); as an
// input ends, the pair is reset with its clock and its random source rewound (so an input always meets
// the same session ids and keys, and a finding reproduces). The next input's session is not negotiated:
// both primaries are made active at once from a fixed data-channel key block (the protocol context's
// activate_primary), with windows, replay ids and session ids as fresh as after a reset, so that a
// session costs what the input does with it rather than a negotiation's packets. Renegotiations within
// an input run for real; their key sources are drawn, written, read and checked by the product's own
// code, but the key block is mixed from them cheaply instead of by the two HMAC rounds of the TLS 1.0
// PRF (which cost most of a negotiation and are tested on their own). So inputs grow long.
//
// After the first byte, the input is a list of events, each an op byte and its arguments (bytes past the
// end read as 0):
//   op % 8 == 0  raw packet to the client (op bit 3) or the server: length byte, bytes
//             1  tun packet to encrypt by the client (op bit 3) or the server: length byte, bytes
//             2  text control message from the client (op bit 3) or the server: length byte, bytes
//             3  deliver the next (op >> 4) + 1 packets the client (op bit 3) or the server sent
//             4  take the sent packet at index byte: op bits 4-5 pick drop, duplicate, send to the
//                back of the queue, or damage (position byte, xor byte) and deliver
//             5  clock forward by (byte + 1) * 250 ms, then each end's housekeeping when it is due
//             6  renegotiation started by the client (op bit 3) or the server; with op bit 4 instead a
//                new session: both ends reset and the client sends its first reset, so that the
//                negotiation of key id 0 meets the script's deliveries, losses and damage
//             7  deliver everything both ends send until neither sends more
// The operations may refuse a packet or a call with an exception of the standard family; nothing may
// crash, leak or read past a buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/protocol/crypto_tls_prf.hpp"
#include "core/corvane/protocol/proto_session_id.hpp"
#include "tests/support/loopback_session.hpp"

using namespace corvane;

namespace {

// A deterministic source for session ids and key material, rewound for every input.
class RewindableRandom : public StrongRandomAPI {
public:
    explicit RewindableRandom(std::uint64_t seed) : seed_(seed) { rewind(); }
    void rewind() noexcept { state_ = seed_; }
    std::string name() const override { return "rewindable"; }
    void rand_bytes(unsigned char* buf, std::size_t size) override
    {
        // splitmix64, eight bytes a step: the ends' ids and keys differ, and the loop stays short (its
        // comparisons are traced for the fuzzer like the product's).
        for (std::size_t i = 0; i < size; i += 8) {
            state_ += 0x9E3779B97F4A7C15u;
            std::uint64_t z = state_;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            z ^= z >> 31;
            std::memcpy(buf + i, &z, size - i < 8 ? size - i : 8);
        }
    }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) override
    {
        rand_bytes(buf, size);
        return true;
    }

private:
    const std::uint64_t seed_;
    std::uint64_t state_ = 0;
};

// The product's key sources with a cheap expansion: what each side wrote and read is kept, and the key
// block is a mix of the client's and the server's source and session ids (the same on both ends).
class CheapExpansion : public TLSPRFInstance {
public:
    explicit CheapExpansion(bool server) : server_(server), real_(server) {}

    void randomize_own(RandomAPI& rng) override { real_.randomize_own(rng); }
    void write_own(Buffer& buf) override
    {
        const std::size_t before = buf.size();
        real_.write_own(buf);
        own_.assign(buf.c_data() + before, buf.c_data() + buf.size());
    }
    void read_peer(Buffer& buf) override
    {
        const unsigned char* at = buf.c_data();
        const std::size_t before = buf.size();
        real_.read_peer(buf);
        peer_.assign(at, at + (before - buf.size()));
    }
    bool peer_complete(BufferComplete& reader) override { return real_.peer_complete(reader); }
    void erase() override
    {
        real_.erase();
        own_.clear();
        peer_.clear();
    }
    void expand_keys(CorvaneStaticKey& key, const ProtoSessionID& own_id, const ProtoSessionID& peer_id) override
    {
        std::uint64_t h = 0xCBF29CE484222325u;  // FNV-1a over client source, server source, ids
        const auto mix = [&h](const unsigned char* p, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                h = (h ^ p[i]) * 0x100000001B3u;
        };
        const std::vector<unsigned char>& client = server_ ? peer_ : own_;
        const std::vector<unsigned char>& server = server_ ? own_ : peer_;
        mix(client.data(), client.size());
        mix(server.data(), server.size());
        mix((server_ ? peer_id : own_id).data(), ProtoSessionID::SIZE);
        mix((server_ ? own_id : peer_id).data(), ProtoSessionID::SIZE);
        BufferAllocated block(TLSPRF::KEY_BLOCK_SIZE, BufAllocFlags::START_FULL | BufAllocFlags::ZERO_ON_FREE);
        unsigned char* out = block.data();
        for (std::size_t i = 0; i < TLSPRF::KEY_BLOCK_SIZE; i += 8) {
            h = (h ^ i) * 0x100000001B3u;
            std::memcpy(out + i, &h, 8);
        }
        key.set(std::move(block));
    }

private:
    const bool server_;
    CryptoTLSPRFInstance real_;
    std::vector<unsigned char> own_;
    std::vector<unsigned char> peer_;
};

class CheapExpansionFactory : public TLSPRFFactory {
public:
    TLSPRFInstance::Ptr new_obj(bool server) override { return TLSPRFInstance::Ptr(new CheapExpansion(server)); }
};

constexpr Time start_time = Time::seconds(1000);

// A fixed 256-byte key: `mul` and `add` make the control-channel key (as a profile's static key would
// give it) and the data-channel key block of each input's first session differ.
BufferAllocated fixed_key(unsigned int mul, unsigned int add)
{
    BufferAllocated key(256, BufAllocFlags::START_FULL);
    for (std::size_t i = 0; i < key.size(); ++i)
        key.data()[i] = static_cast<unsigned char>(i * mul + add);
    return key;
}

BufferAllocated control_key()
{
    return fixed_key(7, 3);
}

enum class Protection { None, TlsAuth, TlsCrypt };

struct Pair {
    Pair(bool op32, bool tcp, Protection protection)
        : client(false, client_stats, configure(false, op32, tcp, protection, client_rng, client_stats)),
          server(true, server_stats, configure(true, op32, tcp, protection, server_rng, server_stats))
    {
        end_session();
    }

    ProtoConfig::Ptr configure(bool is_server, bool op32, bool tcp, Protection protection, RCPtr<RewindableRandom>& rng,
                               const SessionStats::Ptr& stats)
    {
        ProtoConfig::Ptr c = test::LoopbackEnd::make_config(is_server, op32, stats, &now);
        rng.reset(new RewindableRandom(is_server ? 0x5E : 0xC1));
        c->strong_rng = rng;
        c->tls_prf_factory.reset(new CheapExpansionFactory());
        c->protocol = Protocol(tcp ? Protocol::TCPv4 : Protocol::UDPv4);
        switch (protection) {
        case Protection::None:
            break;
        case Protection::TlsAuth:
            c->control_key.set(control_key());
            c->hmac_factory.reset(new CryptoCrvnHMACFactory<OpenSSLCryptoAPI>());
            c->hmac_context = c->hmac_factory->new_obj(CryptoAlgs::lookup("SHA256"));
            c->key_direction = is_server ? 1 : 0;
            break;
        case Protection::TlsCrypt:
            c->control_key.set(control_key());
            c->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
            c->tls_crypt_mode = ProtoConfig::TLS_CRYPT;
            c->set_tls_crypt_algs();
            break;
        }
        return c;
    }

    // A fresh, active session: the same ids, keys and times as for every other input. The ends were
    // reset when the last input ended (or the pair was made).
    void fresh_session()
    {
        client.proto.activate_primary(server.proto.prot.local_session_id, CorvaneStaticKey(data_key));
        server.proto.activate_primary(client.proto.prot.local_session_id, CorvaneStaticKey(data_key));
        client.proto.flush(true);
        server.proto.flush(true);
    }

    // Lets go of what the input made, so that each input ends holding what it began with: libFuzzer
    // takes an input that allocates more than it frees for a possible leak and runs a leak check, which
    // costs far more than the input. The reset that frees it also readies the next session (from the
    // rewound clock and random sources), so that a session costs one reset, not two.
    void end_session()
    {
        now = start_time;
        client_rng->rewind();
        server_rng->rewind();
        for (test::LoopbackEnd* end : {&client, &server}) {
            end->proto.reset();
            std::vector<std::string>().swap(end->cb.sent);
            std::vector<std::string>().swap(end->cb.received);
            std::vector<test::RecordingCallback::ServerAuth>().swap(end->cb.server_auths);
            std::vector<bool>().swap(end->cb.activations);
        }
    }

    Time now = start_time;
    CorvaneStaticKey data_key = [] {
        CorvaneStaticKey k;
        k.set(fixed_key(13, 5));
        return k;
    }();
    RCPtr<RewindableRandom> client_rng;
    RCPtr<RewindableRandom> server_rng;
    SessionStats::Ptr client_stats{new ClientAPI::MySessionStats()};
    SessionStats::Ptr server_stats{new ClientAPI::MySessionStats()};
    test::LoopbackEnd client;
    test::LoopbackEnd server;
};

Pair& pair_for(std::uint8_t choice)
{
    static InitProcess::Init init;
    static std::array<std::unique_ptr<Pair>, 12> pairs;
    const unsigned int index = choice % pairs.size();
    auto& p = pairs[index];
    if (!p)
        p = std::make_unique<Pair>(index & 1, index & 2, static_cast<Protection>(index / 4));
    return *p;
}

// The input's bytes in order; past the end every read is 0 and every run empty.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const noexcept { return size_ == 0; }
    std::uint8_t byte() noexcept
    {
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }
    // A length byte and up to that many bytes.
    std::pair<const std::uint8_t*, std::size_t> run() noexcept
    {
        const std::size_t wanted = byte();
        const std::size_t n = wanted < size_ ? wanted : size_;
        const std::uint8_t* at = data_;
        data_ += n;
        size_ -= n;
        return {at, n};
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

void deliver(test::LoopbackEnd& to, const std::string& packet)
{
    to.receive(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
}

// Delivers the first `count` packets `from` sent, in order.
void deliver_next(test::LoopbackEnd& from, test::LoopbackEnd& to, std::size_t count)
{
    while (count-- > 0 && !from.cb.sent.empty()) {
        const std::string packet = std::move(from.cb.sent.front());
        from.cb.sent.erase(from.cb.sent.begin());
        deliver(to, packet);
    }
}

void tamper(test::LoopbackEnd& from, test::LoopbackEnd& to, std::uint8_t op, Script& script)
{
    std::vector<std::string>& sent = from.cb.sent;
    const std::size_t index = script.byte();
    const std::uint8_t position = script.byte();
    const std::uint8_t mask = script.byte();
    if (sent.empty())
        return;
    const auto at = sent.begin() + static_cast<std::ptrdiff_t>(index % sent.size());
    std::string packet = std::move(*at);
    sent.erase(at);
    switch ((op >> 4) & 3) {
    case 0:  // lost
        break;
    case 1:  // arrives twice
        deliver(to, packet);
        deliver(to, packet);
        break;
    case 2:  // arrives after the others
        sent.push_back(std::move(packet));
        break;
    default:  // damaged on the way
        if (!packet.empty())
            packet[position % packet.size()] = static_cast<char>(packet[position % packet.size()] ^ (mask | 1));
        deliver(to, packet);
        break;
    }
}

void encrypt_tun_packet(test::LoopbackEnd& from, const std::pair<const std::uint8_t*, std::size_t>& payload)
{
    BufferAllocated buf;
    from.config->frame->context(Frame::READ_TUN).prepare_buffer(buf);
    buf.write(payload.first, payload.second);
    from.proto.data_encrypt(buf);
    if (!buf.empty())
        from.cb.sent.emplace_back(reinterpret_cast<const char*>(buf.c_data()), buf.size());
    from.proto.flush(false);
}

void housekeeping(test::LoopbackEnd& end)
{
    // As the owner does: housekeeping when it is due, none once the session is over.
    if (!end.proto.invalidated() && end.proto.next_housekeeping() <= end.proto.now())
        end.proto.housekeeping();
}

void step(Pair& pair, Script& script)
{
    const std::uint8_t op = script.byte();
    const bool client_side = op & 8;
    test::LoopbackEnd& self = client_side ? pair.client : pair.server;
    test::LoopbackEnd& peer = client_side ? pair.server : pair.client;
    switch (op & 7) {
    case 0: {
        const auto [data, size] = script.run();
        self.receive(data, size);
        break;
    }
    case 1:
        encrypt_tun_packet(self, script.run());
        break;
    case 2: {
        const auto [data, size] = script.run();
        self.proto.control_send(std::string(reinterpret_cast<const char*>(data), size));
        self.proto.flush(true);
        break;
    }
    case 3:
        deliver_next(self, peer, (op >> 4) + 1u);
        break;
    case 4:
        tamper(self, peer, op, script);
        break;
    case 5:
        pair.now += Time::milliseconds((script.byte() + 1u) * 250u);
        housekeeping(pair.client);
        housekeeping(pair.server);
        break;
    case 6:
        if (op & 0x10) {
            pair.client.proto.reset();
            pair.server.proto.reset();
            pair.client.proto.start();
            pair.server.proto.start();
            pair.client.proto.flush(true);
        } else {
            self.proto.renegotiate();
            self.proto.flush(true);
        }
        break;
    default:
        test::exchange(pair.client, pair.server);
        break;
    }
}

}  // namespace

// Every packet an input sends or receives allocates and frees buffers of some kilobytes each.
// AddressSanitizer's default quarantine (256 MiB of freed memory held back from reuse) then hands out
// cold memory for each of them and costs more than the input itself; 16 MiB still holds what a hundred
// inputs free, so a use after free within an input, or long after it, is still found.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Pair& pair = pair_for(data[0]);
    // The same activation succeeds for every input; anything else is state an earlier input left behind.
    try {
        pair.fresh_session();
    } catch (const std::exception&) {
        std::abort();
    }
    for (const test::LoopbackEnd* end : {&pair.client, &pair.server})
        if (!end->proto.primary() || end->proto.primary()->state() != ProtoContext::KeyContext::ACTIVE)
            std::abort();
    Script script(data + 1, size - 1);
    while (!script.done()) {
        try {
            step(pair, script);
        } catch (const std::exception&) {
        }
    }
    pair.end_session();
    return 0;
}
