#include "core/corvane/protocol/control_protection.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/corvane/foundation/file_read.hpp"
#include "core/corvane/openssl/crypto/static_key.hpp"

namespace corvane {

namespace {

constexpr std::size_t QUARTER = 64;
// The tls-crypt-v2 server key: 128 bytes, the first half of a 256-byte key buffer.
constexpr std::size_t V2_SERVER_KEY_SIZE = 128;
// A server key file is a short PEM block; anything much larger is not one.
constexpr std::uint64_t SERVER_KEY_FILE_MAX = 16 * 1024;

// Quarter q of a 256-byte key, in a buffer of its own that is wiped when released.
BufferAllocated key_quarter(const ConstBuffer& key, std::size_t q)
{
    return BufferAllocated(key.c_data() + q * QUARTER, QUARTER, BufAllocFlags::ZERO_ON_FREE);
}

// Makes room in front of `buf` for `n` more header bytes, moving its contents back when the headroom
// is short and the capacity allows; the prepends that follow fail with buffer_headroom otherwise.
void make_header_room(Buffer& buf, std::size_t n)
{
    if (buf.headroom() < n)
        buf.realign(std::min(n, buf.capacity() - buf.size()));
}

}  // namespace

ControlProtection::ControlProtection(ProtoConfig::Ptr config, SessionStats::Ptr stats, bool server)
    : config_(std::move(config)), stats_(std::move(stats)), server_(server)
{
    CRVN_CHECK(config_ && stats_ && config_->now && config_->frame);
    select_mode();
}

void ControlProtection::select_mode()
{
    const ProtoConfig& c = *config_;
    const bool v2 = (c.tls_crypt_mode & ProtoConfig::TLS_CRYPT_V2) != 0;
    wrap_mode = WRAP_NONE;
    tag_size = 0;
    if (c.control_key.defined()) {
        if (v2)
            wrap_mode = WRAP_TLS_CRYPT_V2;
        else if (c.tls_crypt_mode & ProtoConfig::TLS_CRYPT)
            wrap_mode = WRAP_TLS_CRYPT;
        else if (c.hmac_context) {
            wrap_mode = WRAP_TLS_AUTH;
            tag_size = c.hmac_context->size();
        }
    } else if (v2 && c.v2_server_key_ids) {
        wrap_mode = WRAP_TLS_CRYPT_V2;
    }
    if (wrap_mode == WRAP_TLS_CRYPT || wrap_mode == WRAP_TLS_CRYPT_V2) {
        CRVN_CHECK(c.crypt_context);  // made by the configuration with the tls-crypt mode bits
        tag_size = c.crypt_context->digest_size();
    }
}

void ControlProtection::reset(const ProtoSessionID& cookie)
{
    select_mode();
    switch (wrap_mode) {
    case WRAP_TLS_AUTH:
        init_tls_auth();
        wrap_pid_send.init(cookie.defined() ? 1 : 0);
        break;
    case WRAP_TLS_CRYPT:
        reset_tls_crypt(config_->control_key.key());
        wrap_pid_send.init(0);
        break;
    case WRAP_TLS_CRYPT_V2:
        if (server_)
            reset_tls_crypt_server();
        else
            reset_tls_crypt(config_->control_key.key());
        wrap_pid_send.init(V2_START_PACKET_ID);
        break;
    default:
        break;
    }
    if (wrap_mode != WRAP_NONE)
        wrap_pid_recv.init("SSL-CC", 0, stats_);

    if (cookie.defined()) {
        local_session_id = cookie;
    } else {
        CRVN_CHECK(config_->strong_rng);
        local_session_id.randomize(*config_->strong_rng);
    }
    peer_session_id.reset();
}

void ControlProtection::init_tls_auth()
{
    const ProtoConfig& c = *config_;
    tls_auth_send = c.hmac_context->new_obj();
    tls_auth_recv = c.hmac_context->new_obj();
    const BufferAllocated& key = c.control_key.key();
    if (key.size() != CorvaneStaticKey::KEY_SIZE)
        throw CorvaneStaticKey::static_key_bad_size();
    // The HMAC slices of the two key directions: 1 for sending and 3 for receiving in the normal one,
    // the other way round in the inverse one; without a direction both ends use slice 1.
    std::size_t send = 1, recv = 1;
    if (c.key_direction >= 0) {
        send = c.key_direction == 0 ? 1 : 3;
        recv = c.key_direction == 0 ? 3 : 1;
    }
    tls_auth_send->init(key_quarter(key, send));
    tls_auth_recv->init(key_quarter(key, recv));
}

void ControlProtection::reset_tls_crypt(const ConstBuffer& key)
{
    const ProtoConfig& c = *config_;
    CRVN_CHECK(c.crypt_context);
    tls_crypt_send = c.crypt_context->new_obj_send();
    tls_crypt_recv = c.crypt_context->new_obj_recv();
    if (key.size() != CorvaneStaticKey::KEY_SIZE)
        throw CorvaneStaticKey::static_key_bad_size();
    // Quarters (send HMAC, send cipher, receive HMAC, receive cipher): a client sends with 3 and 2 and
    // receives with 1 and 0; the server the other way round, so both ends of one key agree.
    const std::size_t q[4] = {server_ ? 1u : 3u, server_ ? 0u : 2u, server_ ? 3u : 1u, server_ ? 2u : 0u};
    OSSL_LIB_CTX* libctx = c.tls_factory ? c.tls_factory->lib_ctx() : nullptr;
    tls_crypt_send->init(libctx, key_quarter(key, q[0]), key_quarter(key, q[1]));
    tls_crypt_recv->init(libctx, key_quarter(key, q[2]), key_quarter(key, q[3]));
}

void ControlProtection::reset_tls_crypt_server()
{
    const ProtoConfig& c = *config_;
    CRVN_CHECK(c.crypt_context && c.metadata_factory);
    tls_crypt_send.reset();
    tls_crypt_recv.reset();
    tls_crypt_server = c.crypt_context->new_obj_recv();
    if (!c.v2_server_key_ids) {
        if (c.control_key.key().size() != CorvaneStaticKey::KEY_SIZE)
            throw CorvaneStaticKey::static_key_bad_size();
        key_server_instance(c.control_key.key());
    }
    tls_crypt_metadata = c.metadata_factory->new_obj();
}

void ControlProtection::key_server_instance(const ConstBuffer& key)
{
    OSSL_LIB_CTX* libctx = config_->tls_factory ? config_->tls_factory->lib_ctx() : nullptr;
    tls_crypt_server->init(libctx, key_quarter(key, 1), key_quarter(key, 0));
}

void ControlProtection::load_server_key(std::uint32_t key_id, const std::string& log_prefix)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08X.key", key_id);
    const std::string path = config_->v2_server_key_dir + "/" + std::string(name, 2) + "/" + name;
    CRVN_LOG_AT(ProtoConfig::Logging::log_, 2, log_prefix << " Using TLS-crypt-V2 server key " << path);

