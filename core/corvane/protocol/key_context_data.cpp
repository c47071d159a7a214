// The data-channel side of a key context: key block, data-channel instance, data limit, MSS clamp
// value, the per-packet encrypt and decrypt steps; and the key's timed events.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/protocol/data_channel_buffer.hpp"
#include "core/corvane/protocol/mssfix.hpp"
#include "core/corvane/protocol/proto_context.hpp"
#include "core/corvane/protocol/proto_packet.hpp"

namespace corvane {

namespace {

using Logging = ProtoConfig::Logging;

const char* const DATA_KEYS_LABEL = "EXPORTER-Corvane-datakeys";
// Bytes per direction and key for ciphers with an 8-byte block.
constexpr std::uint32_t DATA_LIMIT_RED = 48000000;

// The exit message: the occ marker and the exit opcode.
const unsigned char OCC_EXIT_MESSAGE[17] = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81, 0x2d,
                                            0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c, 0x06};

// A slice of the key block in a 64-byte buffer of its own, wiped when released.
BufferAllocated slice_copy(const CorvaneStaticKey& key, CorvaneStaticKey::Use use, CorvaneStaticKey::Direction dir)
{
    const ConstBuffer s = key.slice(use, dir);
    return BufferAllocated(s.c_data(), s.size(), BufAllocFlags::ZERO_ON_FREE);
}

}  // namespace

// --- key events ---

void ProtoContext::KeyContext::process_key_event_timeout()
{
    // At most one event is handled per call, the one armed as next_event_. The cases that report
    // an error use the one-argument set_event, which changes the current event and leaves the
    // armed one as it is.
    const Time t = now();
    if (t < next_event_time_)
        return;
    const ProtoConfig& c = *proto_.config_;
    switch (next_event_) {
    case KEV_NEGOTIATE:
        // The handshake window ran out.
        error(Error::KEV_NEGOTIATE_ERROR);
        set_event(KEV_NEGOTIATE);
        break;
    // Servers, keys without a data limit and the session's first key (id 0) skip the wait. Their
    // renegotiation is timed from construction: with a reneg_interval of 3600 s, a key that
    // becomes primary at 60 s renegotiates at 3600 s, not 3660 s.
    case KEV_BECOME_PRIMARY:
        // A client waits, within limits, until the peer has used a new data-limited key before
        // switching to it.
        if (!proto_.is_server() && data_limit_ && key_id_ != 0 && data_limit_->state(KeyDataLimit::Decrypt) < KeyDataLimit::Green)
            set_event(KEV_NONE, KEV_PRIMARY_PENDING, t + c.hand_window + c.hand_window);
        else
            set_event(KEV_BECOME_PRIMARY, KEV_RENEGOTIATE, construction_time_ + c.reneg_interval);
        break;
    // Reached when two handshake windows pass before the decrypt side turns Green; otherwise
    // data_limit_event has already replaced this event with KEV_BECOME_PRIMARY.
    case KEV_PRIMARY_PENDING:
        error(Error::KEV_PENDING_ERROR);
        set_event(KEV_PRIMARY_PENDING);
        break;
    case KEV_RENEGOTIATE:
    case KEV_RENEGOTIATE_FORCE:
        // next_event_ is passed by value, so the current event still records which of the two
        // renegotiation kinds came due although the call overwrites next_event_.
        set_event(next_event_, KEV_EXPIRE, expire_time());
        break;
    case KEV_EXPIRE:
        error(Error::N_KEV_EXPIRE);
        set_event(KEV_EXPIRE);
        break;
    default:
        break;
    }
}

// With a 60 s handshake window and a 3600 s expire_interval, a key built at 0 expires at 3600 s
// whenever this is called; once key_limit_reneg_ is set, a call at 1000 s gives 1120 s.
Time ProtoContext::KeyContext::expire_time() const
{
    const ProtoConfig& c = *proto_.config_;
    // A key that is being replaced for its data limit has only to outlive the next handshake.
    return key_limit_reneg_ ? now() + c.hand_window + c.hand_window : construction_time_ + c.expire_interval;
}

