/*
 * Runs a protocol server for tests with no sockets of its own, one protocol engine per client
 * address. Packets enter through datagram or stream_bytes, pass the optional hook and the
 * simulated link, and reach handle_datagram, which opens a session on an accepted hard reset or
 * hands the packet to the session already there. The engine calls back into that Session, which
 * forwards outgoing packets, control text and credentials to the server's methods. Those callbacks
 * only mark a session, through end_reason or refused; settle destroys it after the entry point's
 * work, so that the engine is not deleted beneath its own call. Entry points share the client
 * table, the clock and the current_ and active_ pointers without a lock, and must therefore run on
 * one thread; only the record is locked.
 */
#include "tests/peer/peer_server.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/file_read.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/mt_rand.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/protocol/crypto_dc_select.hpp"
#include "core/corvane/protocol/crypto_tls_prf.hpp"
#include "core/corvane/protocol/proto_context.hpp"
#include "core/corvane/protocol/proto_packet.hpp"
#include "core/corvane/protocol/tls_crypt_metadata.hpp"

namespace corvane::peer {

namespace {

// The OCC exit message a client sends on the data channel when it leaves without control-channel exit.
constexpr unsigned char OCC_EXIT[] = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81, 0x2d,
                                      0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c, 0x06};

// Refuses every client key's metadata, so that a client sees its reset dropped for it.
class RefusingMetadata : public TLSCryptMetadata {
public:
    bool verify(int, Buffer&) const override { return false; }
};
// Installed by load_config when refuse_metadata is set; handle_datagram then finds the refusal in
// the new session's error count.
class RefusingMetadataFactory : public TLSCryptMetadataFactory {
public:
    TLSCryptMetadata::Ptr new_obj() override { return TLSCryptMetadata::Ptr(new RefusingMetadata()); }
};

// SHA-256 of a credential. Credentials are compared through their digests, so that the comparison
// takes the same time whatever the lengths and contents of the two sides are.
void digest(const unsigned char* data, std::size_t size, unsigned char (&out)[32])
{
    unsigned int len = 0;
    // A failed digest throws rather than leaving out half filled, as a comparison against stale
    // bytes could give any answer.
    if (!EVP_Digest(data, size, out, &len, EVP_sha256(), nullptr) || len != 32)
        throw std::runtime_error("SHA-256 failed");
}

bool digest_matches(const unsigned char* data, std::size_t size, const unsigned char (&expected)[32])
{
    unsigned char d[32];
    digest(data, size, d);
    // CRYPTO_memcmp returns 0 for equal buffers and does not stop at the first difference; both
    // sides are 32 bytes whatever the client sent.
    return CRYPTO_memcmp(d, expected, sizeof(d)) == 0;
}

// Copies by size, so NUL bytes inside a packet survive; hooks and the simulated link work on this
// string form.
std::string packet_string(const Buffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.c_data()), b.size());
}

}  // namespace

// One client session: the server's protocol engine, its configuration copy, and the owner callbacks.
class PeerServer::Session : public ProtoContextCallbackInterface {
public:
    // The engine gets its callback pointer while the object is still being built, so reset and
    // start wait for the body, where the fields declared after proto are set too.
    Session(PeerServer& s, std::string from_arg, std::string sid)
        : server(s),
          from(std::move(from_arg)),
          client_sid(std::move(sid)),
          config(new ProtoConfig(*s.config_)),
          stats(new ClientAPI::MySessionStats()),
          proto(this, config, stats)
    {
        proto.reset();
        proto.start();
    }

    void control_net_send(const Buffer& packet) override { server.transmit_to(from, packet); }
    void control_recv(BufferPtr&& bp) override
    {
        // One buffer may hold several NUL-terminated messages.
        std::string_view all(reinterpret_cast<const char*>(bp->c_data()), bp->size());
        // Cuts at each NUL: "A\0B\0" gives "A", leaves "B\0", gives "B", and stops on the empty
        // rest. Every message is copied out, since the view points into the engine's buffer.
        while (!all.empty()) {
            const std::size_t nul = all.find('\0');
            server.on_control(*this, std::string(all.substr(0, nul)));
            // The last message may lack its NUL. Without this break npos + 1 would wrap to 0,
            // remove_prefix would take nothing off and the loop would not end.
            if (nul == std::string_view::npos)
                break;
            all.remove_prefix(nul + 1);
        }
    }
    void client_auth(Buffer&) override {}
    void server_auth(const std::string& username, const BufferAllocated& password, const std::string&,
                     const AuthCert::Ptr& auth_cert) override
    {
        // Runs inside the engine's handling of a control packet, so on_auth may queue a refusal
        // but must not destroy this session.
        server.on_auth(*this, username, password, auth_cert);
    }
    bool supports_epoch_data() override { return true; }
    void active(bool) override
    {
        server.record([](PeerRecord& r) { ++r.activations; });
    }

