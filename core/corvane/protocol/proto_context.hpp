#pragma once
// The protocol engine of one connection attempt. ProtoContext holds what the key contexts of a
// session share (the control-channel protection with both session ids, the owner's callback, the
// configuration and statistics, the keepalive deadlines) and the key contexts themselves: the
// primary, made at reset with key id 0, and a secondary while a new key is negotiated.
//
// A key context (ProtoContext::KeyContext) negotiates one key: it exchanges resets with the peer over
// the reliable control channel, runs a TLS session over it, exchanges the key-method-2 messages (key
// sources, options, credentials, peer information) and then carries text control messages. Its
// states, client side first:
//   C_INITIAL -> C_WAIT_RESET -> C_WAIT_RESET_ACK -> C_WAIT_AUTH -> C_WAIT_AUTH_ACK -> ACTIVE
//   S_INITIAL -> S_WAIT_RESET -> S_WAIT_RESET_ACK -> S_WAIT_AUTH -> S_WAIT_AUTH_ACK -> ACTIVE
// (a key context that did not start the exchange begins in C_WAIT_RESET or S_WAIT_RESET). The *_ACK
// states move on at a flush that finds every sent message acknowledged. Invalidation is a separate,
// final mark that keeps the state. A key context posts key events (its current event) and schedules
// one (its next event and time) for the protocol context to act on.
//
// Everything runs on the owner's event-loop thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/openssl/crypto/static_key.hpp"
#include "core/corvane/protocol/buffer_composed.hpp"
#include "core/corvane/protocol/compress.hpp"
#include "core/corvane/protocol/control_protection.hpp"
#include "core/corvane/protocol/crypto_dc.hpp"
#include "core/corvane/protocol/key_data_limit.hpp"
#include "core/corvane/protocol/proto_config.hpp"
#include "core/corvane/protocol/proto_context_callback.hpp"
#include "core/corvane/protocol/proto_packet.hpp"
#include "core/corvane/protocol/proto_session_id.hpp"
#include "core/corvane/protocol/proto_stack_base.hpp"
#include "core/corvane/protocol/tls_prf.hpp"

namespace corvane {

class ProtoContext : public logging::LoggingMixin<1, 2, ProtoContext> {
public:
    using Packet = ProtoPacket;
    using proto_error = corvane::proto_error;

    class KeyContext;
    using KeyContextPtr = RCPtr<KeyContext>;

    // The classification of a received packet.
    class PacketType {
    public:
        enum : unsigned int {
            DEFINED = 1,
            CONTROL = 2,
            SECONDARY = 4,
            SOFT_RESET = 8,
        };
        bool is_defined() const noexcept { return flags & DEFINED; }
        bool is_control() const noexcept { return (flags & (CONTROL | DEFINED)) == (CONTROL | DEFINED); }
        bool is_soft_reset() const noexcept
        {
            return (flags & (CONTROL | DEFINED | SECONDARY | SOFT_RESET)) == (CONTROL | DEFINED | SECONDARY | SOFT_RESET);
        }

        unsigned int flags = 0;
        int opcode = -1;
        int peer_id = -1;  // P_DATA_V2 only; -1 when absent
    };

    CRVN_SIMPLE_EXCEPTION(select_key_context_error);

    // The keepalive ping: a data-channel payload that the receiving side swallows.
    static const unsigned char KEEPALIVE_MESSAGE[16];

    // The mode (client or server) comes from the configuration's TLS factory, the clock from the
    // configuration. reset() must follow before use. `cb` outlives the context.
    ProtoContext(ProtoContextCallbackInterface* cb, ProtoConfig::Ptr config, SessionStats::Ptr stats);
    virtual ~ProtoContext();
    ProtoContext(const ProtoContext&) = delete;
    ProtoContext& operator=(const ProtoContext&) = delete;