// Replaces whatever event was armed, so a pending become-primary or renegotiation is dropped. On
// an invalidated key set_event arms nothing.
void ProtoContext::KeyContext::prepare_expire()
{
    set_event(KEV_NONE, KEV_EXPIRE, expire_time());
}

// --- key material ---

void ProtoContext::KeyContext::export_key_material(CorvaneStaticKey& key, const std::string& label) const
{
    BufferAllocated out(CorvaneStaticKey::KEY_SIZE,
                        BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::ZERO_ON_ALLOC | BufAllocFlags::START_FULL);
    // The exporter fills exactly out.size() bytes, so the buffer has to start at full size. A
    // failed export throws before key is touched.
    if (!ssl_->export_keying_material(label, out.data(), out.size()))
        throw ErrorCode(Error::KEV_EXPANSION_ERROR, true, "TLS Keying material export error");
    key.set(std::move(out));
}

void ProtoContext::KeyContext::generate_datachannel_keys()
{
    const ProtoConfig& c = *proto_.config_;
    const std::uint32_t method = c.dc_settings.key_derivation();
    CorvaneStaticKey key;
    if (method == KeyDerivation::TLS_EKM)
        export_key_material(key, DATA_KEYS_LABEL);
    else
        tlsprf_->expand_keys(key, proto_.prot.local_session_id, proto_.prot.peer_session_id);
    // The exchanged sources are erased whichever derivation ran, so expand_keys has to come before
    // this.
    tlsprf_->erase();
    // Which derivation made the key, never the key itself.
    CRVN_LOG_AT(Logging::log_, 2,
                proto_.debug_prefix() << " KEY " << KeyDerivation::to_string(method) << " "
                                      << (proto_.is_server() ? "SERVER" : "CLIENT"));

    auto holder = std::make_unique<DataChannelKeyHolder>();
    holder->key = std::move(key);
    // rekey() may have left a request in the old holder while no instance existed; replacing the
    // holder without this copy would lose it.
    if (dck_) {
        holder->rekey_defined = dck_->rekey_defined;
        holder->rekey_type = dck_->rekey_type;
    }
    dck_ = std::move(holder);
}

// Turns the key block waiting in dck_ into a working data channel. Without a holder it does
// nothing, and success releases the holder, so a repeated call leaves the built channel alone. A
// block given through activate_with_key is already defined and skips the derivation.
void ProtoContext::KeyContext::init_data_channel()
{
    if (!dck_)
        return;
    ProtoConfig& c = *proto_.config_;
    if (!dck_->key.defined())
        generate_datachannel_keys();

    std::unique_ptr<KeyDataLimit> limit;
    if (CryptoAlgs::block_size(c.dc_settings.cipher()) == 8) {
        CRVN_LOG_AT(Logging::log_, 1, "Per-Key Data Limit: " << DATA_LIMIT_RED << "/" << DATA_LIMIT_RED);
        limit = std::make_unique<KeyDataLimit>(DATA_LIMIT_RED);
    }

    // Built aside and installed only when complete: a failure leaves the key without a data channel.
    CryptoDCInstance::Ptr instance = c.dc_settings.current_context()->new_obj(key_id_);
    const std::uint32_t flags = instance->defined();
    const CorvaneStaticKey& key = dck_->key;
    // Both roles hold the same key block and read it in opposite directions, so that what one side
    // encrypts with is what the other decrypts with.
    const auto dir = proto_.is_server() ? CorvaneStaticKey::INVERSE : CorvaneStaticKey::NORMAL;
    if (flags & CryptoDCInstance::HAS_CIPHER)
        instance->init_cipher(slice_copy(key, CorvaneStaticKey::CIPHER_ENCRYPT, dir),
                              slice_copy(key, CorvaneStaticKey::CIPHER_DECRYPT, dir));
    if (flags & CryptoDCInstance::HAS_HMAC)
        instance->init_hmac(slice_copy(key, CorvaneStaticKey::HMAC_ENCRYPT, dir),
                            slice_copy(key, CorvaneStaticKey::HMAC_DECRYPT, dir));
    instance->init_pid("DATA", static_cast<int>(key_id_), stats_);
    instance->init_remote_peer_id(c.peer_id);
    const bool compress = instance->consider_compression(c.compression);
    if (dck_->rekey_defined)
        instance->rekey(dck_->rekey_type);
    Compress::Ptr compressor = compress ? c.compression.new_compressor(c.frame, stats_) : Compress::Ptr();

    // key refers into *dck_ and dangles from here on; the instance keeps working because it was
    // given copies of the slices.
    dck_.reset();
    crypto_ = std::move(instance);
    crypto_flags_ = flags;
    data_limit_ = std::move(limit);
    compress_ = std::move(compressor);
    enable_op32_ = c.peer_id_set;
    remote_peer_id_ = c.peer_id;
    calculate_mssfix(c);
}