    std::string text = read_text(path, SERVER_KEY_FILE_MAX);
    TLSCryptV2ServerKey key(V2_SERVER_KEY_SIZE);
    try {
        key.parse(text);
    } catch (...) {
        OPENSSL_cleanse(text.data(), text.size());
        throw;
    }
    OPENSSL_cleanse(text.data(), text.size());

    BufferAllocated full(CorvaneStaticKey::KEY_SIZE,
                         BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::ZERO_ON_ALLOC | BufAllocFlags::START_FULL);
    std::memcpy(full.data(), key.key().c_data(), V2_SERVER_KEY_SIZE);
    config_->control_key.set(std::move(full));
    key_server_instance(config_->control_key.key());
}

std::size_t ControlProtection::payload_limit(std::uint32_t message_id, bool resend_wrapped_key) const
{
    const ProtoConfig& c = *config_;
    // op, session id, ACK count, 4 ACK ids, remote session id, message id; and the mode's own fields.
    const std::uint64_t overhead = 38 + tag_size + (wrap_mode != WRAP_NONE ? 8 : 0);
    std::uint64_t limit = c.mssfix_ctrl > overhead ? c.mssfix_ctrl - overhead : 0;
    limit = std::min<std::uint64_t>(limit, c.frame->context(Frame::WRITE_SSL_CIPHERTEXT).payload());
    if (message_id == 1 && resend_wrapped_key && wrap_mode == WRAP_TLS_CRYPT_V2 && !c.wrapped_client_key.empty()) {
        const std::uint64_t wkc = c.wrapped_client_key.size();
        limit = limit > wkc ? limit - wkc : 0;
    }
    return static_cast<std::size_t>(limit);
}