    // Drops both key contexts, resets the protection (mode, keys, replay ids, session ids; `cookie`,
    // when defined, becomes the local session id) and makes a new primary with key id 0.
    void reset(const ProtoSessionID& cookie = ProtoSessionID());
    // Sends the primary's first reset; with a cookie the primary of a server goes straight to waiting
    // for the acknowledgement of the reset it sent statelessly. proto_error "start: no primary key".
    void start(const ProtoSessionID& cookie = ProtoSessionID());
    // Without a negotiation, for live sessions in fuzzing and benchmarks, where a negotiation costs
    // more than the work under test: the primary of a context just reset (not started, nothing
    // received) becomes ACTIVE with `key` as its data-channel key block (both ends take the same one)
    // and `peer_session_id` as the peer's session id. The reliable windows and replay ids stay at their
    // start and nothing is sent; the TLS session gets no handshake, so it must be a stand-in that
    // carries cleartext as it is. The activation is acted on at the next flush. proto_error
    // "activate_primary: primary not fresh" otherwise, or for an undefined key.
    void activate_primary(const ProtoSessionID& peer_session_id, CorvaneStaticKey&& key);
    // Lets the key contexts send what they have (control_channel: after a control packet or message;
    // false after a data packet) and acts on their key events until none is left.
    void flush(bool control_channel);
    // Retransmissions, key events and keepalive; the owner calls it when next_housekeeping() comes.
    void housekeeping();
    // When housekeeping() is next needed: 0 once the primary is invalidated.
    Time next_housekeeping() const;
    // The primary exists and is invalidated: the attempt is over.
    bool invalidated() const noexcept;
    // Builds the data channels that were deferred until the server's push was applied.
    void init_data_channel();
    // Starts a new key now (a secondary that sends its soft reset).
    void renegotiate();
    // Invalidates the primary, then the secondary, with `reason` (each keeps an earlier reason).
    void disconnect(Error::Type reason);
    // The warning bits of the primary's TLS session (SSLAPI::TLSWarnings); 0 without a primary.
    std::uint32_t get_tls_warnings() const;

    // Classifies a packet from the transport by its op byte and the key contexts present.
    PacketType packet_type(const Buffer& buf) const;
    // Hands a control packet (classified by packet_type) to its key context: true when its protection
    // accepted it. A peer's soft reset that passes the stateless check makes a new secondary.
    bool control_net_recv(const PacketType& type, BufferAllocated&& buf);
    // Decrypts a data packet (classified by packet_type) in place: true when a payload came out. A
    // keepalive ping is swallowed (emptied, still true). A packet that fails is emptied and counted.
    bool data_decrypt(const PacketType& type, BufferAllocated& buf);
    // Encrypts a tun packet in place, header in front; empties it while the primary has no data
    // channel. proto_error "data_encrypt: no primary key".
    void data_encrypt(BufferAllocated& buf);
    // Queues a text control message (a NUL is added unless it ends in one) on the primary; the caller
    // follows with flush(true). proto_error "select_control_send_context: no primary key".
    void control_send(const std::string& text);
    // Tells the server that this client leaves (client, datagram transport, with a primary): "EXIT" on
    // the control channel when the server takes it there, else the exit message on the data channel.
    void send_explicit_exit_notify();

    void update_last_received();
    void update_last_sent();
    // After a push changed the keepalive settings: the receive deadline starts anew from now and the
    // next ping is brought forward when the new interval is shorter.
    void refresh_keepalive_deadlines();

    // The prefix of the engine's log lines: time, side and the key ids present.
    std::string debug_prefix() const;

    bool is_server() const noexcept { return mode_ == 1; }
    unsigned int upcoming_key_id() const noexcept { return upcoming_key_id_; }
    const KeyContextPtr& primary() const noexcept { return primary_; }
    const KeyContextPtr& secondary() const noexcept { return secondary_; }
    Time now() const noexcept { return *now_; }
    Time keepalive_send_at() const noexcept { return keepalive_send_at_; }
    Time keepalive_deadline() const noexcept { return keepalive_deadline_; }
    Time slowest_handshake() const noexcept { return slowest_handshake_; }
    const ProtoConfig& config() const noexcept { return *config_; }

    ControlProtection prot;  // the control channel's protection, shared by the key contexts

private:
    friend class KeyContext;

    void new_secondary_key(bool initiator);
    KeyContext& select_control_key_context(const PacketType& type);
    KeyContext& select_data_key_context(const PacketType& type);
    KeyContext& select_control_send_context();
    // Runs due timed events of the key contexts and acts on what they post; true when any posted one.
    bool process_events();
    void process_primary_event();
    void process_secondary_event();
    void promote_secondary_to_primary();
    // Switches the control channel to tls-crypt with keys exported from the primary's TLS session.
    void init_dynamic_tls_crypt();
    // The peer's soft reset that would switch to dynamic tls-crypt: the switch stays only when the
    // packet passes the check under the new keys.
    bool validate_with_dynamic_tls_crypt(const ConstBuffer& packet);
    void keepalive_housekeeping();
    void flush_key_contexts();