    // Queues a text control message (sent once the key is active). Inside a callback of the engine
    // nothing may flush: the key context is in the middle of a received packet and would drop its
    // dirty mark without sending; the caller of the engine flushes when the packet is through.
    void queue_text(const std::string& text) { proto.control_send(text); }

    PeerServer& server;
    std::string from;
    std::string client_sid;
    // A copy of its own, because answer_push rewrites it with the pushed settings; the server's
    // config_ must stay as loaded for the next session.
    ProtoConfig::Ptr config;
    ClientAPI::MySessionStats::Ptr stats;
    // Declared after config and stats: members are built in this order, and the engine is
    // constructed from both.
    ProtoContext proto;
    bool refused = false;    // AUTH_FAILED queued: end once it is acknowledged
    bool authenticated = false;  // the client's credentials were accepted
    // Taken from the counter that also numbers clients, so values have gaps, and a session whose
    // reset is refused uses one up. Only the order matters.
    std::uint64_t serial = ++server.serials_;  // the order sessions opened
    bool pushed = false;     // the announced settings are applied
    bool push_held = false;  // a PUSH_REQUEST waits for release_push
    bool push_released = false;  // release_push came before any request was held: the next is answered
    // Empty means the session goes on; settle ends the session as soon as it finds text here.
    std::string end_reason;  // set when the session asked to end
};

// The initializers read options_, not the parameter, which has been moved from by then; options_
// is the first member declared and so is ready for the others. The two links get different seeds,
// both derived from the one in the options.
PeerServer::PeerServer(PeerOptions options, PeerHooks hooks, Transmit transmit, SessionEnded ended,
                       PeerRecord& record, std::mutex& record_mutex)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      transmit_(std::move(transmit)),
      ended_(std::move(ended)),
      record_(record),
      record_mutex_(record_mutex),
      now_(Time::now()),
      frame_(new Frame()),
      echo_(options_.server_ip4, options_.server_ip6),
      from_client_(options_.seed, {options_.from_client.loss, options_.from_client.duplicate,
                                   options_.from_client.reorder}),
      to_client_(options_.seed + 1, {options_.to_client.loss, options_.to_client.duplicate,
                                     options_.to_client.reorder}),
      impaired_from_(options_.from_client.loss || options_.from_client.duplicate || options_.from_client.reorder),
      impaired_to_(options_.to_client.loss || options_.to_client.duplicate || options_.to_client.reorder)
{
    if (options_.auth_user) {
        digest(reinterpret_cast<const unsigned char*>(options_.auth_user->data()), options_.auth_user->size(),
               user_digest_);
        // value_or returns a temporary, which the const reference keeps alive to the end of this
        // block. A user without a configured password is matched by an empty password.
        const std::string& pw = options_.auth_password.value_or("");
        digest(reinterpret_cast<const unsigned char*>(pw.data()), pw.size(), password_digest_);
    }
    // Last, because load_config uses options_ and frame_ and hands out the address of now_.
    config_ = load_config();
}

// Defaulted here rather than in the header, since destroying the clients' unique_ptr needs the
// complete Session type.
PeerServer::~PeerServer() = default;

