#include <cstring>
#include <memory>
#include <utility>

#include "core/corvane/foundation/assert.hpp"
#include "core/corvane/protocol/proto_context.hpp"

namespace corvane {

namespace {

using Logging = ProtoConfig::Logging;

// The key-method-2 message starts with four zero bytes and the key method.
constexpr unsigned char AUTH_PREFIX[5] = {0, 0, 0, 0, 2};

// Whole seconds from `now` until `t` for the log: 0 once it has come, -1 for never.
std::int32_t seconds_until(Time t, Time now) noexcept
{
    if (t.is_infinite())
        return -1;
    return static_cast<std::int32_t>((t - now).raw() / Time::prec);
}

}  // namespace

const char* ProtoContext::KeyContext::state_string(int state) noexcept
{
    static const char* const names[] = {
        "C_WAIT_RESET_ACK", "C_WAIT_AUTH_ACK", "S_WAIT_RESET_ACK", "S_WAIT_AUTH_ACK", "C_INITIAL", "C_WAIT_RESET",
        "C_WAIT_AUTH",      "S_INITIAL",       "S_WAIT_RESET",     "S_WAIT_AUTH",     "ACTIVE",
    };
    if (state < 0 || state > ACTIVE)
        return "STATE_UNDEF";
    return names[state];
}

const char* ProtoContext::KeyContext::event_string(unsigned int event) noexcept
{
    static const char* const names[] = {
        "KEV_NONE",        "KEV_ACTIVE",            "KEV_NEGOTIATE",         "KEV_BECOME_PRIMARY", "KEV_PRIMARY_PENDING",
        "KEV_RENEGOTIATE", "KEV_RENEGOTIATE_FORCE", "KEV_RENEGOTIATE_QUEUE", "KEV_EXPIRE",
    };
    if (event > KEV_EXPIRE)
        return "KEV_?";
    return names[event];
}

ProtoContext::KeyContext::KeyContext(ProtoContext& p, bool initiator, bool cookie_mode)
    : Base(p.config_->tls_factory->ssl(), *p.config_, p.stats_, cookie_mode), proto_(p)
{
    const ProtoConfig& c = *p.config_;
    CRVN_CHECK(c.tls_prf_factory);
    tlsprf_ = c.tls_prf_factory->new_obj(p.is_server());

    // Key ids run 0, 1, ..., 7, 1, 2, ...: 0 is only ever the first key of a session.
    key_id_ = p.upcoming_key_id_;
    p.upcoming_key_id_ = (key_id_ + 1) % 8;
    if (p.upcoming_key_id_ == 0)
        p.upcoming_key_id_ = 1;
    ++p.n_key_ids_;

    if (p.is_server())
        set_state(initiator ? S_INITIAL : S_WAIT_RESET);
    else
        set_state(initiator ? C_INITIAL : C_WAIT_RESET);

    enable_op32_ = c.peer_id_set;
    remote_peer_id_ = c.peer_id;

    // The handshake window bounds the whole negotiation of the key.
    construction_time_ = now();
    set_event(KEV_NONE, KEV_NEGOTIATE, construction_time_ + c.hand_window);
}

ProtoContext::KeyContext::~KeyContext() = default;

void ProtoContext::KeyContext::start()
{
    if (state_ != C_INITIAL && state_ != S_INITIAL)
        return;
    send_reset();
    // A client that did not start a renegotiation answers the peer's reset without one of its own, so a
    // server initiator waits for the acknowledgement of its reset rather than for a reset.
    set_state(state_ == C_INITIAL ? C_WAIT_RESET : S_WAIT_RESET_ACK);
    dirty_ = true;
}

bool ProtoContext::KeyContext::activate_with_key(CorvaneStaticKey&& key)
{
    // Neither started (the client's first state) nor past waiting for the peer's reset (the server's).
    const bool fresh = key_id_ == 0 && state_ == (proto_.is_server() ? S_WAIT_RESET : C_INITIAL) && !invalidated();
    if (!fresh || !key.defined())
        return false;
    ssl_->start_handshake();
    ssl_started_ = true;
    // The data channel is built from this key block instead of one derived from exchanged sources.
    dck_ = std::make_unique<DataChannelKeyHolder>();
    dck_->key = std::move(key);
    active();
    set_state(ACTIVE);
    return true;
}

void ProtoContext::KeyContext::flush()
{
    if (!dirty_)
        return;
    // While a received packet is handed up, the stack sends nothing (its own flush returns at once). A
    // message that the receiver answers from inside that delivery must keep the mark, so that the flush
    // after the packet sends it instead of leaving it queued until some later packet.
    if (up_stack_reentry_level_ != 0)
        return;
    post_ack_action();
    Base::flush();
    send_pending_acks();
    dirty_ = false;
}

bool ProtoContext::KeyContext::net_recv(ProtoPacket& pkt)
{
    dirty_ = true;
    if (invalidated())
        return false;
    struct Nesting {
        int& level;
        explicit Nesting(int& l) : level(l) { ++level; }
        ~Nesting() { --level; }
    } nesting(up_stack_reentry_level_);
    const bool accepted = decapsulate(pkt);
    if (accepted)
        up_stack();
    return accepted;
}

void ProtoContext::KeyContext::control_send(BufferPtr&& bp)
{
    if (state_ == ACTIVE) {
        app_send(std::move(bp));
        dirty_ = true;
    } else {
        app_pre_write_queue_.push_back(std::move(bp));
    }
}

void ProtoContext::KeyContext::app_send(BufferPtr&& bp)
{
    if (bp->size() > APP_MSG_MAX)
        throw proto_error("app_send: sent control message is too large");
    if (invalidated())
        return;
    app_write_queue_.push_back(std::move(bp));
}

void ProtoContext::KeyContext::app_recv(BufferPtr&& bp)
{
    app_recv_buf_.put(std::move(bp));
    if (app_recv_buf_.size() > APP_MSG_MAX)
        throw proto_error("app_recv: received control message is too large");
    process_received();
}

// Consumes the peer's auth message once it is whole, then delivers text messages while the state
// allows. Bytes behind the auth message stay, so that a message the peer sent right after it (such as
// an authentication failure) is not lost: a server delivers it at once, a client at activation.
void ProtoContext::KeyContext::process_received()
{
    if (state_ == C_WAIT_AUTH || state_ == S_WAIT_AUTH) {
        BufferComposed::Complete reader = app_recv_buf_.complete();
        if (!recv_auth_complete(reader))
            return;
        BufferPtr msg = app_recv_buf_.join(0, 0, true);
        app_recv_buf_.clear();
        recv_auth(*msg);
        if (!msg->empty())
            app_recv_buf_.put(std::move(msg));
        if (state_ == C_WAIT_AUTH) {
            set_state(C_WAIT_AUTH_ACK);
            return;
        }
        send_auth();
        set_state(S_WAIT_AUTH_ACK);
    }
    if ((state_ == ACTIVE || state_ == S_WAIT_AUTH_ACK) && app_recv_buf_.contains_nul()) {
        BufferPtr msg = app_recv_buf_.join(0, 0, true);
        app_recv_buf_.clear();
        proto_.callback_->control_recv(std::move(msg));
    }
}

void ProtoContext::KeyContext::write_auth_string(const std::string& text, Buffer& buf)
{
    if (text.empty()) {
        buf.push_back(0);
        buf.push_back(0);
        return;
    }
    const std::size_t n = text.size() + 1;
    if (n > 0xFFFF)
        throw proto_error("auth_string_overflow");
    buf.push_back(static_cast<unsigned char>(n >> 8));
    buf.push_back(static_cast<unsigned char>(n & 0xFF));
    buf.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    buf.push_back(0);
}

namespace {

// The length of the next auth string, 0 for none or empty; the window then stands on its bytes.
std::size_t auth_string_length(Buffer& buf)
{
    if (buf.empty())
        return 0;
    const std::size_t n = buf.read_u16();  // buffer_underflow with one byte left
    if (n > buf.size())
        throw BufferException(BufferException::buffer_underflow);
    return n;
}

}  // namespace

std::string ProtoContext::KeyContext::read_auth_string(Buffer& buf)
{
    const std::size_t n = auth_string_length(buf);
    if (n == 0)
        return {};
    std::string text(reinterpret_cast<const char*>(buf.c_data()), n - 1);
    buf.advance(n);
    return text;
}

BufferAllocated ProtoContext::KeyContext::read_auth_string_buffer(Buffer& buf)
{
    const std::size_t n = auth_string_length(buf);
    BufferAllocated out(n, BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::MAY_GROW);
    if (n == 0)
        return out;
    out.write(buf.c_data(), n - 1);
    out.push_back(0);
    out.set_size(n - 1);
    buf.advance(n);
    return out;
}

void ProtoContext::KeyContext::set_state(int state)
{
    CRVN_LOG_AT(Logging::log_, 2,
                proto_.debug_prefix() << " KeyContext[" << key_id_ << "] " << state_string(state_) << " -> "
                                      << state_string(state));
    state_ = state;
}

void ProtoContext::KeyContext::set_event(unsigned int current)
{
    CRVN_LOG_AT(Logging::log_, 2,
                proto_.debug_prefix() << " KeyContext[" << key_id_ << "] " << event_string(current));
    current_event_ = current;
}

void ProtoContext::KeyContext::set_event(unsigned int current, unsigned int next, Time next_time)
{
    CRVN_LOG_AT(Logging::log_, 2,
                proto_.debug_prefix() << " KeyContext[" << key_id_ << "] " << event_string(current) << " -> "
                                      << event_string(next) << "(" << seconds_until(next_time, now()) << ")");
    current_event_ = current;
    // An invalidated key context keeps no timed event. One armed after it (the expiry that a secondary
    // coming up schedules for the primary, in the same flush that found the primary expired) would be
    // due at once and be due again after every turn: the flush would never end.
    if (invalidated())
        return;
    next_event_ = next;
    next_event_time_ = next_time;
}

std::uint32_t ProtoContext::KeyContext::reset_opcode(bool from_server) const noexcept
{
    if (key_id_ != 0)
        return SOFT_RESET_V1;
    if (from_server)
        return HARD_RESET_SERVER_V2;
    return proto_.prot.wrap_mode == ControlProtection::WRAP_TLS_CRYPT_V2 ? HARD_RESET_CLIENT_V3
                                                                         : HARD_RESET_CLIENT_V2;
}

void ProtoContext::KeyContext::send_reset()
{
    BufferPtr buf(new BufferAllocatedRc());
    frame_->context(Frame::WRITE_HARD_RESET).prepare_buffer(*buf);
    if (invalidated())
        return;
    const std::uint16_t flags = proto_.config().server_early_neg_flags;
    if (proto_.is_server() && key_id_ == 0 && flags != 0) {
        const unsigned char entry[] = {0, 1, 0, 2, static_cast<unsigned char>(flags >> 8),
                                       static_cast<unsigned char>(flags & 0xff)};
        buf->write(entry, sizeof(entry));
    }
    raw_write_queue_.emplace_back(reset_opcode(proto_.is_server()), std::move(buf));
}

void ProtoContext::KeyContext::process_reset(const ProtoPacket& pkt)
{
    if (pkt.opcode() != reset_opcode(!proto_.is_server()))
        return;
    if (state_ == S_WAIT_RESET) {
        send_reset();
        set_state(S_WAIT_RESET_ACK);
        return;
    }
    if (state_ != C_WAIT_RESET)
        return;
    set_state(C_WAIT_RESET_ACK);

    // The server's early-negotiation entries: type, length, value; type 1 holds a flag word.
    ConstBuffer payload(pkt.buffer().c_data(), pkt.buffer().size(), true);
    while (payload.size() >= 4) {
        const std::uint16_t type = payload.read_u16();
        const std::uint16_t len = payload.read_u16();
        if (len > payload.size() || (type == 1 && len != 2)) {
            invalidate(Error::EARLY_NEG_INVALID);
            return;
        }
        ConstBuffer value = payload.read_window(len);
        if (type == 1 && (value.read_u16() & 1))
            resend_wkc_ = true;
    }
    if (!payload.empty())
        invalidate(Error::EARLY_NEG_INVALID);
}

void ProtoContext::KeyContext::post_ack_action()
{
    // A reset still waiting for room in the send window is in flight too: a server that starts a
    // renegotiation must not start TLS before the peer has its reset.
    if (state_ > LAST_ACK_STATE || rel_send_.n_unacked() != 0 || !raw_write_queue_.empty())
        return;
    switch (state_) {
    case C_WAIT_RESET_ACK:
        start_handshake();
        send_auth();
        set_state(C_WAIT_AUTH);
        break;
    case S_WAIT_RESET_ACK:
        start_handshake();
        set_state(S_WAIT_AUTH);
        break;
    case C_WAIT_AUTH_ACK:
    case S_WAIT_AUTH_ACK:
        active();
        set_state(ACTIVE);
        break;
    default:
        return;
    }
    // Cleartext that arrived before this state could take it.
    if (!app_recv_buf_.empty())
        process_received();
}

void ProtoContext::KeyContext::start_handshake()
{
    if (invalidated())
        return;
    ssl_->start_handshake();
    ssl_started_ = true;
    up_stack();
}

void ProtoContext::KeyContext::send_auth()
{
    const ProtoConfig& c = *proto_.config_;
    BufferPtr buf(new BufferAllocatedRc());
    frame_->context(Frame::WRITE_SSL_CLEARTEXT).prepare_buffer(*buf);
    // The key source and, from a client, the credentials are secrets: wipe every copy of the storage.
    buf->or_flags(BufAllocFlags::ZERO_ON_FREE);
    buf->write(AUTH_PREFIX, sizeof AUTH_PREFIX);
    CRVN_CHECK(c.strong_rng);
    tlsprf_->randomize_own(*c.strong_rng);
    tlsprf_->write_own(*buf);
    const std::string options = proto_.config_->options_string();
    write_auth_string(options, *buf);
    if (!proto_.is_server()) {
        CRVN_LOG_AT(Logging::log_, 1, "Tunnel Options:" << options);
        if (c.send_credentials) {
            proto_.callback_->client_auth(*buf);
        } else {
            write_auth_string("", *buf);
            write_auth_string("", *buf);
        }
        write_auth_string(c.peer_info_string(proto_.callback_->supports_epoch_data()), *buf);
    }
    app_send(std::move(buf));
    dirty_ = true;
}

bool ProtoContext::KeyContext::recv_auth_complete(BufferComplete& bc) const
{
    if (!bc.advance(sizeof AUTH_PREFIX) || !tlsprf_->peer_complete(bc) || !bc.advance_string())
        return false;
    if (proto_.is_server())
        return bc.advance_string() && bc.advance_string() && bc.advance_string();
    return true;
}

void ProtoContext::KeyContext::recv_auth(Buffer& buf)
{
    unsigned char prefix[sizeof AUTH_PREFIX];
    buf.read(prefix, sizeof prefix);
    if (std::memcmp(prefix, AUTH_PREFIX, sizeof prefix) != 0)
        throw proto_error("bad_auth_prefix");
    tlsprf_->read_peer(buf);
    read_auth_string(buf);  // the peer's options string: not compared
    if (!proto_.is_server())
        return;
    const std::string username = read_auth_string(buf);
    const BufferAllocated password = read_auth_string_buffer(buf);
    const std::string peer_info = read_auth_string(buf);
    proto_.callback_->server_auth(username, password, peer_info, ssl_->auth_cert());
}

void ProtoContext::KeyContext::active()
{
    CRVN_LOG_AT(Logging::log_, 1, "SSL Handshake: " << ssl_->ssl_handshake_details());
    // The key block waits here until the data channel is built (now, or after the push when deferred);
    // a key context activated without a negotiation holds its given key block already.
    if (!dck_)
        dck_ = std::make_unique<DataChannelKeyHolder>();
    if (!proto_.data_channel_deferred_)
        init_data_channel();
    while (!app_pre_write_queue_.empty()) {
        app_send(std::move(app_pre_write_queue_.front()));
        app_pre_write_queue_.pop_front();
        dirty_ = true;
    }
    reached_active_time_ = now();
    const Time took = reached_active_time_ - construction_time_;
    if (took > proto_.slowest_handshake_)
        proto_.slowest_handshake_ = took;
    set_event(KEV_ACTIVE, KEV_BECOME_PRIMARY, reached_active_time_ + proto_.config_->become_primary);
}

void ProtoContext::KeyContext::invalidate_callback()
{
    reached_active_time_ = Time();
    next_event_ = KEV_NONE;
    next_event_time_ = Time::infinite();
}

void ProtoContext::KeyContext::encapsulate(std::uint32_t id, ProtoPacket& pkt)
{
    proto_.prot.encapsulate(id, pkt, acks(), key_id_, resend_wkc_, work_);
}

void ProtoContext::KeyContext::generate_ack(ProtoPacket& pkt)
{
    proto_.prot.generate_ack(pkt.buffer(), acks(), key_id_, work_);
}

std::size_t ProtoContext::KeyContext::payload_limit(std::uint32_t id) const
{
    return proto_.prot.payload_limit(id, resend_wkc_);
}

void ProtoContext::KeyContext::control_net_send(const Buffer& packet)
{
    proto_.callback_->control_net_send(packet);
}

bool ProtoContext::KeyContext::decapsulate(ProtoPacket& pkt)
{
    return proto_.prot.decapsulate(*this, pkt);
}

}  // namespace corvane
