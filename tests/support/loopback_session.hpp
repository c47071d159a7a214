#pragma once
// A client and a server protocol context in one process, for the fuzz targets and benchmarks that need
// live sessions. By default without real TLS: the TLS stand-in passes its cleartext as its records, so
// the reliable layer, the key-method-2 exchange, the key derivation and the data channel all run for
// real. An end may instead take a configuration of its own (one loaded from a profile with real TLS).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/config/client_options.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/protocol/crypto_dc_select.hpp"
#include "core/corvane/protocol/crypto_tls_prf.hpp"
#include "core/corvane/protocol/proto_context.hpp"
#include "tests/support/recording_callback.hpp"

namespace corvane::test {

// A TLS stand-in: every cleartext write leaves as one record holding it, every record that arrives is
// read back as cleartext.
class LoopbackSSL : public SSLAPI {
public:
    // Records are laid out in buffers of `ciphertext` (the configuration's TLS-output context).
    explicit LoopbackSSL(const FrameContext& ciphertext) : ciphertext_(ciphertext) {}

    void start_handshake() override {}
    long write_cleartext(const unsigned char* data, std::size_t size) override
    {
        out_.emplace_back(reinterpret_cast<const char*>(data), size);
        return static_cast<long>(size);
    }
    long read_cleartext(unsigned char* data, std::size_t capacity) override
    {
        if (in_.empty())
            return SHOULD_RETRY;
        std::string& r = in_.front();
        const std::size_t n = r.size() < capacity ? r.size() : capacity;
        r.copy(reinterpret_cast<char*>(data), n);
        r.erase(0, n);
        if (r.empty())
            in_.erase(in_.begin());
        return static_cast<long>(n);
    }
    bool read_cleartext_ready() const override { return !in_.empty(); }
    void write_ciphertext(const BufferPtr& buf) override
    {
        if (!buf->empty())
            in_.push_back(buf->to_string());
    }
    void write_ciphertext_unbuffered(const unsigned char* data, std::size_t size) override
    {
        in_.emplace_back(reinterpret_cast<const char*>(data), size);
    }
    bool read_ciphertext_ready() const override { return !out_.empty(); }
    BufferPtr read_ciphertext() override
    {
        if (out_.empty())
            return {};
        // Shaped like the TLS session's own output buffers: the control channel prepends its headers
        // in place, so a record without headroom would not fit.
        BufferPtr b(new BufferAllocatedRc());
        ciphertext_.prepare_buffer(*b);
        b->write(reinterpret_cast<const unsigned char*>(out_.front().data()), out_.front().size());
        out_.erase(out_.begin());
        return b;
    }
    std::string ssl_handshake_details() const override { return "loopback"; }
    bool export_keying_material(const std::string&, unsigned char*, std::size_t) override { return false; }
    bool did_full_handshake() override { return true; }
    const RCPtr<AuthCert>& auth_cert() const override { return cert_; }
    void mark_no_cache() override {}

private:
    // Short queues (a record or two): vectors, which cost nothing until used, unlike deques, which
    // allocate when made, and a key context makes one session.
    std::vector<std::string> out_;
    std::vector<std::string> in_;
    RCPtr<AuthCert> cert_;
    const FrameContext ciphertext_;
};

class LoopbackFactory : public SSLFactoryAPI {
public:
    LoopbackFactory(std::uint32_t mode, const FrameContext& ciphertext) : mode_(mode), ciphertext_(ciphertext) {}
    SSLAPI::Ptr ssl() override { return SSLAPI::Ptr(new LoopbackSSL(ciphertext_)); }
    OSSL_LIB_CTX* lib_ctx() override { return nullptr; }
    SSLAPI::Ptr ssl(const std::string*, const std::string*) override { return ssl(); }
    const std::uint32_t& mode() const override { return mode_; }

private:
    std::uint32_t mode_;
    const FrameContext ciphertext_;
};

// One end of a loopback session on the clock `now` (not owned), with an AES-256-GCM data channel.
struct LoopbackEnd {
    LoopbackEnd(bool server, bool op32, const Time* now)
        : stats(new ClientAPI::MySessionStats()), config(make_config(server, op32, stats, now)), proto(&cb, config, stats)
    {
        send_empty_credentials(server);
    }

