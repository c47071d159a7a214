// The protocol context's timed side: key events (activation, handshake timeout, renegotiation, swap,
// expiry), the dynamic tls-crypt switch, retransmission and keepalive.
#include <algorithm>
#include <utility>

#include "core/corvane/foundation/assert.hpp"
#include "core/corvane/protocol/proto_context.hpp"

namespace corvane {

namespace {

// Exporter label fed into the primary's TLS session. Both ends have to use the identical string,
// since a different label yields different key material and neither side could then unwrap the
// other's control packets.
const char* const DYNAMIC_TLS_CRYPT_LABEL = "EXPORTER-Corvane-dynamic-tls-crypt";

}  // namespace

// One pass acts on at most one event per key context. A handler can post further events, so the
// result tells the caller whether another pass is worthwhile.
bool ProtoContext::process_events()
{
    bool did_work = false;
    if (primary_) {
        // A scheduled event fires only when no current event is waiting, so a posted event is not
        // overwritten before it has been handled.
        if (primary_->event() == KeyContext::KEV_NONE && now() >= primary_->next_event_time())
            primary_->process_key_event_timeout();
        if (primary_->event() != KeyContext::KEV_NONE) {
            process_primary_event();
            did_work = true;
        }
    }
    // Read only after the primary's handler has run, because that handler may have swapped the two
    // key contexts or started a new secondary.
    if (secondary_) {
        if (secondary_->event() == KeyContext::KEV_NONE && now() >= secondary_->next_event_time())
            secondary_->process_key_event_timeout();
        if (secondary_->event() != KeyContext::KEV_NONE) {
            process_secondary_event();
            did_work = true;
        }
    }
    return did_work;
}

void ProtoContext::process_primary_event()
{
    // Taking the event clears it before the handler runs, so an event posted during handling
    // survives for the next pass.
    switch (primary_->take_event()) {
    case KeyContext::KEV_ACTIVE:
        CRVN_LOG_AT(log_, 2, debug_prefix() << " SESSION_ACTIVE");
        primary_->rekey(CryptoDCInstance::ACTIVATE_PRIMARY);
        callback_->active(true);
        break;
    case KeyContext::KEV_NEGOTIATE:
        stats_->error(Error::HANDSHAKE_TIMEOUT);
        // A primary that misses its handshake time ends the whole attempt, whereas a secondary in
        // the same position is replaced by a new negotiation.
        disconnect(Error::HANDSHAKE_TIMEOUT);
        break;
    case KeyContext::KEV_RENEGOTIATE:
    case KeyContext::KEV_RENEGOTIATE_FORCE:
        renegotiate();
        break;
    case KeyContext::KEV_EXPIRE:
        if (secondary_ && !secondary_->invalidated()) {
            promote_secondary_to_primary();
        } else {
            stats_->error(Error::PRIMARY_EXPIRE);
            disconnect(Error::PRIMARY_EXPIRE);
        }
        break;
    default:
        break;
    }
    // After a promotion primary_ is a different key context than at the top, hence the fresh look.
    // A valid key with nothing scheduled gets its expiry here, so it cannot stay in use without a
    // time limit.
    if (primary_ && primary_->next_event() == KeyContext::KEV_NONE && !primary_->invalidated())
        primary_->prepare_expire();
}

void ProtoContext::process_secondary_event()
{
    switch (secondary_->take_event()) {
    case KeyContext::KEV_ACTIVE:
        secondary_->rekey(CryptoDCInstance::NEW_SECONDARY);
        // The replacement key is now active, so the old primary's remaining life is scheduled from
        // this point.
        if (primary_)
            primary_->prepare_expire();
        callback_->active(false);
        break;
    case KeyContext::KEV_NEGOTIATE:
        stats_->error(Error::HANDSHAKE_TIMEOUT);
        renegotiate();
        break;
    case KeyContext::KEV_PRIMARY_PENDING:
    case KeyContext::KEV_RENEGOTIATE_FORCE:
        renegotiate();
        break;
    case KeyContext::KEV_BECOME_PRIMARY:
        if (!secondary_->invalidated())
            promote_secondary_to_primary();
        break;
    case KeyContext::KEV_RENEGOTIATE_QUEUE:
        // The secondary ran into its data limit before taking over: once it is primary, the next key
        // follows shortly.
        if (primary_ && secondary_->next_event() == KeyContext::KEV_BECOME_PRIMARY &&
            secondary_->next_event_time() != Time()) {
            // With the takeover due at second 100, a client gets 101 and a server 102, so the two
            // sides do not pick the same moment.
            const Time delay = Time::seconds(is_server() ? 2 : 1);
            primary_->set_event(KeyContext::KEV_NONE, KeyContext::KEV_RENEGOTIATE_FORCE,
                                secondary_->next_event_time() + delay);
        }
        break;
    case KeyContext::KEV_EXPIRE:
        // The data channel has to hear of the deactivation while the key context still exists; the
        // reset then drops this reference, which is why the check below tests secondary_ again.
        secondary_->rekey(CryptoDCInstance::DEACTIVATE_SECONDARY);
        secondary_.reset();
        break;
    default:
        break;
    }
    if (secondary_ && secondary_->next_event() == KeyContext::KEV_NONE && !secondary_->invalidated())
        secondary_->prepare_expire();
}

void ProtoContext::renegotiate()
{
    // The switch comes before the new key starts, because the soft reset sent by start() must
    // already be wrapped under the dynamic keys that the peer checks it with. It applies only
    // while the primary is key id 0, the key made at reset.
    if ((config_->tls_crypt_mode & ProtoConfig::DYNAMIC_TLS_CRYPT) && primary_ && primary_->key_id() == 0)
        init_dynamic_tls_crypt();
    new_secondary_key(true);
    secondary_->start();
}

void ProtoContext::promote_secondary_to_primary()
{
    // The old primary is kept as the secondary until its own expiry event drops it. From here on
    // the names refer to the new roles.
    std::swap(primary_, secondary_);
    if (primary_)
        primary_->rekey(CryptoDCInstance::PRIMARY_SECONDARY_SWAP);
    if (secondary_)
        secondary_->prepare_expire();
    CRVN_LOG_AT(log_, 2, debug_prefix() << " PRIMARY_SECONDARY_SWAP");
}

void ProtoContext::init_dynamic_tls_crypt()
{
    CRVN_CHECK(primary_);
    CorvaneStaticKey key;
    primary_->export_key_material(key, DYNAMIC_TLS_CRYPT_LABEL);

    // With a configured protection its key goes into the new one too. A tls-crypt-v2 server mixes in
    // the client key of this session, which is what the client holds as its static key.
    const ProtoConfig& c = *config_;
    BufferAllocated mixed(key.key().c_data(), key.key().size(), BufAllocFlags::ZERO_ON_FREE);
    if (c.tls_auth_enabled() || (c.tls_crypt_mode & (ProtoConfig::TLS_CRYPT | ProtoConfig::TLS_CRYPT_V2))) {
        const bool v2_server = is_server() && (c.tls_crypt_mode & ProtoConfig::TLS_CRYPT_V2);
        const BufferAllocated& mix = v2_server ? prot.session_client_key : c.control_key.key();
        // Thrown before the configuration or prot is touched, so a key that is too short leaves
        // the current protection in place.
        if (mix.size() < mixed.size())
            throw BufferException(BufferException::buffer_index);
        // Byte-wise XOR, for example 0x5a with 0x0f gives 0x55. Both ends must mix in the same
        // bytes to arrive at the same key; bytes of a longer key beyond the exported size are
        // ignored.
        for (std::size_t i = 0; i < mixed.size(); ++i)
            mixed[i] ^= mix[i];
    }

    config_->set_tls_crypt_algs();
    prot.wrap_mode = ControlProtection::WRAP_TLS_CRYPT;
    prot.tag_size = config_->crypt_context->digest_size();
    // Packet ids restart in both directions together with the key. If the receive side kept its
    // old position, the peer's low new ids would look like replays.
    prot.wrap_pid_send.init(0);
    prot.wrap_pid_recv.init("SSL-CC", 0, stats_);
    prot.reset_tls_crypt(mixed);
}

bool ProtoContext::validate_with_dynamic_tls_crypt(const ConstBuffer& packet)
{
    // A forged soft reset must not change the session's keys: the switch is tried on the side and
    // undone unless the packet is valid under it.
    ControlProtection before = prot;
    // The export, the size check or the validation may throw, so prot is put back before the
    // exception travels on.
    try {
        init_dynamic_tls_crypt();
        if (prot.validate_hard_reset_v3(packet))
            return true;
    } catch (...) {
        prot = std::move(before);
        throw;
    }
    prot = std::move(before);
    return false;
}

void ProtoContext::disconnect(Error::Type reason)
{
    if (primary_)
        primary_->invalidate(reason);
    if (secondary_)
        secondary_->invalidate(reason);
}

void ProtoContext::housekeeping()
{
    if (primary_)
        primary_->retransmit();
    if (secondary_)
        secondary_->retransmit();
    // Runs after the retransmissions and also acts on due key events, so a handshake timeout or an
    // expiry takes effect before keepalive is considered.
    flush(false);
    keepalive_housekeeping();
}

Time ProtoContext::next_housekeeping() const
{
    if (invalidated())
        return Time();
    // The earliest deadline wins: with a ping due at 110, the receive deadline at 160 and a
    // retransmission at 104, the result is 104.
    Time t = std::min(keepalive_send_at_, keepalive_deadline_);
    for (const KeyContextPtr* kc : {&primary_, &secondary_}) {
        if (*kc)
            t = std::min({t, (*kc)->next_retransmit(), (*kc)->next_event_time()});
    }
    return t;
}

bool ProtoContext::invalidated() const noexcept
{
    // Only the primary counts: an invalidated secondary alone does not end the session, and
    // without a primary the answer is false.
    return primary_ && primary_->invalidated();
}

void ProtoContext::keepalive_housekeeping()
{
    const Time t = now();
    if (t >= keepalive_send_at_ && primary_) {
        primary_->send_data_channel_message(KEEPALIVE_MESSAGE, sizeof KEEPALIVE_MESSAGE);
        update_last_sent();
    }
    // Tested independently of the ping and against the same time value, so one call can both send
    // a ping and time the session out.
    if (t >= keepalive_deadline_) {
        stats_->error(Error::KEEPALIVE_TIMEOUT);
        disconnect(Error::KEEPALIVE_TIMEOUT);
    }
}

void ProtoContext::refresh_keepalive_deadlines()
{
    update_last_received();
    // Taking the minimum can only bring the ping forward: at time 100 with a ping due at 150, a
    // new interval of 10 gives 110, while an interval of 60 leaves 150.
    keepalive_send_at_ = std::min(keepalive_send_at_, now() + config_->keepalive_ping);
}

void ProtoContext::init_data_channel()
{
    data_channel_deferred_ = false;
    if (primary_)
        primary_->init_data_channel();
    if (secondary_)
        secondary_->init_data_channel();
}

std::uint32_t ProtoContext::get_tls_warnings() const
{
    if (primary_)
        return primary_->tls_warnings();
    // Zero is also what a session without warnings returns, so the log line is what tells the two
    // cases apart.
    CRVN_LOG("TLS: primary key context uninitialized. Can't retrieve TLS warnings");
    return 0;
}

}  // namespace corvane