// The result goes into the config shared through proto_, not into this key, so the key built last
// sets the clamp that do_encrypt and decrypt read. A clamp of 0 turns clamping off.
void ProtoContext::KeyContext::calculate_mssfix(ProtoConfig& c)
{
    if (c.mssfix_fixed) {
        // An mssfix of 1400 gives 1360; 40 or less gives 0 instead of wrapping around.
        c.mss_clamp = c.mssfix > 40 ? c.mssfix - 40 : 0;
        CRVN_LOG("fixed mssfix=" << c.mss_clamp);
        return;
    }
    if (c.tun_mtu != 0 && c.tun_mtu != 1500 && c.mssfix_default) {
        c.mss_clamp = 0;
        CRVN_LOG("mssfix disabled since tun-mtu is non-default (" << c.tun_mtu << ")");
        return;
    }
    const CryptoAlgs::Type cipher = c.dc_settings.cipher();
    const bool cbc = CryptoAlgs::mode(cipher) == CryptoAlgs::CBC_HMAC;
    const CompressContext::Type method = c.compression.method();

    // IP and TCP headers (40), the compression byte of the framings that have one, the packet id of
    // CBC.
    std::uint64_t payload_overhead = 40;
    if (method != CompressContext::NONE && method != CompressContext::COMP_STUBv2 && method != CompressContext::LZ4v2)
        payload_overhead += 1;
    if (cbc)
        payload_overhead += 4;

    // The 4 packet-id bytes of non-CBC modes are subtracted here, before the target is formed;
    // those of CBC sit in payload_overhead and come off after the block rounding.
    std::uint64_t overhead = c.dc_settings.current_context()->encap_overhead() + (c.peer_id_set ? 4 : 1) +
                             c.protocol.framing_bytes() + (cbc ? 0 : 4);
    // Here mssfix bounds the whole outer packet, so the outer headers count too: 28 bytes for UDP
    // over IPv4, 60 for TCP over IPv6.
    if (c.mssfix_mtu)
        overhead += (c.protocol.is_ipv6() ? 40 : 20) + (c.protocol.is_tcp() ? 20 : 8);

    // An mssfix smaller than the overhead wraps to a value near 2^64, which the range check below
    // turns into a disabled clamp.
    std::uint64_t target = std::uint64_t{c.mssfix} - overhead;
    if (cbc) {
        // The padded size grows in whole blocks: stay one byte below a block boundary.
        const std::uint64_t b = CryptoAlgs::block_size(cipher);
        // With 16-byte blocks 1400 becomes 1416 - 8 - 1 = 1407, and 1408 becomes 1424 - 0 - 1 =
        // 1423.
        target = (target + b) - ((target + b) % b) - 1;
    }
    const std::uint64_t value = target - payload_overhead;
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        CRVN_LOG("mssfix disabled since computed value is outside type bounds (" << c.mss_clamp << ")");
        c.mss_clamp = 0;
        return;
    }
    c.mss_clamp = static_cast<std::uint32_t>(value);
    CRVN_LOG_AT(Logging::log_, 2,
                "mssfix=" << c.mss_clamp << " (upper bound=" << c.mssfix << ", overhead=" << overhead
                          << ", payload_overhead=" << payload_overhead << ", target=" << target << ")");
}

// A built instance takes the request at once. Before that the holder remembers one request, a
// later one overwriting an earlier one, and init_data_channel applies it; with neither present the
// request is dropped.
void ProtoContext::KeyContext::rekey(CryptoDCInstance::RekeyType type)
{
    if (crypto_) {
        crypto_->rekey(type);
    } else if (dck_) {
        dck_->rekey_defined = true;
        dck_->rekey_type = type;
    }
}