// Assembles one profile text from the protection's file, the inline keys and the cipher and timer
// options, parses it once, then builds the TLS context and the factories around it. Any file that
// cannot be read makes the constructor throw, so no server exists with half a configuration.
ProtoConfig::Ptr PeerServer::load_config()
{
    const std::string dir = options_.data_dir + "/";
    std::string profile = read_text(dir + "peer/" + protection_name(options_.protection) + ".crvn");
    // The key fixtures the clients of the tests use too, as inline blocks.
    auto inline_key = [&](const char* name, const char* file) {
        // For "tls-auth" this appends <tls-auth>, the key text and </tls-auth>. The closing tag
        // starts a line of its own only if the key file ends in a newline.
        profile += std::string("<") + name + ">\n" + read_text(dir + "keys/" + file) + "</" + name + ">\n";
    };
    switch (options_.protection) {
    case Protection::NONE:
        break;
    case Protection::TLS_AUTH:
        inline_key("tls-auth", "static.key");
        profile += "key-direction " + std::to_string(options_.key_direction) + "\n";
        break;
    case Protection::TLS_CRYPT:
        inline_key("tls-crypt", "static.key");
        break;
    case Protection::TLS_CRYPT_V2:
        inline_key("tls-crypt-v2", "v2-server.key");
        break;
    }
    profile += "cipher " + options_.cipher + "\n";
    // A value of 0 adds no line, so the renegotiation interval stays what the profile or the
    // engine's default makes it.
    if (options_.reneg_sec > 0)
        profile += "reneg-sec " + std::to_string(options_.reneg_sec) + "\n";
    OptionList opt;
    OptionList::parse_from_config(opt, profile, nullptr);
    opt.update_map();

    OpenSSLContext::Config::Ptr tls(new OpenSSLContext::Config());
    tls->set_mode(SSLConfigAPI::SERVER);
    // With the optional flag a handshake can finish without a client certificate; on_auth still
    // looks at whether one came and records it.
    tls->set_flags(options_.require_cert ? 0u : std::uint32_t{SSLConst::PEER_CERT_OPTIONAL});
    tls->set_frame(frame_);
    tls->load_ca(read_text(dir + "pki/ca.crt"), true);
    tls->load_cert(read_text(dir + "pki/server.crt"));
    tls->load_private_key(read_text(dir + "pki/server.key"));

    ProtoConfig::Ptr c(new ProtoConfig());
    c->tls_factory = tls->new_factory();
    StrongRandomAPI::Ptr rng(new OpenSSLRandom());
    c->dc_settings.install_factory(CryptoDCFactory::Ptr(
        new CryptoDCSelect<OpenSSLCryptoAPI>(c->tls_factory->lib_ctx(), frame_, SessionStats::Ptr(new SessionStats()), rng)));
    c->data_channel_deferred = true;  // built once the PUSH_REPLY has announced its settings
    c->hmac_factory.reset(new CryptoCrvnHMACFactory<OpenSSLCryptoAPI>());
    c->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
    if (options_.refuse_metadata)
        c->metadata_factory.reset(new RefusingMetadataFactory());
    else
        c->metadata_factory.reset(new CryptoTLSCryptMetadataFactory());
    c->tls_prf_factory.reset(new CryptoTLSPRFFactory());
    c->load(opt, ProtoContextCompressionOptions(ProtoContextCompressionOptions::COMPRESS_NO), -1, true);
    c->frame = frame_;
    // A pointer, not a value: the engine reads the server's clock, so every entry point must
    // refresh now_ before it calls into a session.
    c->now = &now_;
    c->strong_rng = rng;
    c->weak_rng.reset(new MTRand());
    c->server_early_neg_flags = options_.early_neg_flags;
    return c;
}

const FrameContext& PeerServer::read_context() const
{
    return frame_->context(options_.transport == Transport::TCP ? Frame::READ_LINK_TCP : Frame::READ_LINK_UDP);
}

// Frame for the entry points: refresh the clock, run f, turn an exception into the end of the
// session named by active_, then settle that session. f must set active_ before it calls an
// engine, or an error is logged without ending anything. Settling waits until f returns, so one
// call carrying several packets handles them all before the session is destroyed.
template <typename F>
void PeerServer::guarded(const char* what, F&& f)
{
    now_ = Time::now();
    active_ = nullptr;
    try {
        f();
    } catch (const std::exception& e) {
        CRVN_LOG("session error in " << what << ": " << e.what());
        if (active_)
            active_->end_reason = std::string(what) + ": " + e.what();
    }
    // active_ is cleared before settling, so it does not outlive a session that settle destroys.
    settle(std::exchange(active_, nullptr));
}

