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
#include <string>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/protocol/buffer_composed.hpp"
#include "core/corvane/protocol/control_protection.hpp"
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
    // Lets the key contexts that have work send it (control_channel: after a control packet or
    // message).
    void flush(bool control_channel);

    // Classifies a packet from the transport by its op byte and the key contexts present.
    PacketType packet_type(const Buffer& buf) const;
    // Hands a control packet (classified by packet_type) to its key context: true when its protection
    // accepted it. A peer's soft reset that passes the stateless check makes a new secondary.
    bool control_net_recv(const PacketType& type, BufferAllocated&& buf);

    void update_last_received();
    void update_last_sent();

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
    std::deque<BufferPtr> app_pre_write_queue_;  // control messages waiting for ACTIVE
    BufferComposed app_recv_buf_;                // received cleartext not yet consumed
    BufferAllocated work_;                       // tls-crypt wrap and unwrap
};

}  // namespace corvane