void ControlProtection::prepend_ack_part(AckList& acks, Buffer& buf, bool ack_v1)
{
    if (!acks.empty()) {
        if (!peer_session_id.defined()) {
            stats_->error(Error::CC_ERROR);
            throw proto_error("peer_psid_undef");
        }
        peer_session_id.prepend(buf);
    }
    acks.prepend(buf, ack_v1);
}

void ControlProtection::encapsulate(std::uint32_t message_id, ProtoPacket& pkt, AckList& acks, unsigned int key_id,
                                    bool resend_wrapped_key, BufferAllocated& work)
{
    BufferAllocated& buf = pkt.buffer();
    make_header_room(buf, MAX_HEADER);
    prepend_u32(buf, message_id);
    prepend_ack_part(acks, buf, false);
    const bool wkc = message_id == 1 && resend_wrapped_key && wrap_mode == WRAP_TLS_CRYPT_V2;
    wrap(wkc ? CONTROL_WKC_V1 : pkt.opcode(), key_id, buf, work);
}

void ControlProtection::generate_ack(BufferAllocated& buf, AckList& acks, unsigned int key_id, BufferAllocated& work)
{
    make_header_room(buf, MAX_HEADER);
    prepend_ack_part(acks, buf, true);
    wrap(ACK_V1, key_id, buf, work);
}

void ControlProtection::wrap(std::uint32_t opcode, unsigned int key_id, BufferAllocated& buf, BufferAllocated& work)
{
    switch (wrap_mode) {
    case WRAP_NONE:
        wrap_plain(opcode, key_id, buf);
        break;
    case WRAP_TLS_AUTH:
        wrap_tls_auth(opcode, key_id, buf);
        break;
    case WRAP_TLS_CRYPT:
    case WRAP_TLS_CRYPT_V2:
        wrap_tls_crypt(opcode, key_id, buf, work);
        break;
    default:
        break;
    }
}

void ControlProtection::wrap_plain(std::uint32_t opcode, unsigned int key_id, Buffer& buf)
{
    local_session_id.prepend(buf);
    buf.push_front(op_compose(opcode, key_id));
}

void ControlProtection::wrap_tls_auth(std::uint32_t opcode, unsigned int key_id, Buffer& buf)
{
    wrap_pid_send.next(now_seconds()).prepend(buf);
    buf.prepend_alloc(tag_size);  // the MAC goes here; what the bytes hold now does not matter
    local_session_id.prepend(buf);
    buf.push_front(op_compose(opcode, key_id));
    // The MAC covers replay id and time, then op and session id, then the rest.
    tls_auth_send->hmac_gen(buf.data(), buf.size(), 1 + ProtoSessionID::SIZE, tag_size, PacketIDControl::SIZE);
}

void ControlProtection::wrap_tls_crypt(std::uint32_t opcode, unsigned int key_id, BufferAllocated& buf,
                                       BufferAllocated& work)
{
    CRVN_CHECK(tls_crypt_send);  // a tls-crypt-v2 server sends only after a client key keyed it
    config_->frame->context(Frame::ENCRYPT_WORK).prepare_buffer(work);
    const std::size_t header = TLS_CRYPT_HEADER + tag_size;
    if (work.headroom() < header)
        work.init_headroom(header);
    work.prepend_alloc(tag_size);
    wrap_pid_send.next(now_seconds()).prepend(work);
    local_session_id.prepend(work);
    work.push_front(op_compose(opcode, key_id));

    // The tag covers the header and the plaintext and lands right behind the header; its first bytes
    // are the IV of the encryption.
    tls_crypt_send->hmac_gen(work.data(), TLS_CRYPT_HEADER, buf.c_data(), buf.size());
    const std::size_t n = tls_crypt_send->encrypt(work.data() + TLS_CRYPT_HEADER, work.data() + work.size(),
                                                  work.remaining(), buf.c_data(), buf.size());
    if (n == 0) {
        // Nothing goes out; a stored message is tried again at its next retransmission.
        stats_->error(Error::ENCAPSULATION_ERROR);
        buf.clear();
        return;
    }
    work.inc_size(n);

    if (wrap_mode == WRAP_TLS_CRYPT_V2 && (opcode == HARD_RESET_CLIENT_V3 || opcode == CONTROL_WKC_V1)) {
        const BufferAllocated& wkc = config_->wrapped_client_key;
        if (wkc.empty())
            throw proto_error("Client Key Wrapper undefined");
        work.or_flags(BufAllocFlags::MAY_GROW);
        work.append(wkc);
    }
    buf.swap(work);
}