void PeerServer::datagram(const std::string& from, BufferAllocated& pkt)
{
    guarded("datagram", [&] {
        // Without a hook or an impairment the packet goes in as it came.
        if (!hooks_.from_client && !impaired_from_) {
            handle_datagram(from, pkt);
            return;
        }
        std::string wire = packet_string(pkt);
        if (hooks_.from_client)
            hooks_.from_client(wire);
        // A packet the hook emptied is dropped before the link sees it.
        if (wire.empty())
            return;
        // The link may lose, duplicate or reorder, so the number of packets it hands back can
        // differ from the one put in. Each gets a new buffer with the layout of a received packet,
        // because the engine takes the buffer over.
        for (const std::string& p : from_client_.carry({std::move(wire)})) {
            BufferAllocated buf;
            read_context().prepare_buffer(buf);
            buf.write(reinterpret_cast<const unsigned char*>(p.data()), p.size());
            handle_datagram(from, buf);
        }
    });
}

// Callers make sure `from` is not registered yet: stream_open drops an old entry first, and
// handle_datagram comes here only when its lookup failed.
PeerServer::Client& PeerServer::admit(const std::string& from, bool stream)
{
    // The second test matters for a limit of 0: with no clients there is nobody to evict, and
    // oldest would stay null.
    if (clients_.size() >= options_.max_clients && !clients_.empty()) {
        // The oldest client without accepted credentials goes first: strays and half-open handshakes
        // never push out a user's tunnel while one of them is there to go instead.
        const std::string* oldest = nullptr;
        std::uint64_t oldest_serial = 0;
        bool oldest_authenticated = true;
        for (const auto& [key, c] : clients_) {
            const bool authenticated = c.session && c.session->authenticated;
            // The map has no order, so every client is compared. With A (serial 1, authenticated),
            // B (4, not) and C (6, not), B goes: being unauthenticated beats A's lower serial, and
            // 4 beats 6.
            if (!oldest || (oldest_authenticated && !authenticated) ||
                (authenticated == oldest_authenticated && c.serial < oldest_serial)) {
                oldest = &key;
                oldest_serial = c.serial;
                oldest_authenticated = authenticated;
            }
        }
        record([](PeerRecord& r) { ++r.evicted; });
        // The key is copied because drop_client erases the entry that holds it and still passes
        // the name to ended_ afterwards.
        drop_client(std::string(*oldest), "dropped for a newer client");
    }
    Client& c = clients_[from];
    c.serial = ++serials_;
    c.stream = stream;
    return c;
}

// A packet from `from`, datagram or stream record: a client's hard reset may open a session.
void PeerServer::handle_datagram(const std::string& from, BufferAllocated& pkt)
{
    if (pkt.empty())
        return;
    auto it = clients_.find(from);
    Session* s = it != clients_.end() ? it->second.session.get() : nullptr;
    const unsigned int opcode = op_opcode(pkt.front());
    if (opcode == HARD_RESET_CLIENT_V2 || opcode == HARD_RESET_CLIENT_V3) {
        // The session id follows the opcode byte; a shorter reset is dropped, so the copy below
        // stays inside the packet.
        if (pkt.size() < 1 + ProtoSessionID::SIZE)
            return;
        std::string sid(reinterpret_cast<const char*>(pkt.c_data()) + 1, ProtoSessionID::SIZE);
        // A reset with the id already known is a retransmission and falls through to the existing
        // session, so a repeat does not tear down a handshake in progress.
        if (!s || s->client_sid != sid) {
            // A new session takes its address only once its protection took the reset.
            auto fresh = std::make_unique<Session>(*this, from, std::move(sid));
            const ProtoContext::PacketType type = fresh->proto.packet_type(pkt);
            if (!type.is_control() || !fresh->proto.control_net_recv(type, std::move(pkt))) {
                // The stats belong to this new session alone, so a nonzero count can only come
                // from this reset. The rejected session is destroyed on return, and whatever
                // session held the address stays as it was.
                if (fresh->stats->get_error_count(Error::TLS_CRYPT_META_FAIL) != 0)
                    record([](PeerRecord& r) { ++r.meta_refusals; });
                return;
            }
            // A client may start its next session on the connection it keeps (a relay hand-over).
            if (s)
                end_session(*s, "replaced by a new session", false);
            // `it` is still valid after end_session, which without close leaves the client entry
            // in place; a stream thus keeps its framing state and its connection.
            Client& c = it != clients_.end() ? it->second : admit(from, false);
            c.session = std::move(fresh);
            current_ = c.session.get();
            // Comes after end_session, which has just stored the old session's reason; in the
            // other order the new session would appear already ended.
            record([](PeerRecord& r) {
                ++r.sessions;
                r.session_end.clear();
            });
            current_->proto.flush(true);
            return;
        }
    }
    // Anything but a reset from an address without a session is dropped here.
    if (s)
        handle_packet(*s, pkt);
}