    // An end on `config`, whose data channel counts into `stats`.
    LoopbackEnd(bool server, SessionStats::Ptr s, ProtoConfig::Ptr c)
        : stats(std::move(s)), config(std::move(c)), proto(&cb, config, stats)
    {
        send_empty_credentials(server);
    }

    static ProtoConfig::Ptr make_config(bool server, bool op32, const SessionStats::Ptr& stats, const Time* now)
    {
        CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, false);
        ProtoConfig::Ptr c(new ProtoConfig());
        // The buffers the client itself uses (default MTU and control-packet size): their size is much of
        // what a negotiation costs under the sanitizers.
        c->frame = ClientOptions::frame_init(true, 1600, 1280 - 110, false);
        c->tls_factory.reset(new LoopbackFactory(server ? 1 : 0, c->frame->context(Frame::WRITE_SSL_CIPHERTEXT)));
        c->tls_prf_factory.reset(new CryptoTLSPRFFactory());
        c->strong_rng.reset(new OpenSSLRandom());
        c->now = now;
        c->options_string_cache = "V4,dev-type tun";
        c->dc_settings.install_factory(
            CryptoDCFactory::Ptr(new CryptoDCSelect<OpenSSLCryptoAPI>(nullptr, c->frame, stats, c->strong_rng)));
        c->dc_settings.choose_cipher(CryptoAlgs::lookup("AES-256-GCM"));
        c->peer_id_set = op32;
        c->peer_id = op32 ? 5 : -1;
        c->hand_window = Time::seconds(60);
        c->become_primary = Time::seconds(5);
        c->reneg_interval = Time::seconds(3600);
        c->expire_interval = Time::seconds(7200);
        c->tls_timeout = Time::seconds(2);
        c->keepalive_ping = Time::seconds(10);
        c->keepalive_timeout = Time::seconds(60);
        c->keepalive_timeout_early = Time::seconds(60);
        c->mssfix = 1492;
        return c;
    }

    // As the owner hands a packet from the wire to the protocol context.
    void receive(const unsigned char* data, std::size_t size)
    {
        BufferAllocated buf;
        config->frame->context(Frame::READ_LINK_UDP).prepare_buffer(buf);
        buf.write(data, size);
        const ProtoContext::PacketType type = proto.packet_type(buf);
        if (type.is_control()) {
            proto.control_net_recv(type, std::move(buf));
            proto.flush(true);
        } else if (type.is_defined()) {
            proto.data_decrypt(type, buf);
            proto.flush(false);
        }
    }

    // The server reads a username and a password after the options; a client without credentials
    // sends both empty, or the server waits for them and the session never becomes active.
    void send_empty_credentials(bool server)
    {
        if (!server)
            cb.client_auth_writer = [](Buffer& b) {
                ProtoContext::KeyContext::write_auth_string({}, b);
                ProtoContext::KeyContext::write_auth_string({}, b);
            };
    }

    SessionStats::Ptr stats;
    test::RecordingCallback cb;
    ProtoConfig::Ptr config;
    ProtoContext proto;
};

// Passes what each end sent to the other until neither sends more (at most 20 rounds).
inline void exchange(LoopbackEnd& a, LoopbackEnd& b)
{
    for (int round = 0; round < 20 && (!a.cb.sent.empty() || !b.cb.sent.empty()); ++round) {
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}})
            for (const std::string& p : from->cb.take_sent())
                to->receive(reinterpret_cast<const unsigned char*>(p.data()), p.size());
    }
}

// Resets and starts both ends and runs the negotiation to its end.
inline void negotiate(LoopbackEnd& client, LoopbackEnd& server)
{
    client.proto.reset();
    server.proto.reset();
    client.proto.start();
    server.proto.start();
    client.proto.flush(true);
    exchange(client, server);
}

}  // namespace corvane::test
