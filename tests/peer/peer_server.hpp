#pragma once
// The loopback test server without its sockets: our own protocol engine in server mode, serving a
// session per client address (a UDP source, a stream connection). The socket layer (TestPeer) hands it
// what arrives, datagram by datagram or as stream bytes, and sends what it transmits; the fuzz target
// does the same without sockets.
//
// A session begins with its client's first hard reset, once the session's protection accepted it; a
// hard reset from the same address with another client session id replaces that address's session (a
// retransmitted reset goes to the session it opened). Sessions of other addresses go on: a new client,
// or a stray connection, never ends another's session. On a stream the 2-byte big-endian length framing
// is checked: a length of 0 or above the frame's payload closes that connection.
//
// The clients (addresses with a session, and stream connections) are bounded by the options'
// max_clients: one more evicts the oldest client that has not authenticated, or the oldest of all when
// every one has. Commands and the TUN device's packets go to the current session, the newest.
//
// The session answers PUSH_REQUEST with its PUSH_REPLY and then applies the announced data-channel
// settings to its own configuration before building its data channel; it checks the client's password
// (in constant time, without leaking lengths) or certificate, and a refused client gets "AUTH_FAILED"
// and is let go once that message is acknowledged. "EXIT" on the control channel or the OCC exit
// message on the data channel mark the client as gone. Data is reflected, or answered as echo traffic.
//
// Everything runs on one thread (the peer's event loop); no exception leaves an entry point: an error
// ends the session with a log line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/protocol/proto_config.hpp"
#include "core/corvane/protocol/proto_context.hpp"
#include "core/corvane/transport/packet_stream.hpp"
#include "tests/peer/echo_responder.hpp"
#include "tests/peer/peer_options.hpp"
#include "tests/support/lossy_link.hpp"

namespace corvane::peer {

struct AuthResult {
    std::string username;
    bool accepted = false;
    bool had_cert = false;
};

// What the peer has seen, for the tests to read through TestPeer's locked queries.
struct PeerRecord {
    std::vector<std::string> control_messages;  // each text message from the client, without its NUL
    std::vector<AuthResult> auths;
    std::uint64_t sessions = 0;         // sessions opened
    std::uint64_t connections = 0;      // stream connections accepted
    std::uint64_t evicted = 0;          // clients dropped to make room for a new one
    std::uint64_t data_in = 0;          // data packets decrypted with a payload (pings excluded)
    std::uint64_t data_out = 0;         // data packets sent back
    std::uint64_t activations = 0;      // keys that became active (primary and renegotiated)
    std::uint64_t wrapped_key_resends = 0;  // CONTROL_WKC_V1 packets received
    std::uint64_t meta_refusals = 0;        // tls-crypt-v2 client keys refused for their metadata
    std::uint64_t tun_refused_reads = 0;    // reads of the server's TUN device that were no packet it announced
    bool client_left = false;           // "EXIT" or the OCC exit message arrived
    bool exit_on_control = false;       // ... and it was "EXIT" on the control channel
    std::string session_end;            // why the last session ended; empty while it lives
};

// Called on the peer's thread; each may change the packet or empty it to drop it.
using PacketHook = std::function<void(std::string& packet)>;

// A hook that drops every packet while `*silent` holds: a server that falls silent (one way) and speaks
// again on the test's word.
inline PacketHook drop_while(std::shared_ptr<std::atomic<bool>> silent)
{
    return [silent = std::move(silent)](std::string& packet) {
        if (silent->load())
            packet.clear();
    };
}

// Queues a text control message to the client of the current session (sent once its key is active).
using SendText = std::function<void(const std::string& text)>;

// Points where a test changes the peer's behaviour, one member per event, all run on the peer's
// thread. An event without a hook gets the peer's own handling.
struct PeerHooks {
    PacketHook from_client;  // each packet as it arrives, before the impairment
    PacketHook to_client;    // each packet as it leaves, before the impairment
    // A text control message from the client (without its NUL); true when the hook handled it (it may
    // answer through `send`), so that the peer's own handling (PUSH_REQUEST, EXIT) is skipped.
    std::function<bool(const std::string& message, const SendText& send)> control_message;
    // Scripted authentication, in place of the options' user and password check: given the user name
    // and password the client sent, no value accepts, a text refuses with that text as the control
    // message (e.g. "AUTH_FAILED,bad password"). The certificate requirement still applies.
    std::function<std::optional<std::string>(const std::string& user, const std::string& password)> authenticate;
    // Each PUSH_REQUEST of a session not yet answered: true answers it as usual, false holds it until
    // release_push (further requests are then held too; a release before any request answers the next).
    std::function<bool()> push_request;
};

class PeerServer {
public:
    // Sends one packet to the client `to` (an address made by the socket layer); the bytes live for the
    // call only. For a stream the socket layer adds the length prefix.
    using Transmit = std::function<void(const std::string& to, std::string_view packet)>;
    // The client `to` is let go (its session ended, or it was evicted); a stream connection is closed then.
    using SessionEnded = std::function<void(const std::string& to)>;