void PeerServer::stream_open(const std::string& from)
{
    guarded("stream open", [&] {
        if (clients_.count(from))
            drop_client(from, "replaced by a new connection");
        admit(from, true);
    });
}

// Feeds the bytes to the connection's framing and handles each packet as it completes. An
// incomplete packet stays in c.framing until a later call brings the rest.
bool PeerServer::stream_bytes(const std::string& from, BufferAllocated& bytes)
{
    bool keep = true;
    guarded("stream", [&] {
        while (!bytes.empty()) {
            // Looked up for every packet: the one before may have replaced this client's session.
            const auto it = clients_.find(from);
            if (it == clients_.end() || !it->second.stream) {
                keep = false;
                return;
            }
            Client& c = it->second;
            // Caught here and not in guarded, which would log the error but leave keep true, and
            // the caller would go on feeding a stream whose packet boundaries are lost.
            try {
                c.framing.append(bytes, read_context());
            } catch (const std::exception& e) {
                // A length of 0 or above the frame's payload (or no room for it): the stream is lost.
                CRVN_LOG("bad packet length on the stream: closing it (" << e.what() << ")");
                keep = false;
                if (c.session)
                    c.session->end_reason = "bad packet length on the stream";
                // Lets guarded settle the session, if there is one. A connection without a session
                // stays registered until stream_closed.
                active_ = c.session.get();
                return;
            }
            if (!c.framing.complete())
                continue;
            c.framing.take(packet_);
            if (!hooks_.from_client && !impaired_from_) {
                handle_datagram(from, packet_);  // the stream's first reset opens its session
                continue;
            }
            std::string wire = packet_string(packet_);
            if (hooks_.from_client)
                hooks_.from_client(wire);
            for (const std::string& p : from_client_.carry({std::move(wire)})) {
                BufferAllocated buf;
                read_context().prepare_buffer(buf);
                buf.write(reinterpret_cast<const unsigned char*>(p.data()), p.size());
                handle_datagram(from, buf);
            }
        }
    });
    return keep;
}

void PeerServer::stream_closed(const std::string& from)
{
    guarded("stream closed", [&] {
        const auto it = clients_.find(from);
        if (it == clients_.end())
            return;
        // Ended without close: the socket layer already knows that the connection is gone, so
        // ended_ is not called, and the entry is erased just below.
        if (it->second.session)
            end_session(*it->second.session, "the connection closed", false);
        clients_.erase(from);
    });
}

void PeerServer::handle_packet(Session& s, BufferAllocated& pkt)
{
    // Set before the first engine call, so that an exception from there on is charged to this
    // session.
    active_ = &s;
    if (!pkt.empty() && op_opcode(pkt.front()) == CONTROL_WKC_V1)
        record([](PeerRecord& r) { ++r.wrapped_key_resends; });
    const ProtoContext::PacketType type = s.proto.packet_type(pkt);
    if (type.is_control()) {
        s.proto.control_net_recv(type, std::move(pkt));
        s.proto.flush(true);
    } else if (type.is_defined()) {
        receive_data(s, type, pkt);
    }
}

