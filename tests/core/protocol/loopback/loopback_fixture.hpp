/*
 * Wraps a client protocol engine with its own socket and clock, and moves both forward from
 * run_until: poll the link, feed what arrived to the engine, refresh the clock, run due timers,
 * write out what the engine produced. The engine is not given the socket. Its outgoing packets
 * collect in cb, and send_recorded puts them on the link, so the methods that make the engine act
 * end with that call. Time is the shared now_, which the configuration points at and which moves
 * only when a method assigns it. A session connects, asks for the push reply, applies it, and only
 * then carries data.
 */
#pragma once
// The client side of the end-to-end tests: our client's protocol engine with a configuration loaded
// from profile text as the client configuration does, driven over a small UDP or TCP link (2-byte
// length framing) to a TestPeer on 127.0.0.1. Everything runs on real time on the test's thread; each
// wait has a deadline.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/mt_rand.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/protocol/crypto_dc_select.hpp"
#include "core/corvane/protocol/crypto_tls_prf.hpp"
#include "core/corvane/protocol/proto_context.hpp"
#include "core/corvane/transport/packet_stream.hpp"
#include "tests/peer/client_profile.hpp"
#include "tests/peer/test_peer.hpp"
#include "tests/peer/tls_crypt_v2_wrap.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/recording_callback.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane::test {

using KeyContext = ProtoContext::KeyContext;

// The client key of the tls-crypt-v2 tests, wrapped by the server key fixture the peer loads.
inline std::string v2_client_key_file(const std::string& metadata = "")
{
    return peer::v2_client_key_file(CRVN_TEST_DATA_DIR, metadata);
}

// The client profile that matches a peer's protection.
inline std::string client_profile(peer::Protection protection, const std::string& cipher = "AES-256-GCM")
{
    std::string p = "client\ndev tun\nauth SHA256\ntls-timeout-ms 200\ncipher " + cipher + "\n";
    // The closing tag is appended straight after the text, so the text must end with a newline for
    // the tag to stand on a line of its own.
    auto block = [&](const char* name, const std::string& text) {
        p += std::string("<") + name + ">\n" + text + "</" + name + ">\n";
    };
    switch (protection) {
    case peer::Protection::NONE:
        break;
    case peer::Protection::TLS_AUTH:
        block("tls-auth", read_data("keys/static.key"));
        p += "key-direction 0\n";
        break;
    case peer::Protection::TLS_CRYPT:
        block("tls-crypt", read_data("keys/static.key"));
        break;
    case peer::Protection::TLS_CRYPT_V2:
        block("tls-crypt-v2", v2_client_key_file());
        break;
    }
    return p;
}

// Our client: configuration, engine, a recording owner, and the link to the peer.
class LoopbackClient {
public:
    struct Setup {
        peer::Transport transport = peer::Transport::UDP;
        // Parsed as it stands by make_config. Loopback fills it in when it is empty; code that
        // builds a LoopbackClient directly has to supply it.
        std::string profile;
        bool with_cert = true;
        std::string username = "alice";
        std::string password = "s3cret";
    };

    LoopbackClient(const Setup& setup, unsigned short port)
        : setup_(setup), config_(make_config()), proto_(&cb, config_, stats_)
    {
        // Set before start(), so it is in place whenever the engine asks for credentials. The user
        // name goes first, then the password.
        cb.client_auth_writer = [this](Buffer& b) {
            KeyContext::write_auth_string(setup_.username, b);
            KeyContext::write_auth_string(setup_.password, b);
        };
        // On UDP, connect sends nothing; it fixes the peer's address, so plain send and recv work
        // for both transports.
        fd_ = socket(AF_INET, setup.transport == peer::Transport::UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
            throw std::runtime_error("cannot reach the test peer");
        // The engine reads the time through a pointer to now_, so now_ needs a real value before
        // reset() and start() set any timers from it.
        now_ = Time::now();
        proto_.reset();
        proto_.start();
        proto_.flush(true);
        send_recorded();
    }
    // No exit notice goes out here; a test that wants one calls send_exit first.
    ~LoopbackClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor twice, and its configuration and callback would still
    // point at the first object's clock and credentials.
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // Moves packets and runs retransmissions until `done` holds; false when `timeout` passed first or
    // the client's primary key was invalidated.
    template <typename Done>
    bool run_until(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        // The condition is tested ahead of the deadline and the failure checks, so one that
        // already holds gives true even on a closed link. That also lets a test wait for closed()
        // itself.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end || closed_)
                return false;
            if (proto_.invalidated())
                return false;
            // The wait is at most 10 ms, so timers and retransmissions still get their turn when
            // the link is silent. One pass reads at most one datagram or one chunk of the stream.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                receive();
            now_ = Time::now();
            housekeeping();
            send_recorded();
        }
        return true;
    }

    bool active() const { return proto_.primary() && proto_.primary()->state() == KeyContext::ACTIVE; }