// --- data limit ---

void ProtoContext::KeyContext::count_data(KeyDataLimit::Mode mode, std::uint32_t n)
{
    // Needs a non-null data_limit_, which exists just for ciphers with 8-byte blocks; both callers
    // test it first.
    const KeyDataLimit::State report = data_limit_->add(mode, n);
    if (report != KeyDataLimit::None)
        data_limit_event(mode, report);
}

void ProtoContext::KeyContext::data_limit_event(KeyDataLimit::Mode mode, KeyDataLimit::State state)
{
    CRVN_LOG_AT(Logging::log_, 2,
                proto_.debug_prefix() << " DATA LIMIT " << KeyDataLimit::mode_str(mode) << " "
                                      << KeyDataLimit::state_str(state) << " key_id=" << key_id_);
    // Red in either direction asks for a new key. The check after it looks at the decrypt side
    // whichever direction reported, because received traffic is what shows that the peer uses this
    // key.
    if (state == KeyDataLimit::Red)
        schedule_key_limit_renegotiation();
    // A new key that waited for the peer's traffic may now become primary.
    if (next_event_ == KEV_PRIMARY_PENDING && data_limit_->state(KeyDataLimit::Decrypt) >= KeyDataLimit::Green)
        set_event(KEV_NONE, KEV_BECOME_PRIMARY, now() + Time::seconds(1));
}

void ProtoContext::KeyContext::schedule_key_limit_renegotiation()
{
    // May be reached again for later packets, from the data limit or from the cipher's advice;
    // key_limit_reneg_ lets the first request through and stops the rest.
    if (key_limit_reneg_ || state_ != ACTIVE || invalidated())
        return;
    CRVN_LOG_AT(Logging::log_, 2, proto_.debug_prefix() << " SCHEDULE KEY LIMIT RENEGOTIATION");
    // Also switches expire_time to the short lifetime. The delays below differ by role, 2 seconds
    // for a server and 1 for a client, so two peers that hit the limit together do not start at
    // the same moment.
    key_limit_reneg_ = true;
    stats_->error(Error::N_KEY_LIMIT_RENEG);
    // A secondary not yet swapped in queues the request: the primary renegotiates after the swap. A
    // primary waiting for its own become-primary time (just after activation) has no swap to wait for.
    if (next_event_ == KEV_BECOME_PRIMARY && proto_.secondary_.get() == this)
        set_event(KEV_RENEGOTIATE_QUEUE);
    else if (now() != Time())
        set_event(KEV_NONE, KEV_RENEGOTIATE, now() + Time::seconds(proto_.is_server() ? 2 : 1));
}

// --- packets ---

void ProtoContext::KeyContext::encrypt(BufferAllocated& buf)
{
    // Emptying the buffer drops the packet; returning it unchanged would hand cleartext back to
    // the caller.
    if (!data_ready()) {
        buf.clear();
        return;
    }
    if (do_encrypt(buf, true))
        schedule_key_limit_renegotiation();
}

// The caller must have checked data_ready(), as crypto_ is used unchecked. The order matters: the
// MSS clamp needs readable IP and TCP headers, so it precedes compression, and the limit counts
// the compressed size, which is what the cipher processes. Returns the cipher's advice to
// renegotiate.
bool ProtoContext::KeyContext::do_encrypt(BufferAllocated& buf, bool compress_hint)
{
    const ProtoConfig& c = *proto_.config_;
    if (c.mss_clamp != 0)
        MSSFix::mssfix(buf, numeric_cast<std::uint16_t>(c.mss_clamp));
    if (compress_)
        compress_->compress(buf, compress_hint);
    if (data_limit_)
        count_data(KeyDataLimit::Encrypt, static_cast<std::uint32_t>(buf.size()));
    bool advice;
    if (enable_op32_) {
        // The mask keeps the peer id out of the opcode byte: peer id 5 gives the low bytes 00 00
        // 05, and -1 gives FF FF FF.
        const std::uint32_t op32 = (op_compose(P_DATA_V2, key_id_) << 24) | (static_cast<std::uint32_t>(remote_peer_id_) & 0xFFFFFF);
        const unsigned char header[4] = {static_cast<unsigned char>(op32 >> 24), static_cast<unsigned char>(op32 >> 16),
                                         static_cast<unsigned char>(op32 >> 8), static_cast<unsigned char>(op32)};
        // The header is handed to the cipher, as decrypt does with the received one, but is put in
        // front afterwards so that it stays readable on the wire.
        advice = crypto_->encrypt(buf, header);
        std::memcpy(prepend_room(buf, sizeof header), header, sizeof header);
    } else {
        advice = crypto_->encrypt(buf, nullptr);
        buf.push_front(static_cast<unsigned char>(op_compose(P_DATA_V1, key_id_)));
    }
    return advice;
}