void PeerServer::receive_data(Session& s, const ProtoContext::PacketType& type, BufferAllocated& pkt)
{
    // Decrypts in place; a result that is false or empty, as for a keepalive, is neither counted
    // nor answered but still reaches the flush.
    const bool payload = s.proto.data_decrypt(type, pkt);
    if (payload && !pkt.empty()) {
        // Both size and content must match, so a longer tunnel packet that begins with these bytes
        // is still treated as data. The exit is not counted in data_in.
        if (pkt.size() == sizeof(OCC_EXIT) && std::equal(OCC_EXIT, OCC_EXIT + sizeof(OCC_EXIT), pkt.c_data())) {
            record([](PeerRecord& r) { r.client_left = true; });
            s.end_reason = "the client sent the exit message";
            return;
        }
        record([](PeerRecord& r) { ++r.data_in; });
        if (options_.echo == Echo::TUN) {
            // In the other modes REFLECT returns the bytes as they came, while echo_.answer
            // decides whether there is a reply, which is then read from the same pkt.
            if (deliver_)
                deliver_(pkt);
        } else if (options_.echo == Echo::REFLECT || echo_.answer(pkt)) {
            encrypt_and_send(s, pkt.c_data(), pkt.size());
        }
    }
    s.proto.flush(false);
}

// data must not point into out_, which is laid out afresh before the copy. A packet too large for
// the frame, or one the engine leaves empty, is dropped without an error and does not count as
// sent.
void PeerServer::encrypt_and_send(Session& s, const unsigned char* data, std::size_t size)
{
    // Encrypted in a buffer laid out as a tun packet, with room for the header and tag.
    frame_->context(Frame::READ_TUN).prepare_buffer(out_);
    if (size > out_.remaining())
        return;
    out_.write(data, size);
    s.proto.data_encrypt(out_);
    if (!out_.empty()) {
        transmit_to(s.from, out_);
        s.proto.update_last_sent();
        record([](PeerRecord& r) { ++r.data_out; });
    }
}

void PeerServer::send_data(const unsigned char* data, std::size_t size)
{
    guarded("send data", [&] {
        active_ = current_;
        // The data channel is built only in answer_push, so packets before the PUSH_REPLY, or
        // without a primary key, are dropped.
        if (current_ && current_->pushed && current_->proto.primary())
            encrypt_and_send(*current_, data, size);
    });
}

void PeerServer::on_control(Session& s, const std::string& msg)
{
    // Recorded before the hook runs, so tests see a message even when the hook takes it over.
    record([&](PeerRecord& r) { r.control_messages.push_back(msg); });
    if (hooks_.control_message && hooks_.control_message(msg, [&s](const std::string& text) { s.queue_text(text); }))
        return;
    if (msg == "PUSH_REQUEST") {
        if (s.refused)
            return;
        // The hook is asked only while nothing is held, pushed or released. If it says no to a
        // first request, a second is held without asking; after release_push answers, a third is
        // answered at once.
        if (!s.pushed && !s.push_released && (s.push_held || (hooks_.push_request && !hooks_.push_request()))) {
            s.push_held = true;
            return;
        }
        answer_push(s);
    } else if (msg == "EXIT") {
        record([](PeerRecord& r) {
            r.client_left = true;
            r.exit_on_control = true;
        });
        // Only marked: this runs inside the session's own engine, and guarded ends the session
        // once the call has returned.
        s.end_reason = "the client sent EXIT";
    }
}

namespace {

// The options of a PUSH_REPLY message: the text after its first comma.
std::string_view push_options_of(const std::string& reply)
{
    // "PUSH_REPLY,a,b" yields "a,b"; a text without a comma yields no options. The view points
    // into the argument, which must outlive it.
    const std::size_t comma = reply.find(',');
    return comma == std::string::npos ? std::string_view() : std::string_view(reply).substr(comma + 1);
}

}  // namespace