    // Sends a text control message (queued until the key is active).
    void send_text(const std::string& text)
    {
        now_ = Time::now();
        proto_.control_send(text);
        proto_.flush(true);
        send_recorded();
    }

    // Encrypts `payload` as a tun packet and sends it.
    void send_data(const std::string& payload)
    {
        now_ = Time::now();
        BufferAllocated buf;
        config_->frame->context(Frame::READ_TUN).prepare_buffer(buf);
        buf.write(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
        proto_.data_encrypt(buf);
        // data_encrypt leaves its result in the buffer instead of sending it, so the packet is put
        // in the recorder by hand, from where send_recorded picks it up. An empty buffer means
        // there is nothing to send.
        if (!buf.empty())
            cb.control_net_send(buf);
        proto_.flush(false);
        send_recorded();
    }

    // Applies the last PUSH_REPLY received, as the client session does, and builds the data channel.
    void apply_push()
    {
        std::string reply;
        for (const std::string& m : messages())
            if (m.rfind("PUSH_REPLY,", 0) == 0)
                reply = m;
        // Drops everything up to the first comma: "PUSH_REPLY,a,b" becomes "a,b". If no reply has
        // arrived, find gives npos, npos + 1 wraps to 0, and an empty option text is parsed.
        OptionList pushed = OptionList::parse_pushed_text(reply.substr(reply.find(',') + 1), nullptr);
        // The pushed options have to be in the configuration before init_data_channel, which
        // builds the data channel from it.
        config_->process_push(pushed, ProtoContextCompressionOptions());
        proto_.init_data_channel();
    }

    // Connects, asks for the push reply and applies it: the data channel is then ready.
    bool connect_and_push()
    {
        if (!run_until([&] { return active(); }))
            return false;
        send_text("PUSH_REQUEST");
        // Looks through everything received so far, so on a second call an earlier reply already
        // ends this wait.
        if (!run_until([&] { return has_message("PUSH_REPLY"); }))
            return false;
        apply_push();
        return true;
    }

    // Sends `payload` until it comes back (the link may lose it); false when it never did.
    bool echoes(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            data.clear();
            send_data(payload);
            // Each try waits 500 ms, which gives about 40 tries in the default 20 s when every
            // packet is lost. The first payload to arrive decides: a different one returns false
            // at once, without another try.
            if (run_until([&] { return !data.empty(); }, std::chrono::milliseconds(500)))
                return data.front() == payload;
        }
        return false;
    }

    // Starts a new key now, as the key's renegotiation timer would.
    void renegotiate()
    {
        // Only starts the negotiation and sends its first packets; the caller has to keep
        // run_until going for it to finish.
        now_ = Time::now();
        proto_.renegotiate();
        proto_.flush(true);
        send_recorded();
    }

    void send_exit()
    {
        now_ = Time::now();
        proto_.send_explicit_exit_notify();
        send_recorded();
    }

