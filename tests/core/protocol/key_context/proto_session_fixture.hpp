#pragma once
// A client and a server protocol context in one process, with real TLS sessions, on a manual clock,
// joined by a seeded lossy link each way. The harness plays both owners: it classifies each packet
// that arrives, hands control packets to control_net_recv and data packets to data_decrypt (with the
// flushes an owner makes), runs housekeeping when time moves on, and records what each side's data
// channel delivered. Every log line of a run is captured at the most verbose level and checked for
// key material when the session ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <string>
#include <vector>

#include "core/corvane/foundation/time.hpp"
#include "tests/core/protocol/key_context/key_context_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/lossy_link.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane::test {

struct SessionSetup {
    const char* cipher = "AES-256-GCM";
    const char* digest = "SHA256";
    bool op32 = false;   // P_DATA_V2 with a peer id
    bool epoch = false;  // epoch data keys (needs op32)
    Mode mode = Mode::NONE;
    bool dynamic_tls_crypt = false;
    std::uint32_t key_derivation = KeyDerivation::CRVN_PRF;
    std::uint32_t seed = 1;
    LossyLink::Odds odds{};
};

inline SSLFactoryAPI::Ptr real_tls(bool server)
{
    return server ? test::tls_server_config("server")->new_factory() : test::tls_client_config()->new_factory();
}

class ProtoSession {
public:
    // One end with the link towards its peer and what its data channel delivered.
    struct Side {
        Side(bool server, const SessionSetup& s)
            : end(server, real_tls(server), s.mode), out(s.seed + (server ? 1 : 0), s.odds)
        {
        }
        ProtoEnd end;
        LossyLink out;
        std::vector<std::string> delivered;  // non-empty payloads out of data_decrypt
        int swallowed = 0;                   // packets data_decrypt accepted with nothing to deliver (pings)
        int dropped = 0;                     // data packets data_decrypt refused
        bool silent = false;                 // the link towards the peer carries nothing
    };

    explicit ProtoSession(const SessionSetup& s = {}) : client(false, s), server(true, s)
    {
        ProtoConfig::Logging::log_.set_level(2);
        for (Side* side : {&client, &server}) {
            ProtoConfig& c = *side->end.config;
            c.dc_settings.choose_cipher(CryptoAlgs::lookup(s.cipher));
            c.dc_settings.choose_digest(CryptoAlgs::lookup(s.digest));
            c.dc_settings.choose_key_derivation(s.key_derivation);
            if (s.epoch)
                c.dc_settings.enable_epoch_keys();
            if (s.op32) {
                c.peer_id_set = true;
                c.peer_id = 0x123456;
            }
            if (s.dynamic_tls_crypt)
                c.tls_crypt_mode |= ProtoConfig::DYNAMIC_TLS_CRYPT;
            c.tls_timeout = Time::seconds(1);
            c.reneg_interval = Time::seconds(3600);
            c.expire_interval = Time::seconds(7200);
            c.mssfix = 1492;
            c.mssfix_mtu = true;
        }
        client.end.cb.client_auth_writer = [](Buffer& b) {
            KeyContext::write_auth_string("alice", b);
            KeyContext::write_auth_string("s3cret", b);
        };
    }

    ~ProtoSession()
    {
        ProtoConfig::Logging::log_.set_level(1);
        // No key byte in any line: the derivation is logged by name only, so no long hex run shows up.
        for (const std::string& line : log.lines)
            EXPECT_LT(longest_hex_run(line), 24u) << line;
    }

    static std::size_t longest_hex_run(const std::string& line)
    {
        std::size_t longest = 0, run = 0;
        for (unsigned char ch : line) {
            run = std::isxdigit(ch) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }

    void start()
    {
        sync_time();
        start_session(client.end, server.end);
    }

    // Both clocks follow the manual clock.
    void sync_time()
    {
        client.end.now = Time::now();
        server.end.now = client.end.now;
    }

    // Hands a packet from the wire to `to` as its owner would.
    static void receive(Side& to, const std::string& wire)
    {
        ProtoEnd& e = to.end;
        BufferAllocated buf;
        e.config->frame->context(Frame::READ_LINK_UDP).prepare_buffer(buf);
        buf.write(reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
        const ProtoContext::PacketType type = e.proto.packet_type(buf);
        if (type.is_control()) {
            e.proto.control_net_recv(type, std::move(buf));
            e.proto.flush(true);
        } else if (type.is_defined()) {
            if (e.proto.data_decrypt(type, buf)) {
                if (buf.empty())
                    ++to.swallowed;
                else
                    to.delivered.push_back(string_of(buf));
            } else {
                ++to.dropped;
            }
            e.proto.flush(false);
        }
    }

    // Carries what each side sent across its link.
    void deliver()
    {
        for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
            std::vector<std::string> sent = from->end.cb.take_sent();
            if (from->silent)
                continue;
            for (const std::string& p : from->out.carry(std::move(sent)))
                receive(*to, p);
        }
    }

    // One round: delivery, then `step` passes and both run their housekeeping when it is due.
    void round(std::chrono::milliseconds step = std::chrono::milliseconds(500))
    {
        deliver();
        clock.advance(step);
        sync_time();
        // An owner ends the attempt once the protocol context is invalidated.
        for (Side* side : {&client, &server})
            if (!side->end.proto.invalidated() && side->end.proto.next_housekeeping() <= side->end.now)
                side->end.proto.housekeeping();
    }

    template <typename Done>
    bool run_until(Done done, int max_rounds = 400, std::chrono::milliseconds step = std::chrono::milliseconds(500))
    {
        for (int i = 0; i < max_rounds; ++i) {
            if (done())
                return true;
            round(step);
        }
        return done();
    }

    // Lets `seconds` pass in rounds of `step`.
    void pass_time(int seconds, std::chrono::milliseconds step = std::chrono::milliseconds(500))
    {
        const int rounds = static_cast<int>(std::chrono::seconds(seconds) / step);
        for (int i = 0; i < rounds; ++i)
            round(step);
    }

    static bool active(Side& s)
    {
        const auto& p = s.end.proto.primary();
        return p && p->state() == KeyContext::ACTIVE && p->has_data_channel();
    }
    bool both_active() { return active(client) && active(server); }

    // Encrypts `payload` on `from`'s primary and puts the packet on its link; answers the wire bytes.
    static std::string send_data(Side& from, const std::string& payload)
    {
        BufferAllocated buf;
        from.end.config->frame->context(Frame::READ_TUN).prepare_buffer(buf);
        buf.write(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        from.end.proto.data_encrypt(buf);
        std::string wire = string_of(buf);
        if (!wire.empty())
            from.end.cb.sent.push_back(wire);
        from.end.proto.flush(false);
        return wire;
    }

    std::uint64_t errors(Side& s, Error::Type t) { return s.end.errors(t); }

    InitProcess::Init init;
    ManualClock clock{std::chrono::seconds(1'800'000'000)};
    LogCapture log;
    Side client;
    Side server;
};

// A payload that no IP parser takes for a TCP SYN (version nibble 0).
inline std::string payload_of(std::size_t n, char fill)
{
    std::string p(n, fill);
    p[0] = 0;
    return p;
}

}  // namespace corvane::test