// Each call sends the whole answer again, as a client may repeat its request, but the settings are
// applied and the data channel is built only the first time.
void PeerServer::answer_push(Session& s)
{
    s.push_held = false;
    // Fetched once, so the text sent and the text parsed below are the same.
    const std::string reply = options_.push_reply();
    for (const std::string& part : options_.push_before)
        s.queue_text(part);
    s.queue_text(reply);
    if (!s.pushed) {
        // The server runs the settings it announced: the same pushed options on its own copy.
        s.pushed = true;
        OptionList pushed;
        std::vector<std::string> parts = options_.push_before;
        parts.push_back(reply);
        for (const std::string& text : parts) {
            OptionList part = OptionList::parse_pushed_text(push_options_of(text), nullptr);
            pushed.extend(part, nullptr);
        }
        // After the last extend, so that the lookup by name covers the options of every part.
        pushed.update_map();
        s.config->process_push(pushed, ProtoContextCompressionOptions(ProtoContextCompressionOptions::COMPRESS_NO));
        // Only the data-channel settings are the client's to follow; the server keeps its timers.
        const ProtoConfig& own = *config_;
        s.config->hand_window = own.hand_window;
        s.config->become_primary = own.become_primary;
        s.config->reneg_interval = own.reneg_interval;
        s.config->expire_interval = own.expire_interval;
        s.config->tls_timeout = own.tls_timeout;
        s.config->keepalive_ping = own.keepalive_ping;
        s.config->keepalive_timeout = own.keepalive_timeout;
        s.config->keepalive_timeout_early = own.keepalive_timeout_early;
        // Must follow process_push and the restored timers, because the channel is built from the
        // configuration as it stands now.
        s.proto.init_data_channel();
    }
}

void PeerServer::on_auth(Session& s, const std::string& username, const BufferAllocated& password,
                         const AuthCert::Ptr& cert)
{
    const bool had_cert = cert && cert->defined;
    // Starts from the certificate rule, and the checks below can only turn it to false:
    // credentials do not make up for a required certificate that is missing. With neither a hook
    // nor a configured user, this rule alone decides.
    bool accepted = !options_.require_cert || had_cert;
    std::string refusal = options_.auth_failed_reason.empty() ? std::string("AUTH_FAILED")
                                                              : "AUTH_FAILED," + options_.auth_failed_reason;
    if (hooks_.authenticate) {
        const std::string pw(reinterpret_cast<const char*>(password.c_data()), password.size());
        // A returned text replaces the whole control message, so the hook supplies the AUTH_FAILED
        // prefix itself. No value leaves accepted as the certificate rule set it.
        if (const std::optional<std::string> text = hooks_.authenticate(username, pw)) {
            accepted = false;
            refusal = *text;
        }
    } else if (options_.auth_user) {
        // Both digests are compared, whatever the first comparison said.
        const bool user_ok = digest_matches(reinterpret_cast<const unsigned char*>(username.data()), username.size(), user_digest_);
        const bool password_ok = digest_matches(password.c_data(), password.size(), password_digest_);
        accepted = accepted && user_ok && password_ok;
    }
    record([&](PeerRecord& r) { r.auths.push_back({username, accepted, had_cert}); });
    s.authenticated = accepted;
    if (!accepted) {
        CRVN_LOG("authentication of '" << username << "' refused");
        // From here on_control ignores PUSH_REQUEST, and settle waits for the queued message to be
        // acknowledged.
        s.refused = true;
        s.queue_text(refusal);
    }
}

// Control packets from the engine and encrypted data both leave through here. With no hook or
// impairment the packet's own bytes are passed on without a copy.
void PeerServer::transmit_to(const std::string& to, const Buffer& packet)
{
    if (!hooks_.to_client && !impaired_to_) {
        transmit_(to, std::string_view(reinterpret_cast<const char*>(packet.c_data()), packet.size()));
        return;
    }
    std::string wire = packet_string(packet);
    if (hooks_.to_client)
        hooks_.to_client(wire);
    if (wire.empty())
        return;
    for (const std::string& p : to_client_.carry({std::move(wire)}))
        transmit_(to, p);
}

void PeerServer::housekeeping()
{
    now_ = Time::now();
    for (auto& [from, c] : clients_) {
        Session* s = c.session.get();
        if (!s)
            continue;
        // One try per session in place of guarded, so that an error in one does not keep the
        // others from their timers.
        try {
            s->proto.housekeeping();
            if (s->proto.invalidated())
                s->end_reason = std::string("invalidated: ") + Error::name(s->proto.primary()->invalidation_reason());
        } catch (const std::exception& e) {
            CRVN_LOG("session error in housekeeping: " << e.what());
            s->end_reason = std::string("housekeeping: ") + e.what();
        }
    }
    // Ending erases entries from clients_, so it waits until the loop above is done with the map.
    settle_all();
}

// Infinite when there is no session; stream connections still waiting for their first reset have
// no timers.
Time PeerServer::next_housekeeping() const
{
    Time next = Time::infinite();
    for (const auto& [from, c] : clients_)
        if (c.session)
            next = std::min(next, c.session->proto.next_housekeeping());
    return next;
}