    // Loads the server configuration from the profile of the options' protection under data_dir/peer
    // and the TLS server context from data_dir/pki. Throws when a fixture is missing or bad. `record`
    // and `record_mutex` outlive the server; the record is changed only under the mutex.
    PeerServer(PeerOptions options, PeerHooks hooks, Transmit transmit, SessionEnded ended, PeerRecord& record,
               std::mutex& record_mutex);
    ~PeerServer();
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    // A datagram from `from`.
    void datagram(const std::string& from, BufferAllocated& pkt);
    // A stream connection `from` opened (evicting a client when the server is full); its bytes follow,
    // and its first hard reset opens its session. stream_bytes answers false when the connection must be
    // closed (bad framing, or no such connection). stream_closed: the connection is gone, and its
    // session ends.
    void stream_open(const std::string& from);
    bool stream_bytes(const std::string& from, BufferAllocated& bytes);
    void stream_closed(const std::string& from);

    // Retransmissions, key events and keepalive; the socket layer calls it at next_housekeeping().
    void housekeeping();
    Time next_housekeeping() const;

    // Commands.
    void send_control(const std::string& text);  // e.g. "RESTART", "HALT", "INFO,..."
    void renegotiate();
    void drop(const std::string& reason = "dropped by the test");
    void inject(const std::string& packet);  // raw bytes to the client, past the protocol engine
    // Answers the current session's held PUSH_REQUEST now (nothing when none is held).
    void release_push();
    // With Echo::TUN: where each decrypted tunnel packet of the client goes, and the way back, a packet
    // for the client of the current session (dropped while it has no data channel).
    void set_deliver(std::function<void(const Buffer& packet)> deliver) { deliver_ = std::move(deliver); }
    void send_data(const unsigned char* data, std::size_t size);

    bool has_session() const noexcept { return current_ != nullptr; }
    // Clients the server holds (addresses with a session, and stream connections).
    std::size_t clients() const noexcept { return clients_.size(); }
    // The layout a received packet is read into (datagram or stream).
    const FrameContext& read_context() const;
    const PeerOptions& options() const noexcept { return options_; }

private:
    class Session;
    friend class Session;
    // One client address: its session (once its reset was accepted) and, for a stream connection, the
    // framing of its bytes.
    struct Client {
        std::uint64_t serial = 0;  // the order clients came in
        bool stream = false;
        PacketStream<std::uint16_t> framing;
        std::unique_ptr<Session> session;
    };

    ProtoConfig::Ptr load_config();
    void handle_datagram(const std::string& from, BufferAllocated& pkt);
    void handle_packet(Session& s, BufferAllocated& pkt);
    // Makes room for one more client, then registers `from`.
    Client& admit(const std::string& from, bool stream);
    void receive_data(Session& s, const ProtoContext::PacketType& type, BufferAllocated& pkt);
    void encrypt_and_send(Session& s, const unsigned char* data, std::size_t size);
    void on_control(Session& s, const std::string& msg);
    // Sends the PUSH_REPLY and applies the announced settings once.
    void answer_push(Session& s);
    void on_auth(Session& s, const std::string& username, const BufferAllocated& password, const AuthCert::Ptr& cert);
    // Sends a packet of the session to `to` through the hook and the impairment.
    void transmit_to(const std::string& to, const Buffer& packet);
    // Ends `s` if it asked to end (refused client acknowledged, EXIT, error).
    void settle(Session* s);
    void settle_all();
    // By value: it may be the ending session's own. Without `close`, a stream connection stays open (a
    // new session on the same connection replaced the ending one).
    void end_session(Session& s, std::string reason, bool close = true);
    // Lets the client `from` go: its session ends and the socket layer closes its connection.
    void drop_client(const std::string& from, const std::string& reason);
    // The newest session, or null.
    Session* newest_session() const;
    template <typename F>
    void guarded(const char* what, F&& f);
    template <typename F>
    void record(F&& f)
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        f(record_);
    }

    PeerOptions options_;
    PeerHooks hooks_;
    Transmit transmit_;
    SessionEnded ended_;
    PeerRecord& record_;
    std::mutex& record_mutex_;
    Time now_;
    Frame::Ptr frame_;
    ProtoConfig::Ptr config_;  // loaded once; each session works on its own copy
    EchoResponder echo_;
    unsigned char password_digest_[32] = {};
    unsigned char user_digest_[32] = {};
    test::LossyLink from_client_;
    test::LossyLink to_client_;
    const bool impaired_from_;  // the link from the client loses, duplicates or reorders
    const bool impaired_to_;
    std::function<void(const Buffer&)> deliver_;
    std::unordered_map<std::string, Client> clients_;
    std::uint64_t serials_ = 0;
    Session* current_ = nullptr;  // the newest session
    Session* active_ = nullptr;   // the session an entry point is working for (its errors end it)
    BufferAllocated packet_;      // a packet cut from a stream
    BufferAllocated out_;         // a packet being encrypted for the client
};

}  // namespace corvane::peer