ControlProtection::Check ControlProtection::open_tls_auth(BufferAllocated& buf, ProtoSessionID& src,
                                                          PacketIDControl& pid)
{
    const unsigned char* start = buf.c_data();
    const std::size_t size = buf.size();
    buf.advance(1);
    src.read(buf);
    buf.advance(tag_size);
    if (!tls_auth_recv->hmac_cmp(start, size, 1 + ProtoSessionID::SIZE, tag_size, PacketIDControl::SIZE))
        return Check::stream(Error::HMAC_ERROR);
    pid = wrap_pid_recv.read_next(buf);
    return Check::accept();
}

ControlProtection::Check ControlProtection::open_tls_crypt(BufferAllocated& buf, BufferAllocated& work,
                                                           ProtoSessionID& src, PacketIDControl& pid)
{
    // A tls-crypt-v2 server has no receive instance before a client's key brought one.
    if (!tls_crypt_recv)
        return Check::drop();
    const unsigned char* start = buf.c_data();
    const std::size_t size = buf.size();
    buf.advance(1);
    src.read(buf);
    pid = wrap_pid_recv.read_next(buf);
    buf.advance(tag_size);
    if (size < TLS_CRYPT_HEADER + tag_size)
        return Check::drop();

    const Error::Type result = decrypt_tls_crypt(start, buf, work);
    if (result != Error::SUCCESS)
        return Check::stream(result);
    buf.swap(work);
    return Check::accept();
}

Error::Type ControlProtection::decrypt_tls_crypt(const unsigned char* start, const ConstBuffer& ciphertext,
                                                 BufferAllocated& work)
{
    config_->frame->context(Frame::DECRYPT_WORK).prepare_buffer(work);
    const unsigned char* tag = start + TLS_CRYPT_HEADER;
    const std::size_t n =
        tls_crypt_recv->decrypt(tag, work.data(), work.max_size(), ciphertext.c_data(), ciphertext.size());
    if (n == 0)
        return Error::DECRYPT_ERROR;
    work.set_size(n);
    if (!tls_crypt_recv->hmac_cmp(start, TLS_CRYPT_HEADER, work.c_data(), n))
        return Error::HMAC_ERROR;
    return Error::SUCCESS;
}

ControlProtection::Check ControlProtection::open_client_key(BufferAllocated& buf, const std::string& log_prefix)
{
    if (!tls_crypt_server)
        return Check::drop();
    // A tls-crypt reset without ACKs: op, session id, replay id and time, tag, ACK count, message id.
    const std::size_t reset_size = TLS_CRYPT_HEADER + tag_size + 1 + 4;
    const std::size_t size = buf.size();
    if (size < reset_size + tag_size)
        return Check::drop();

    // The wrapped key ends the packet: tag · encrypted part · [key id] · length, the length counting
    // the whole wrapped key.
    const bool key_ids = config_->v2_server_key_ids;
    const std::size_t trailer = (key_ids ? 4 : 0) + 2;
    ConstBuffer wrapped(buf.c_data() + reset_size, size - reset_size, true);
    if (wrapped.size() < tag_size + trailer)
        return Check::drop();
    ConstBuffer tail(wrapped.c_data() + wrapped.size() - trailer, trailer, true);
    const std::uint32_t key_id = key_ids ? tail.read_u32() : 0;
    if (tail.read_u16() != wrapped.size())
        return Check::drop();

    // The plaintext the tag covers: length, key id, client key and metadata. It holds the key: wiped.
    BufferAllocated plain(wrapped.size(), BufAllocFlags::ZERO_ON_ALLOC | BufAllocFlags::ZERO_ON_FREE);
    plain.write(wrapped.c_data() + wrapped.size() - 2, 2);
    if (key_ids) {
        load_server_key(key_id, log_prefix);
        write_u32(plain.write_alloc(4), key_id);
    }
    const unsigned char* tag = wrapped.c_data();
    const std::size_t n = tls_crypt_server->decrypt(tag, plain.data() + plain.size(), plain.remaining(), tag + tag_size,
                                                    wrapped.size() - tag_size - trailer);
    plain.inc_size(n);
    if (plain.size() < CorvaneStaticKey::KEY_SIZE)
        return Check::stream(Error::DECRYPT_ERROR);
    if (!tls_crypt_server->hmac_cmp(tag, 0, plain.c_data(), plain.size()))
        return Check::stream(Error::HMAC_ERROR);

    plain.advance(trailer);
    BufferAllocated client_key(CorvaneStaticKey::KEY_SIZE, BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::START_FULL);
    plain.read(client_key.data(), client_key.size());
    const int metadata_type = plain.empty() ? -1 : plain.pop_front();
    if (!tls_crypt_metadata->verify(metadata_type, plain))
        return Check::counted(Error::TLS_CRYPT_META_FAIL);

    // Only an accepted key replaces the session's tls-crypt keys.
    reset_tls_crypt(client_key);
    session_client_key = std::move(client_key);
    buf.set_size(reset_size);
    return Check::accept();
}