void PeerServer::send_control(const std::string& text)
{
    guarded("send", [&] {
        // The assignment is meant: it names the session that errors are charged to and tests it
        // for null, so a command without a session does nothing. Flushing is right here, as no
        // engine callback is running.
        if ((active_ = current_)) {
            current_->queue_text(text);
            current_->proto.flush(true);
        }
    });
}

void PeerServer::renegotiate()
{
    guarded("renegotiate", [&] {
        if ((active_ = current_)) {
            current_->proto.renegotiate();
            current_->proto.flush(true);
        }
    });
}

// Sets the reason and leaves the ending to guarded. The reason must not be empty, because settle
// reads an empty one as a session that goes on.
void PeerServer::drop(const std::string& reason)
{
    guarded("drop", [&] {
        if ((active_ = current_))
            current_->end_reason = reason;
    });
}

void PeerServer::inject(const std::string& packet)
{
    guarded("inject", [&] {
        // Calls transmit_ directly, so the to_client hook and the impairment are bypassed as well.
        if (current_)
            transmit_(current_->from, packet);
    });
}

void PeerServer::release_push()
{
    guarded("release push", [&] {
        // The test may release before the client's first request has reached us (it is sent as the
        // session comes up): then that request, when it comes, is answered rather than held for good.
        if ((active_ = current_) && current_->push_held) {
            answer_push(*current_);
            current_->proto.flush(true);
        } else if (current_) {
            current_->push_released = true;
        }
    });
}

void PeerServer::settle(Session* s)
{
    if (!s)
        return;
    if (!s->end_reason.empty()) {
        end_session(*s, s->end_reason);
        return;
    }
    // A refused client is let go once its AUTH_FAILED is acknowledged: the message left at activation.
    const ProtoContext::KeyContextPtr& k = s->proto.primary();
    // Before the key is active an empty send window proves nothing, since the refusal is still
    // queued. While it is unacknowledged the session stays, and later packets and housekeeping
    // test it again.
    if (s->refused && k && k->state() == ProtoContext::KeyContext::ACTIVE && k->send_window().n_unacked() == 0)
        end_session(*s, "AUTH_FAILED acknowledged");
}

void PeerServer::settle_all()
{
    // Pointers are collected first, because settling may erase entries and so invalidate an
    // iterator into clients_.
    std::vector<Session*> all;
    for (auto& [from, c] : clients_)
        if (c.session)
            all.push_back(c.session.get());
    // Each settles alone; ending one never ends another.
    for (Session* s : all)
        settle(s);
}

PeerServer::Session* PeerServer::newest_session() const
{
    Session* newest = nullptr;
    // Serials are incremented before use and so start at 1; any session beats this 0.
    std::uint64_t serial = 0;
    for (const auto& [from, c] : clients_) {
        if (c.session && c.session->serial > serial) {
            newest = c.session.get();
            serial = newest->serial;
        }
    }
    return newest;
}

void PeerServer::end_session(Session& s, std::string reason, bool close)
{
    CRVN_LOG("session ended: " << reason);
    // Copied because the reset below destroys the session that owns the string, and ended_ still
    // needs it.
    const std::string to = s.from;
    const auto it = clients_.find(to);
    if (&s == active_)
        active_ = nullptr;
    it->second.session.reset();
    if (close)
        clients_.erase(it);
    // Compares the address only, as the session is already gone. The reset came first, so
    // newest_session cannot pick the one that just ended.
    if (current_ == &s)
        current_ = newest_session();
    record([&](PeerRecord& r) { r.session_end = reason; });
    if (ended_ && close)
        ended_(to);
}

void PeerServer::drop_client(const std::string& from, const std::string& reason)
{
    const auto it = clients_.find(from);
    if (it == clients_.end())
        return;
    if (it->second.session) {
        // end_session also erases the entry and calls ended_; returning here keeps the client from
        // being reported twice. The lines below do the same for a connection without a session.
        end_session(*it->second.session, reason);
        return;
    }
    clients_.erase(it);
    if (ended_)
        ended_(from);
}

}  // namespace corvane::peer