    ProtoContextCallbackInterface* callback_;
    ProtoConfig::Ptr config_;
    SessionStats::Ptr stats_;
    std::uint32_t mode_;
    unsigned int upcoming_key_id_ = 0;
    unsigned int n_key_ids_ = 0;  // key contexts made so far
    const Time* now_;
    Time keepalive_send_at_;
    Time keepalive_deadline_ = Time::infinite();
    Time slowest_handshake_;
    KeyContextPtr primary_;
    KeyContextPtr secondary_;
    bool data_channel_deferred_ = false;
};

// The data-channel key block of a key context from its activation until its data channel is built,
// with the last role change (rekey request) that came meanwhile, applied once the instance exists.
struct DataChannelKeyHolder {
    CorvaneStaticKey key;
    bool rekey_defined = false;
    CryptoDCInstance::RekeyType rekey_type = CryptoDCInstance::ACTIVATE_PRIMARY;
};

class ProtoContext::KeyContext : public ProtoStackBase<ProtoPacket, ProtoContext::KeyContext>,
                                 public RC<thread_unsafe_refcount> {
    using Base = ProtoStackBase<ProtoPacket, ProtoContext::KeyContext>;

public:
    using Ptr = RCPtr<KeyContext>;

    enum State : int {
        STATE_UNDEF = -1,
        C_WAIT_RESET_ACK = 0,
        C_WAIT_AUTH_ACK = 1,
        S_WAIT_RESET_ACK = 2,
        S_WAIT_AUTH_ACK = 3,
        LAST_ACK_STATE = 3,  // states up to here move on once everything sent is acknowledged
        C_INITIAL = 4,
        C_WAIT_RESET = 5,
        C_WAIT_AUTH = 6,
        S_INITIAL = 7,
        S_WAIT_RESET = 8,
        S_WAIT_AUTH = 9,
        ACTIVE = 10,
    };

    enum EventType : unsigned int {
        KEV_NONE = 0,
        KEV_ACTIVE = 1,
        KEV_NEGOTIATE = 2,
        KEV_BECOME_PRIMARY = 3,
        KEV_PRIMARY_PENDING = 4,
        KEV_RENEGOTIATE = 5,
        KEV_RENEGOTIATE_FORCE = 6,
        KEV_RENEGOTIATE_QUEUE = 7,
        KEV_EXPIRE = 8,
    };

    // Largest text control message sent or received as a whole.
    static constexpr std::size_t APP_MSG_MAX = 65536;

    static const char* state_string(int state) noexcept;
    static const char* event_string(unsigned int event) noexcept;

    // `initiator`: this side starts the exchange with its reset. `cookie_mode`: a server answered the
    // client's first reset statelessly, so both windows start at message id 1.
    KeyContext(ProtoContext& p, bool initiator, bool cookie_mode);
    ~KeyContext() override;

    // Sends the own reset when the key context is in C_INITIAL or S_INITIAL.
    void start();
    // ProtoContext::activate_primary on this key context: false, and nothing changed, unless it is a
    // fresh primary and `key` is defined.
    bool activate_with_key(CorvaneStaticKey&& key);
    // When something changed: moves the state on if everything sent is acknowledged, sends what is
    // queued and the pending acknowledgements.
    void flush();
    void mark_dirty() noexcept { dirty_ = true; }
    bool dirty() const noexcept { return dirty_; }

    // Unwraps a received control packet and hands up what is now in order; true when the protection
    // accepted it. Marks the key context dirty either way; an invalidated one takes nothing.
    bool net_recv(ProtoPacket& pkt);
    // Queues a text control message for the peer: before ACTIVE it waits and leaves at activation.
    void control_send(BufferPtr&& bp);
    // Queues cleartext for the TLS session. proto_error for a message longer than APP_MSG_MAX;
    // dropped on an invalidated key context.
    void app_send(BufferPtr&& bp);

    // An auth string: big-endian 16-bit length n, then the text and a NUL (n = length + 1); the empty
    // text is the length 0 alone. proto_error "auth_string_overflow" past 65534 bytes.
    static void write_auth_string(const std::string& text, Buffer& buf);
    // Reads an auth string: nothing left reads as empty, one byte left is buffer_underflow. The NUL is
    // not checked.
    static std::string read_auth_string(Buffer& buf);
    // The same as a buffer wiped when released, its text followed by a NUL beyond its size.
    static BufferAllocated read_auth_string_buffer(Buffer& buf);

    // --- the data channel ---

    // Derives the key block and builds the data-channel instance (with compressor, data limit and the
    // MSS clamp value); nothing before activation or once built.
    void init_data_channel();
    // A tun packet in place into a data packet; emptied while the key has no usable data channel.
    void encrypt(BufferAllocated& buf);
    // A data packet in place into its payload; emptied (and counted) when it fails.
    void decrypt(BufferAllocated& buf);
    // Sends bytes the engine makes itself (keepalive ping, exit message) as a data packet.
    void send_data_channel_message(const unsigned char* data, std::size_t size);
    // The data channel's exit notification: the instance's own, else the exit message.
    void send_explicit_exit_notify();
    // A change of this key's role for its data channel; recorded until the instance exists.
    void rekey(CryptoDCInstance::RekeyType type);
    // Fills `key` with 256 bytes exported from the TLS session under `label` (RFC 5705, no context).
    // ErrorCode KEV_EXPANSION_ERROR "TLS Keying material export error".
    void export_key_material(CorvaneStaticKey& key, const std::string& label) const;
    // Computes the MSS clamp value into `c.mss_clamp` from the bound, tun MTU and overheads.
    static void calculate_mssfix(ProtoConfig& c);
    // Renegotiates this key before its data limit or packet ids run out: once, when ACTIVE and valid.
    void schedule_key_limit_renegotiation();
    KeyDataLimit* data_limit() noexcept { return data_limit_.get(); }
    bool has_data_channel() const noexcept { return static_cast<bool>(crypto_); }
    std::uint32_t tls_warnings() const noexcept { return ssl_->tls_warnings; }

    // --- key events ---

    // Acts on the scheduled event once its time has come (the current event is then set).
    void process_key_event_timeout();
    // Schedules this key's expiry.
    void prepare_expire();
    // Takes the current event and clears it.
    unsigned int take_event() noexcept { return std::exchange(current_event_, static_cast<unsigned int>(KEV_NONE)); }

    void set_state(int state);
    void set_event(unsigned int current);
    void set_event(unsigned int current, unsigned int next, Time next_time);

    int state() const noexcept { return state_; }
    unsigned int key_id() const noexcept { return key_id_; }
    unsigned int event() const noexcept { return current_event_; }
    unsigned int next_event() const noexcept { return next_event_; }
    Time next_event_time() const noexcept { return next_event_time_; }
    Time construction_time() const noexcept { return construction_time_; }
    Time activation_time() const noexcept { return reached_active_time_; }
    std::uint32_t data_channel_flags() const noexcept { return crypto_flags_; }
    bool resend_wrapped_key() const noexcept { return resend_wkc_; }

    // --- called by the reliable layer ---
    void encapsulate(std::uint32_t id, ProtoPacket& pkt);
    void generate_ack(ProtoPacket& pkt);
    std::size_t payload_limit(std::uint32_t id) const;
    void control_net_send(const Buffer& packet);
    void invalidate_callback();
    void process_reset(const ProtoPacket& pkt);
    void app_recv(BufferPtr&& bp);

    // --- called by the protection ---
    bool decapsulate(ProtoPacket& pkt);
    BufferAllocated& work_buffer() noexcept { return work_; }
    void update_last_received() { proto_.update_last_received(); }
    std::string debug_prefix() const { return proto_.debug_prefix(); }

private:
    void send_reset();
    void post_ack_action();
    void start_handshake();
    void send_auth();
    bool recv_auth_complete(BufferComplete& bc) const;
    void recv_auth(Buffer& buf);
    void process_received();
    void active();
    // The opcode of a reset of this key context from the client or the server side.
    std::uint32_t reset_opcode(bool from_server) const noexcept;

    bool data_ready() const noexcept
    {
        return state_ == ACTIVE && (crypto_flags_ & CryptoDCInstance::HAS_CRYPTO) && !invalidated();
    }
    // Returns the instance's renegotiation advice.
    bool do_encrypt(BufferAllocated& buf, bool compress_hint);
    // When this key expires: a key being replaced for its data limit soon, any other at its age limit.
    Time expire_time() const;
    void generate_datachannel_keys();
    void count_data(KeyDataLimit::Mode mode, std::uint32_t n);
    void data_limit_event(KeyDataLimit::Mode mode, KeyDataLimit::State state);

    ProtoContext& proto_;
    int state_ = STATE_UNDEF;
    unsigned int key_id_ = 0;
    std::uint32_t crypto_flags_ = 0;
    int remote_peer_id_ = -1;
    bool enable_op32_ = false;
    bool resend_wkc_ = false;
    bool dirty_ = false;
    TLSPRFInstance::Ptr tlsprf_;
    Time construction_time_;
    Time reached_active_time_;
    Time next_event_time_ = Time::infinite();
    unsigned int current_event_ = KEV_NONE;
    unsigned int next_event_ = KEV_NONE;
    std::unique_ptr<DataChannelKeyHolder> dck_;  // from activation until the data channel is built
    CryptoDCInstance::Ptr crypto_;
    Compress::Ptr compress_;
    std::unique_ptr<KeyDataLimit> data_limit_;  // 8-byte-block ciphers only
    bool key_limit_reneg_ = false;              // a renegotiation for the data limit was scheduled
    std::deque<BufferPtr> app_pre_write_queue_;  // control messages waiting for ACTIVE
    BufferComposed app_recv_buf_;                // received cleartext not yet consumed
    BufferAllocated work_;                       // tls-crypt wrap and unwrap
};

}  // namespace corvane
