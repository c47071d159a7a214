/*
 * Runs the keys of one tunnel session: it holds a primary and at times a secondary key context and
 * routes each packet to the one its key id names. A session begins with reset, which builds the
 * primary, followed by start or activate_primary. An incoming packet is first classified by
 * packet_type, and that result is then passed to control_net_recv or data_decrypt. Outgoing data
 * and control messages use the primary. Both directions share the two key pointers, the upcoming
 * key id and the keepalive times.
 */
#include "core/corvane/protocol/proto_context.hpp"

#include <cstring>
#include <utility>

#include "core/corvane/foundation/assert.hpp"

namespace corvane {

namespace {

// Checks the factory before using it, since the constructor calls this from its initialiser list,
// ahead of the checks in its body.
std::uint32_t factory_mode(const ProtoConfig& c)
{
    CRVN_CHECK(c.tls_factory);
    return c.tls_factory->mode();
}

}  // namespace

const unsigned char ProtoContext::KEEPALIVE_MESSAGE[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                                           0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};

// `config` is moved into config_, so mode_ and now_ read config_, while prot, which needs `config`
// itself, has to be initialised before that move.
ProtoContext::ProtoContext(ProtoContextCallbackInterface* cb, ProtoConfig::Ptr config, SessionStats::Ptr stats)
    : prot(config, stats, factory_mode(*config) == 1),
      callback_(cb),
      config_(std::move(config)),
      stats_(std::move(stats)),
      mode_(factory_mode(*config_)),
      now_(config_->now)
{
    CRVN_CHECK(callback_ && now_);
}

ProtoContext::~ProtoContext() = default;

void ProtoContext::reset(const ProtoSessionID& cookie)
{
    data_channel_deferred_ = config_->data_channel_deferred;
    // Has to happen while the old primary still exists, as the data channel is told through it to
    // drop its keys.
    if (primary_)
        primary_->rekey(CryptoDCInstance::DEACTIVATE_ALL);
    secondary_.reset();
    primary_.reset();
    // Numbering starts over; control_net_recv recognises the session's first primary key by id 0.
    upcoming_key_id_ = 0;
    prot.reset(cookie);
    primary_.reset(new KeyContext(*this, !is_server(), cookie.defined()));
    CRVN_LOG_AT(log_, 2, debug_prefix() << " New KeyContext PRIMARY id=" << primary_->key_id());
    // No receive timeout can strike between reset and start; start or activate_primary sets the
    // first real deadline.
    keepalive_deadline_ = Time::infinite();
    update_last_sent();
}

void ProtoContext::start(const ProtoSessionID& cookie)
{
    if (!primary_)
        throw proto_error("start: no primary key");
    // With a cookie the key is moved to S_WAIT_RESET_ACK and marked dirty before start(), so
    // start() already finds it in that state.
    if (cookie.defined()) {
        primary_->set_state(KeyContext::S_WAIT_RESET_ACK);
        primary_->mark_dirty();
    }
    primary_->start();
    update_last_received();
}

void ProtoContext::activate_primary(const ProtoSessionID& peer_session_id, CorvaneStaticKey&& key)
{
    // Evaluated left to right: the key is handed over only if there is a primary and a defined
    // peer id. The peer id is stored only after activation succeeded.
    if (!primary_ || !peer_session_id.defined() || !primary_->activate_with_key(std::move(key)))
        throw proto_error("activate_primary: primary not fresh");
    prot.peer_session_id = peer_session_id;
    update_last_received();
}

void ProtoContext::flush(bool control_channel)
{
    if (control_channel)
        flush_key_contexts();
    // Handling events can give the key contexts something new to send, so they are flushed after
    // each round until process_events reports nothing more. With control_channel false, nothing is
    // flushed unless an event occurred.
    while (process_events())
        flush_key_contexts();
}

void ProtoContext::flush_key_contexts()
{
    if (primary_)
        primary_->flush();
    if (secondary_)
        secondary_->flush();
}

// Packets that are empty, too short, of unknown opcode or a reset from the wrong side return `pt`
// before an opcode or flags are set.
ProtoContext::PacketType ProtoContext::packet_type(const Buffer& buf) const
{
    PacketType pt;
    if (buf.empty())
        return pt;
    const unsigned char op = buf[0];
    const std::uint32_t opcode = op_opcode(op);
    const unsigned int key_id = op_key_id(op);
    unsigned int flags = 0;
    switch (opcode) {
    case SOFT_RESET_V1:
    case CONTROL_V1:
    case ACK_V1:
        flags = PacketType::CONTROL;
        break;
    case P_DATA_V1:
        break;
    case P_DATA_V2: {
        if (buf.size() < 4)
            return pt;
        // The three bytes after the opcode byte, most significant first: 00 01 2C gives 300. The
        // value 0xFFFFFF leaves pt.peer_id at its default.
        const std::uint32_t peer_id = (std::uint32_t{buf[1]} << 16) | (std::uint32_t{buf[2]} << 8) | buf[3];
        if (peer_id != 0xFFFFFF)
            pt.peer_id = static_cast<int>(peer_id);
        break;
    }
    case HARD_RESET_CLIENT_V2:
    case HARD_RESET_CLIENT_V3:
        if (!is_server())
            return pt;
        flags = PacketType::CONTROL;
        break;
    case HARD_RESET_SERVER_V2:
        if (is_server())
            return pt;
        flags = PacketType::CONTROL;
        break;
    case CONTROL_WKC_V1:
        // A tls-crypt-v2 client sends it when the server's reset asked for its wrapped key again.
        flags = PacketType::CONTROL;
        break;
    default:
        return pt;
    }
    pt.opcode = static_cast<int>(opcode);
    // With primary 1, no secondary and upcoming id 2, a soft reset for id 2 counts as a new key,
    // while other packets for id 2 stay without DEFINED and the selectors throw for them. Once a
    // secondary with id 2 exists, a repeated soft reset matches it instead and starts no further
    // key.
    if (primary_ && key_id == primary_->key_id())
        flags |= PacketType::DEFINED;
    else if (secondary_ && key_id == secondary_->key_id())
        flags |= PacketType::DEFINED | PacketType::SECONDARY;
    else if (opcode == SOFT_RESET_V1 && key_id == upcoming_key_id_)
        flags |= PacketType::DEFINED | PacketType::SECONDARY | PacketType::SOFT_RESET;
    pt.flags = flags;
    return pt;
}

bool ProtoContext::control_net_recv(const PacketType& type, BufferAllocated&& buf)
{
    // Takes over the caller's buffer, which is therefore gone even when the result is false.
    ProtoPacket pkt(static_cast<std::uint32_t>(type.opcode), BufferPtr(new BufferAllocatedRc(std::move(buf))));
    if (type.is_soft_reset()) {
        // The peer starts a new key: nothing is kept for it unless its packet passes the checks. The
        // first renegotiation after dynamic tls-crypt was agreed comes under the exported keys.
        const bool dynamic =
            (config_->tls_crypt_mode & ProtoConfig::DYNAMIC_TLS_CRYPT) && primary_ && primary_->key_id() == 0;
        if (!(dynamic ? validate_with_dynamic_tls_crypt(pkt.buffer()) : prot.validate_hard_reset_v3(pkt.buffer())))
            return false;
        // Must precede the selection below, because the packet's flags already name the secondary.
        // A secondary that existed before is replaced.
        new_secondary_key(false);
    }
    return select_control_key_context(type).net_recv(pkt);
}

ProtoContext::KeyContext& ProtoContext::select_control_key_context(const PacketType& type)
{
    // SOFT_RESET is masked out, so the packet that opened a new key still compares equal to the
    // secondary pattern.
    const unsigned int select = type.flags & (PacketType::DEFINED | PacketType::CONTROL | PacketType::SECONDARY);
    if (select == (PacketType::DEFINED | PacketType::CONTROL | PacketType::SECONDARY) && secondary_)
        return *secondary_;
    if (select == (PacketType::DEFINED | PacketType::CONTROL) && primary_)
        return *primary_;
    throw select_key_context_error();
}

ProtoContext::KeyContext& ProtoContext::select_data_key_context(const PacketType& type)
{
    // CONTROL is part of the mask so that a control packet can never match a data pattern.
    const unsigned int select = type.flags & (PacketType::DEFINED | PacketType::CONTROL | PacketType::SECONDARY);
    if (select == (PacketType::DEFINED | PacketType::SECONDARY) && secondary_)
        return *secondary_;
    if (select == PacketType::DEFINED && primary_)
        return *primary_;
    throw select_key_context_error();
}

bool ProtoContext::data_decrypt(const PacketType& type, BufferAllocated& buf)
{
    select_data_key_context(type).decrypt(buf);
    // An empty result counts as nothing received, so it does not push back the receive timeout.
    if (buf.empty())
        return false;
    update_last_received();
    // A keepalive has already moved the deadline and carries no tunnel data. It returns true with
    // an empty buffer, so callers must expect that combination. The single-byte test spares most
    // packets the full comparison.
    if (buf.size() >= sizeof KEEPALIVE_MESSAGE && buf[0] == KEEPALIVE_MESSAGE[0] &&
        std::memcmp(buf.c_data(), KEEPALIVE_MESSAGE, sizeof KEEPALIVE_MESSAGE) == 0)
        buf.clear();
    return true;
}

void ProtoContext::data_encrypt(BufferAllocated& buf)
{
    if (!primary_)
        throw proto_error("data_encrypt: no primary key");
    primary_->encrypt(buf);
}

ProtoContext::KeyContext& ProtoContext::select_control_send_context()
{
    CRVN_LOG_AT(log_, 2, debug_prefix() << " CONTROL SEND");
    if (!primary_)
        throw proto_error("select_control_send_context: no primary key");
    return *primary_;
}

void ProtoContext::control_send(const std::string& text)
{
    KeyContext& kc = select_control_send_context();
    // The message goes out with a terminating NUL but not with a second one: "EXIT" is sent as 5
    // bytes, and an empty text as a single NUL.
    const bool has_nul = !text.empty() && text.back() == '\0';
    BufferPtr buf(new BufferAllocatedRc(text.size() + 1, 0));
    buf->write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (!has_nul)
        buf->push_back(0);
    kc.control_send(std::move(buf));
}

void ProtoContext::send_explicit_exit_notify()
{
    if (is_server() || !config_->protocol.is_udp() || !primary_)
        return;
    if (config_->cc_exit) {
        control_send("EXIT");
        // control_send only hands the message to the key context; flushing at once avoids waiting
        // for the next regular flush while the session is ending.
        primary_->flush();
    } else {
        primary_->send_explicit_exit_notify();
    }
}

void ProtoContext::new_secondary_key(bool initiator)
{
    secondary_.reset(new KeyContext(*this, initiator, false));
    CRVN_LOG_AT(log_, 2,
                debug_prefix() << " New KeyContext SECONDARY id=" << secondary_->key_id()
                               << (initiator ? " local-triggered" : " remote-triggered"));
}

void ProtoContext::update_last_received()
{
    // The timeouts are read from the configuration on each call, so pushed values apply from the
    // next received packet on. Until the primary is ACTIVE, the early timeout is used.
    const bool active = primary_ && primary_->state() == KeyContext::ACTIVE;
    keepalive_deadline_ = now() + (active ? config_->keepalive_timeout : config_->keepalive_timeout_early);
}

void ProtoContext::update_last_sent()
{
    keepalive_send_at_ = now() + config_->keepalive_ping;
}

std::string ProtoContext::debug_prefix() const
{
    // A client with primary 1 and secondary 2 yields the raw time followed by " CLIENT[1/2]";
    // without keys the brackets are empty.
    std::string p = std::to_string(now().raw());
    p += is_server() ? " SERVER[" : " CLIENT[";
    if (primary_)
        p += std::to_string(primary_->key_id());
    if (secondary_)
        p += "/" + std::to_string(secondary_->key_id());
    p += "]";
    return p;
}

}  // namespace corvane