bool ControlProtection::cut_client_key(BufferAllocated& buf) const
{
    // The wrapped key ends the packet: tag · encrypted part · [key id] · length, the length counting
    // the whole wrapped key. In front of it at least the tls-crypt header and tag.
    const std::size_t trailer = (config_->v2_server_key_ids ? 4 : 0) + 2;
    const std::size_t size = buf.size();
    const std::size_t head = TLS_CRYPT_HEADER + tag_size;
    if (size < head + tag_size + trailer)
        return false;
    ConstBuffer length(buf.c_data() + size - 2, 2, true);
    const std::size_t wrapped = length.read_u16();
    if (wrapped < tag_size + trailer || wrapped > size - head)
        return false;
    buf.set_size(size - wrapped);
    return true;
}

bool ControlProtection::dest_matches(ConstBuffer& buf) const
{
    if (AckList::skip(buf) == 0)
        return true;
    ProtoSessionID dest;
    dest.read(buf);
    return is_local(dest);
}

bool ControlProtection::validate_hard_reset_v3(const ConstBuffer& packet)
{
    try {
        ConstBuffer buf(packet);
        const unsigned char* start = buf.c_data();
        const std::size_t size = buf.size();
        const auto peer_is = [this](const ProtoSessionID& src) {
            return peer_session_id.defined() && peer_session_id.match(src);
        };
        ProtoSessionID src;
        switch (wrap_mode) {
        case WRAP_NONE:
            buf.advance(1);
            src.read(buf);
            return peer_is(src) && dest_matches(buf);

        case WRAP_TLS_AUTH: {
            buf.advance(1);
            src.read(buf);
            buf.advance(tag_size);
            if (!tls_auth_recv->hmac_cmp(start, size, 1 + ProtoSessionID::SIZE, tag_size, PacketIDControl::SIZE) ||
                !peer_is(src))
                return false;
            const PacketIDControl pid = wrap_pid_recv.read_next(buf);
            return wrap_pid_recv.test_add_counted(pid, now_seconds(), false) && dest_matches(buf);
        }

        case WRAP_TLS_CRYPT_V2:
            // Its wrapped key is checked right after, when the packet is unwrapped.
            if (op_opcode(buf.front()) == HARD_RESET_CLIENT_V3) {
                CRVN_LOG_AT(ProtoConfig::Logging::log_, 2, "SKIPPING VALIDATION OF HARD_RESET_V3");
                return true;
            }
            [[fallthrough]];
        case WRAP_TLS_CRYPT: {
            buf.advance(1);
            src.read(buf);
            const PacketIDControl pid = wrap_pid_recv.read_next(buf);
            buf.advance(tag_size);
            if (size < TLS_CRYPT_HEADER + tag_size || !tls_crypt_recv)
                return false;
            BufferAllocated plaintext;
            if (decrypt_tls_crypt(start, buf, plaintext) != Error::SUCCESS)
                return false;
            if (!peer_session_id.defined())
                peer_session_id = src;
            else if (!peer_session_id.match(src))
                return false;
            return wrap_pid_recv.test_add_counted(pid, now_seconds(), false) && dest_matches(plaintext);
        }

        default:
            return false;
        }
    } catch (const BufferException& e) {
        CRVN_LOG_AT(ProtoConfig::Logging::log_, 2, "validate() exception: " << e.what());
        return false;
    }
}

}  // namespace corvane