void ProtoContext::KeyContext::decrypt(BufferAllocated& buf)
{
    if (!data_ready()) {
        buf.clear();
        return;
    }
    const ProtoConfig& c = *proto_.config_;
    try {
        if (buf.empty())
            throw BufferException(BufferException::buffer_underflow);
        unsigned char header[4];
        const unsigned char* op32 = nullptr;
        // The mask strips the key id in the low three bits. For other packets one opcode byte is
        // skipped and op32 stays null, matching the nullptr that do_encrypt passes.
        if ((buf[0] & 0xF8) == (P_DATA_V2 << 3)) {
            buf.read(header, sizeof header);
            op32 = header;
        } else {
            buf.advance(1);
        }
        const Error::Type err = crypto_->decrypt(buf, static_cast<std::time_t>(now().seconds_since_epoch()), op32);
        if (err != Error::SUCCESS) {
            // Nothing more is done with bytes that did not decrypt.
            stats_->error(err);
            // TCP delivers bytes intact and in order, so a failed decryption or HMAC there means
            // the key or stream is broken and the key is invalidated. Over UDP just this packet is
            // lost, and other error codes leave the key valid on both.
            if ((err == Error::DECRYPT_ERROR || err == Error::HMAC_ERROR) && c.protocol.is_tcp())
                invalidate(err);
            buf.clear();
            return;
        }
        // From here the steps of do_encrypt run in reverse: count the still compressed size,
        // decompress, then clamp the readable packet.
        if (data_limit_) {
            if (buf.size() > std::numeric_limits<std::uint32_t>::max())
                throw proto_option_error(ERR_INVALID_OPTION_CRYPTO, "Unable to add data limit");
            count_data(KeyDataLimit::Decrypt, static_cast<std::uint32_t>(buf.size()));
        }
        if (compress_)
            compress_->decompress(buf);
        if (c.mss_clamp != 0)
            MSSFix::mssfix(buf, numeric_cast<std::uint16_t>(c.mss_clamp));
    } catch (const std::exception&) {
        // An exception from any step above ends here: the packet is counted and dropped, so no
        // half-processed bytes reach the caller.
        stats_->error(Error::BUFFER_ERROR);
        buf.clear();
        if (c.protocol.is_tcp())
            invalidate(Error::BUFFER_ERROR);
    }
}

void ProtoContext::KeyContext::send_data_channel_message(const unsigned char* data, std::size_t size)
{
    if (!data_ready())
        return;
    BufferAllocated buf;
    frame_->context(Frame::WRITE_DC_MSG).prepare_buffer(buf);
    buf.write(data, size);
    // The returned advice is ignored, so a control message does not start a renegotiation that
    // way, though its bytes still count towards the data limit.
    do_encrypt(buf, false);
    control_net_send(buf);
}

void ProtoContext::KeyContext::send_explicit_exit_notify()
{
    // Without a notification of the instance's own, the exit message travels as an ordinary
    // encrypted data packet, and nothing is sent when the data channel is not ready.
    if (crypto_ && (crypto_flags_ & CryptoDCInstance::HAS_EXIT_NOTIFY))
        crypto_->explicit_exit_notify();
    else
        send_data_channel_message(OCC_EXIT_MESSAGE, sizeof OCC_EXIT_MESSAGE);
}

}  // namespace corvane
