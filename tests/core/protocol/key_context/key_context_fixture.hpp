#pragma once
// Ends of a session for the key-context tests: each a configuration, a clock, statistics, a recording
// owner and a protocol context, with real TLS sessions or scripted ones. Packets move between ends
// only when a test passes them on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/init_process.hpp"
#include "core/corvane/protocol/crypto_dc_select.hpp"
#include "core/corvane/protocol/crypto_tls_prf.hpp"
#include "core/corvane/protocol/proto_context.hpp"
#include "tests/core/protocol/control_channel_fixture.hpp"
#include "tests/support/recording_callback.hpp"
#include "tests/support/scripted_ssl.hpp"

namespace corvane::test {

using KeyContext = ProtoContext::KeyContext;

// A scripted TLS session whose records are its cleartext: every cleartext write comes out as one
// ciphertext record, and every record fed in is read back as cleartext. Two ends thus talk in the
// clear, with the record boundaries the writer chose; a test can still script reads of its own.
class LoopbackSSL : public ScriptedSSL {
public:
    long write_cleartext(const unsigned char* data, std::size_t size) override
    {
        const long taken = ScriptedSSL::write_cleartext(data, size);
        if (taken > 0)
            queue_ciphertext(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(taken)));
        return taken;
    }
    void write_ciphertext(const BufferPtr& buf) override
    {
        ScriptedSSL::write_ciphertext(buf);
        reads.push_back({buf->to_string(), 0, nullptr});
    }
};

// Hands out a new loopback TLS session per key context and keeps them for the test.
class ScriptedSSLFactory : public SSLFactoryAPI {
public:
    explicit ScriptedSSLFactory(std::uint32_t mode) : mode_(mode) {}
    SSLAPI::Ptr ssl() override
    {
        made.emplace_back(new LoopbackSSL());
        return made.back();
    }
    OSSL_LIB_CTX* lib_ctx() override { return nullptr; }
    SSLAPI::Ptr ssl(const std::string*, const std::string*) override { return ssl(); }
    const std::uint32_t& mode() const override { return mode_; }

    std::vector<ScriptedSSL::Ptr> made;

private:
    std::uint32_t mode_;
};

class ProtoEnd {
public:
    // `tls`: the TLS factory; scripted sessions of this end's mode when null.
    ProtoEnd(bool server, SSLFactoryAPI::Ptr tls = {}, Mode mode = Mode::NONE)
        : config(make_config(server, std::move(tls), mode)), proto(&cb, config, stats)
    {
        cb.client_auth_writer = [](Buffer& b) {
            KeyContext::write_auth_string("user", b);
            KeyContext::write_auth_string("pass", b);
        };
    }

    // Classifies a packet from the wire and hands it on as the owner does: a control packet to
    // control_net_recv, then flush(true). Answers what control_net_recv answered; false when the packet
    // is no control packet of a key context here.
    bool receive(const std::string& wire, bool flush = true)
    {
        BufferAllocated buf;
        config->frame->context(Frame::READ_LINK_UDP).prepare_buffer(buf);
        buf.write(reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
        const ProtoContext::PacketType type = proto.packet_type(buf);
        const bool accepted = type.is_control() && proto.control_net_recv(type, std::move(buf));
        if (flush)
            proto.flush(true);
        return accepted;
    }

    KeyContext& key() { return *proto.primary(); }
    // The scripted TLS session of the n-th key context made (scripted ends only).
    ScriptedSSL& ssl(std::size_t n = 0) { return *scripted->made.at(n); }
    std::uint64_t errors(Error::Type t) const { return stats->get_error_count(t); }

    Time now = Time::seconds(1000);
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats()};
    RCPtr<ScriptedSSLFactory> scripted;
    ProtoConfig::Ptr config;
    RecordingCallback cb;
    ProtoContext proto;

private:
    ProtoConfig::Ptr make_config(bool server, SSLFactoryAPI::Ptr tls, Mode mode)
    {
        ProtoConfig::Ptr c = control_config(mode, server);
        if (!tls) {
            scripted.reset(new ScriptedSSLFactory(server ? 1 : 0));
            tls = scripted;
        }
        c->tls_factory = std::move(tls);
        c->tls_prf_factory.reset(new CryptoTLSPRFFactory());
        CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, true);
        c->dc_settings.install_factory(
            CryptoDCFactory::Ptr(new CryptoDCSelect<OpenSSLCryptoAPI>(nullptr, c->frame, stats, c->strong_rng)));
        c->dc_settings.choose_cipher(CryptoAlgs::lookup("AES-256-GCM"));
        c->hand_window = Time::seconds(60);
        c->become_primary = Time::seconds(5);
        c->keepalive_ping = Time::seconds(10);
        c->keepalive_timeout = Time::seconds(60);
        c->keepalive_timeout_early = Time::seconds(15);
        c->now = &now;
        return c;
    }
};

// Passes every packet `from` sent to `to`; returns how many `to` accepted.
inline int pass(ProtoEnd& from, ProtoEnd& to)
{
    int accepted = 0;
    for (const std::string& p : from.cb.take_sent())
        accepted += to.receive(p) ? 1 : 0;
    return accepted;
}

// Resets both ends and sends the client's first reset.
inline void start_session(ProtoEnd& client, ProtoEnd& server)
{
    client.proto.reset();
    server.proto.reset();
    client.proto.start();
    server.proto.start();
    client.proto.flush(true);
}

// Moves packets both ways until neither end sends anything.
inline void converse(ProtoEnd& a, ProtoEnd& b)
{
    for (int round = 0; round < 50 && (!a.cb.sent.empty() || !b.cb.sent.empty()); ++round) {
        pass(a, b);
        pass(b, a);
    }
}

inline BufferPtr text_buffer(const std::string& s)
{
    return BufferPtr(new BufferAllocatedRc(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

}  // namespace corvane::test