    // The control messages received so far, without their NULs.
    std::vector<std::string> messages() const
    {
        // One received string may hold several messages: "a\0b\0" gives "a" and "b". Text after
        // the last NUL is left out.
        std::vector<std::string> out;
        for (const std::string& m : cb.received) {
            std::size_t start = 0;
            for (std::size_t nul; (nul = m.find('\0', start)) != std::string::npos; start = nul + 1)
                out.push_back(m.substr(start, nul - start));
        }
        return out;
    }
    bool has_message(const std::string& prefix) const
    {
        for (const std::string& m : messages())
            if (m.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    ProtoConfig& config() { return *config_; }
    ProtoContext& proto() { return proto_; }
    bool closed() const { return closed_; }

    // Declared ahead of proto_, which is given its address, so it is constructed earlier and
    // destroyed later.
    RecordingCallback cb;
    std::vector<std::string> data;  // decrypted data payloads received (pings excluded)

private:
    // Runs from the constructor's initializer list, so it may use only members declared before
    // config_.
    ProtoConfig::Ptr make_config()
    {
        Frame::Ptr frame(new Frame());
        OpenSSLContext::Config::Ptr tls = tls_client_config(0, setup_.with_cert);
        ProtoConfig::Ptr c(new ProtoConfig());
        c->tls_factory = tls->new_factory();
        StrongRandomAPI::Ptr rng(new OpenSSLRandom());
        c->dc_settings.install_factory(CryptoDCFactory::Ptr(
            new CryptoDCSelect<OpenSSLCryptoAPI>(c->tls_factory->lib_ctx(), frame, stats_, rng)));
        // Leaves the data channel unbuilt until apply_push, when the pushed options are known.
        c->data_channel_deferred = true;
        // The factories for every control-channel protection go in before load, whichever one the
        // profile names, so the same set-up serves all profiles.
        c->hmac_factory.reset(new CryptoCrvnHMACFactory<OpenSSLCryptoAPI>());
        c->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
        c->metadata_factory.reset(new CryptoTLSCryptMetadataFactory());
        c->tls_prf_factory.reset(new CryptoTLSPRFFactory());
        OptionList opt;
        OptionList::parse_from_config(opt, setup_.profile, nullptr);
        // Builds the index by option name; it has to come after parsing and before load looks
        // options up.
        opt.update_map();
        c->load(opt, ProtoContextCompressionOptions(ProtoContextCompressionOptions::COMPRESS_NO), -1, false);
        // The generated profiles carry no protocol line, so the transport is taken from the setup.
        c->protocol = Protocol(setup_.transport == peer::Transport::UDP ? Protocol::UDPv4 : Protocol::TCPv4);
        c->frame = frame;
        c->now = &now_;
        c->strong_rng = rng;
        c->weak_rng.reset(new MTRand());
        return c;
    }

    void receive()
    {
        unsigned char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        // On TCP this is the end of the stream or an error, and the link is finished. On UDP an
        // error can be a passing one, such as a refused port, so it is ignored and retransmission
        // carries on.
        if (n <= 0) {
            if (setup_.transport == peer::Transport::TCP)
                closed_ = true;
            return;
        }
        now_ = Time::now();
        if (setup_.transport == peer::Transport::UDP) {
            BufferAllocated pkt;
            config_->frame->context(Frame::READ_LINK_UDP).prepare_buffer(pkt);
            pkt.write(buf, static_cast<std::size_t>(n));
            handle(pkt);
            return;
        }
        BufferAllocated bytes;
        config_->frame->context(Frame::READ_LINK_TCP).prepare_buffer(bytes);
        bytes.write(buf, static_cast<std::size_t>(n));
        // A chunk may hold part of a packet or several. Each append takes bytes for one packet and
        // leaves the rest for the next round; an unfinished packet waits in stream_ for the next
        // recv. With 00 03 a b c 00 05 d, "abc" is handled now and the second packet stays
        // pending.
        while (!bytes.empty()) {
            stream_.append(bytes, config_->frame->context(Frame::READ_LINK_TCP));
            if (stream_.complete()) {
                BufferAllocated pkt;
                stream_.take(pkt);
                handle(pkt);
            }
        }
    }

    void handle(BufferAllocated& pkt)
    {
        // The type is worked out first because the control branch moves the packet away. A packet
        // whose type is neither control nor defined is dropped.
        const ProtoContext::PacketType type = proto_.packet_type(pkt);
        if (type.is_control()) {
            proto_.control_net_recv(type, std::move(pkt));
            proto_.flush(true);
        } else if (type.is_defined()) {
            if (proto_.data_decrypt(type, pkt) && !pkt.empty())
                data.push_back(pkt.to_string());
            proto_.flush(false);
        }
    }

    void housekeeping()
    {
        if (now_ >= proto_.next_housekeeping())
            proto_.housekeeping();
    }

    void send_recorded()
    {
        // Taking the packets empties the recorder, so each is written once. Idle passes of
        // run_until come here too, hence the last-sent time is updated only when there is
        // something to send.
        const std::vector<std::string> sent = cb.take_sent();
        if (!sent.empty())
            proto_.update_last_sent();
        for (const std::string& p : sent) {
            if (setup_.transport == peer::Transport::UDP) {
                ::send(fd_, p.data(), p.size(), 0);
            } else {
                // The length goes high byte first: 300 bytes give 0x01 0x2c. MSG_NOSIGNAL turns a
                // write to a closed connection into an error instead of a SIGPIPE that would end
                // the test process.
                std::string framed;
                framed.push_back(static_cast<char>(p.size() >> 8));
                framed.push_back(static_cast<char>(p.size() & 0xff));
                framed += p;
                ::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL);
            }
        }
    }

    // The order of these members matters: make_config reads setup_ and stats_ and takes the
    // address of now_, and proto_ is built from config_ and stats_.
    Setup setup_;
    Time now_;
    ClientAPI::MySessionStats::Ptr stats_{new ClientAPI::MySessionStats()};
    ProtoConfig::Ptr config_;
    ProtoContext proto_;
    int fd_ = -1;
    bool closed_ = false;
    PacketStream<std::uint16_t> stream_;
};

// A peer and a client connected to it.
struct Loopback {
    Loopback(peer::PeerOptions options, LoopbackClient::Setup setup, peer::PeerHooks hooks = {})
        : peer(std::move(options), std::move(hooks))
    {
        // The peer's transport replaces whatever the setup said, so the two ends cannot differ.
        setup.transport = peer.options().transport;
        if (setup.profile.empty())
            setup.profile = client_profile(peer.options().protection, peer.options().cipher);
        // start() runs before the client is constructed and returns the port to connect to.
        client.reset(new LoopbackClient(setup, peer.start()));
    }

    // Constructed first and destroyed last, so the library set-up outlasts both ends. The client
    // is a pointer because it can be built only once the peer has a port; it goes away before the
    // peer does.
    InitProcess::Init init;
    peer::TestPeer peer;
    std::unique_ptr<LoopbackClient> client;
};

}  // namespace corvane::test
