#pragma once
// Two ends of a control channel without a protocol context: each end has its configuration, clock,
// statistics, protection, a recording owner, a scripted TLS session and one key context made of the
// reliable layer and the thin members through which a key context calls the protection. Packets move
// between the ends only when a test passes them on, so that it can look at, damage or drop them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/protocol/control_protection.hpp"
#include "core/corvane/protocol/proto_stack_base.hpp"
#include "tests/core/protocol/proto_config_fixture.hpp"
#include "tests/peer/tls_crypt_v2_wrap.hpp"
#include "tests/support/recording_callback.hpp"
#include "tests/support/scripted_ssl.hpp"

namespace corvane::test {

inline std::string string_of(const ConstBuffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.c_data()), b.size());
}

inline std::string hex_of(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The static key fixture (256 bytes) and the tls-crypt-v2 server key fixture (128 bytes).
inline const BufferAllocated& static_key()
{
    static const CorvaneStaticKey key = [] {
        CorvaneStaticKey k;
        k.parse(read_data("keys/static.key"));
        return k;
    }();
    return key.key();
}
inline BufferAllocated v2_server_key()
{
    TLSCryptV2ServerKey key(128);
    key.parse(read_data("keys/v2-server.key"));
    BufferAllocated full(256, BufAllocFlags::ZERO_ON_ALLOC | BufAllocFlags::START_FULL);
    std::memcpy(full.data(), key.key().c_data(), 128);
    return full;
}

// A client key (the static key fixture's bytes) wrapped by the server key fixture, as the test server's
// wrapper makes it.
inline BufferAllocated wrap_client_key(const std::string& metadata = "", const std::uint32_t* key_id = nullptr,
                                       int length_delta = 0)
{
    const BufferAllocated server = v2_server_key();
    const BufferAllocated& key = static_key();
    return peer::wrap_v2_client_key(ConstBuffer(server.c_data(), 128, true),
                                    {ConstBuffer(key.c_data(), key.size(), true), metadata,
                                     key_id ? std::optional<std::uint32_t>(*key_id) : std::nullopt, length_delta});
}

// Control-channel protection of a test end.
enum class Mode { NONE, TLS_AUTH, TLS_CRYPT, TLS_CRYPT_V2 };

inline const char* mode_name(Mode m)
{
    switch (m) {
    case Mode::NONE:
        return "none";
    case Mode::TLS_AUTH:
        return "tls-auth";
    case Mode::TLS_CRYPT:
        return "tls-crypt";
    case Mode::TLS_CRYPT_V2:
        return "tls-crypt-v2";
    }
    return "?";
}

// A configuration as loading a profile leaves it, for one side of one mode. tls-auth runs with the
// key directions 0 (client) and 1 (server) and `auth_digest`.
inline ProtoConfig::Ptr control_config(Mode mode, bool server, Protocol::Type proto = Protocol::UDPv4,
                                       const char* auth_digest = "SHA256")
{
    ProtoConfig::Ptr c = new_config();
    c->frame.reset(new Frame());
    c->strong_rng.reset(new OpenSSLRandom());
    c->protocol = Protocol(proto);
    c->tls_timeout = Time::seconds(2);
    c->metadata_factory.reset(new CryptoTLSCryptMetadataFactory());
    switch (mode) {
    case Mode::NONE:
        break;
    case Mode::TLS_AUTH:
        c->control_key.set(BufferAllocated(static_key()));
        c->hmac_context = c->hmac_factory->new_obj(CryptoAlgs::lookup(auth_digest));
        c->key_direction = server ? 1 : 0;
        break;
    case Mode::TLS_CRYPT:
        c->control_key.set(BufferAllocated(static_key()));
        c->tls_crypt_mode = ProtoConfig::TLS_CRYPT;
        c->set_tls_crypt_algs();
        break;
    case Mode::TLS_CRYPT_V2:
        c->tls_crypt_mode = ProtoConfig::TLS_CRYPT_V2;
        c->set_tls_crypt_algs();
        if (server) {
            c->control_key.set(v2_server_key());
        } else {
            c->control_key.set(BufferAllocated(static_key()));
            c->wrapped_client_key = wrap_client_key();
        }
        break;
    }
    return c;
}

class ControlEnd;

// The key context of a test end: the reliable layer plus the members a key context has for it.
class TestKey : public ProtoStackBase<ProtoPacket, TestKey> {
public:
    TestKey(ControlEnd& end, SSLAPI::Ptr ssl, const ProtoConfig& config, SessionStats::Ptr stats);

    // --- called by the reliable layer ---
    void encapsulate(std::uint32_t id, ProtoPacket& pkt);
    void generate_ack(ProtoPacket& pkt);
    std::size_t payload_limit(std::uint32_t id) const;
    void control_net_send(const Buffer& packet);
    void invalidate_callback() { ++invalidations; }

    // --- called by the protection ---
    BufferAllocated& work_buffer() { return work; }
    void update_last_received() { ++last_received_updates; }
    std::string debug_prefix() const { return "TEST[0]"; }

    bool decapsulate(ProtoPacket& pkt);

    // The test's levers on the layer's state.
    void queue_raw(std::uint32_t opcode, const std::string& payload = "")
    {
        BufferPtr buf(new BufferAllocatedRc());
        frame_->context(Frame::WRITE_HARD_RESET).prepare_buffer(*buf);
        buf->write(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        raw_write_queue_.emplace_back(opcode, std::move(buf));
    }
    void queue_cleartext(const std::string& text)
    {
        app_write_queue_.push_back(BufferPtr(new BufferAllocatedRc(
            reinterpret_cast<const unsigned char*>(text.data()), text.size())));
    }
    void start_tls() { ssl_started_ = true; }
    void set_nesting(int level) { up_stack_reentry_level_ = level; }
    std::size_t pending_ciphertext_size() const { return pending_ciphertext_ ? pending_ciphertext_->size() : 0; }
    // Hands up what is in order in the receive window: each message as (opcode, payload).
    std::vector<std::pair<std::uint32_t, std::string>> deliver()
    {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        while (rel_recv_.ready()) {
            const ProtoPacket& p = rel_recv_.next_sequenced().packet;
            out.emplace_back(p.opcode(), string_of(p.buffer()));
            rel_recv_.advance();
        }
        return out;
    }

    unsigned int key_id = 0;
    bool resend_wrapped_key = false;
    BufferAllocated work;
    int last_received_updates = 0;
    int invalidations = 0;

private:
    ControlEnd& end_;
};

class ControlEnd {
public:
    explicit ControlEnd(ProtoConfig::Ptr c, bool server)
        : config(init_clock(std::move(c))), prot(config, stats, server), key(*this, ssl, *config, stats)
    {
        prot.reset();
    }

    // Classifies a packet from the wire by its op byte and hands it to the key context.
    bool receive(const std::string& wire)
    {
        BufferPtr buf(new BufferAllocatedRc());
        config->frame->context(Frame::READ_LINK_UDP).prepare_buffer(*buf);
        buf->write(reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
        const std::uint32_t opcode = wire.empty() ? 0 : op_opcode(static_cast<unsigned char>(wire[0]));
        ProtoPacket pkt(opcode, std::move(buf));
        return key.decapsulate(pkt);
    }
    std::uint64_t errors(Error::Type t) const { return stats->get_error_count(t); }

    Time now = Time::seconds(1000);
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats()};
    ProtoConfig::Ptr config;
    ControlProtection prot;
    RecordingCallback cb;
    ScriptedSSL::Ptr ssl{new ScriptedSSL()};
    TestKey key;

private:
    ProtoConfig::Ptr init_clock(ProtoConfig::Ptr c)
    {
        c->now = &now;
        return c;
    }
};

inline TestKey::TestKey(ControlEnd& end, SSLAPI::Ptr ssl, const ProtoConfig& config, SessionStats::Ptr stats)
    : ProtoStackBase(std::move(ssl), config, std::move(stats), false), end_(end)
{
}
inline void TestKey::encapsulate(std::uint32_t id, ProtoPacket& pkt)
{
    end_.prot.encapsulate(id, pkt, acks(), key_id, resend_wrapped_key, work);
}
inline void TestKey::generate_ack(ProtoPacket& pkt)
{
    end_.prot.generate_ack(pkt.buffer(), acks(), key_id, work);
}
inline std::size_t TestKey::payload_limit(std::uint32_t id) const
{
    return end_.prot.payload_limit(id, resend_wrapped_key);
}
inline void TestKey::control_net_send(const Buffer& packet)
{
    end_.cb.control_net_send(packet);
}
inline bool TestKey::decapsulate(ProtoPacket& pkt)
{
    return end_.prot.decapsulate(*this, pkt);
}

// A client and a server end of one mode. The client's session id is known to the server and the
// other way round once a packet has passed each way; `introduce` shortcuts that.
struct ControlPair {
    explicit ControlPair(Mode mode, Protocol::Type proto = Protocol::UDPv4, const char* auth_digest = "SHA256")
        : ControlPair(control_config(mode, false, proto, auth_digest), control_config(mode, true, proto, auth_digest))
    {
    }
    ControlPair(ProtoConfig::Ptr client_config, ProtoConfig::Ptr server_config)
        : client(std::move(client_config), false), server(std::move(server_config), true)
    {
    }
    void introduce()
    {
        client.prot.peer_session_id = server.prot.local_session_id;
        server.prot.peer_session_id = client.prot.local_session_id;
    }
    // Passes every packet `from` sent to `to`; returns how many `to` accepted into its window.
    static int pass(ControlEnd& from, ControlEnd& to)
    {
        int accepted = 0;
        for (const std::string& p : from.cb.take_sent())
            accepted += to.receive(p) ? 1 : 0;
        return accepted;
    }

    ControlEnd client;
    ControlEnd server;
};

}  // namespace corvane::test
