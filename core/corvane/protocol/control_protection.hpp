#pragma once
// The protection of the control channel: every control packet leaves wrapped by one of four modes and
// is unwrapped by the same mode when it arrives.
//   none          op · session id · ACK part …                      (readable, unauthenticated)
//   tls-auth      op · session id · HMAC · replay id · time · ACK part …   (readable, authenticated)
//   tls-crypt     op · session id · replay id · time · tag · ciphertext of (ACK part …)
//   tls-crypt-v2  tls-crypt with a per-client key; the client's first reset (and a CONTROL_WKC_V1 the
//                 server asks for) carries that key, wrapped by the server's key, behind the ciphertext
// The ACK part is: count · ids · remote session id (when count > 0) · message id (absent in ACK_V1).
//
// One ControlProtection belongs to a protocol context and holds what all its key contexts share: the
// mode and its MAC size, the HMAC and tls-crypt instances, the replay-id sender and receiver and both
// session ids. The key contexts call it to wrap what they send and to unwrap and file what they
// receive; the state of one key context (its windows, acknowledgements, work buffer, validity) is
// passed in. Everything runs on the session's event-loop thread.
//
// A received packet that fails a check is dropped and its error type counted in the session
// statistics; on a plain TCP transport a damaged packet (CC_ERROR, HMAC_ERROR, DECRYPT_ERROR,
// BUFFER_ERROR) also invalidates its key context, since a stream cannot resynchronise past it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/corvane/foundation/assert.hpp"
#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/protocol/packet_id_control.hpp"
#include "core/corvane/protocol/proto_config.hpp"
#include "core/corvane/protocol/proto_packet.hpp"
#include "core/corvane/protocol/proto_session_id.hpp"
#include "core/corvane/protocol/reliable_ack.hpp"
#include "core/corvane/protocol/reliable_recv.hpp"
#include "core/corvane/protocol/tls_crypt_metadata.hpp"

namespace corvane {

class ControlProtection {
public:
    enum WrapMode : std::uint32_t {
        WRAP_NONE = 0,
        WRAP_TLS_AUTH = 1,
        WRAP_TLS_CRYPT = 2,
        WRAP_TLS_CRYPT_V2 = 3,
    };
    using PacketIDControlReceive = PacketIDControlReceiveType<8, 30>;

    // op (1), session id (8), replay id and time (8): what the tls-crypt tag covers besides the plaintext.
    static constexpr std::size_t TLS_CRYPT_HEADER = 17;
    // The last replay id a tls-crypt-v2 client has "sent" at reset: its first packet carries the next.
    static constexpr std::uint32_t V2_START_PACKET_ID = 0x0F000000;
    // More than a wrapped packet grows in front of its payload: op, session id, the largest HMAC,
    // replay id and time, ACK count, the 8 ids of an ACK_V1, remote session id, message id.
    static constexpr std::size_t MAX_HEADER = 1 + 8 + 64 + 8 + 1 + 8 * 4 + 8 + 4;

    // Chooses the mode and MAC size for the client or `server` side; reset() must follow before packets
    // pass. The configuration keeps the clock, frame,
    // keys and factories; a tls-crypt-v2 server with server-key ids also stores the key of the client's
    // key id in it. Neither is owned alone: both stay shared.
    ControlProtection(ProtoConfig::Ptr config, SessionStats::Ptr stats, bool server);

    // Starts a session: chooses the mode again, keys the instances of that mode, sets the replay-id
    // sender's start and empties the replay window (modes other than none), takes `cookie` (when
    // defined) or a fresh random id as the local session id and forgets the peer's. Throws
    // CorvaneStaticKey::static_key_bad_size for a control key that is not 256 bytes and the key
    // set-up errors of the instances.
    void reset(const ProtoSessionID& cookie = ProtoSessionID());

    // (Re)creates the tls-crypt send and receive instances and keys them from the 256-byte `key` in
    // this side's direction (static_key_bad_size for another size).
    void reset_tls_crypt(const ConstBuffer& key);
    // A tls-crypt-v2 server: drops the send and receive instances (the client's key brings them),
    // keys the instance that unwraps client keys (unless keys come from the server-key directory) and
    // makes the metadata checker.
    void reset_tls_crypt_server();

    // Whether a packet that would start a new key context passes this mode's checks; reads a copy of
    // the window and leaves the packet as it is. Counts nothing apart from replay refusals; a packet
    // cut short is not valid ("validate() exception: ..." at log level 2).
    bool validate_hard_reset_v3(const ConstBuffer& packet);

    // The most TLS bytes that one message of `message_id` carries: the configured control-packet size
    // less the largest header of this mode, at most the frame's TLS-output payload, and, for message 1
    // of a tls-crypt-v2 key context whose peer asked for the wrapped client key again, less that key.
    std::size_t payload_limit(std::uint32_t message_id, bool resend_wrapped_key) const;

    // --- sending ---

    // Adds to a copy of a stored message everything in front of its payload: message id, the ACK part
    // (up to 4 ids) and the protection header. The op byte names CONTROL_WKC_V1 for message 1 of a
    // tls-crypt-v2 key context whose peer asked for the wrapped client key again. Throws proto_error
    // "peer_psid_undef" (CC_ERROR counted) when acknowledgements are due before the peer's session id
    // is known, "Client Key Wrapper undefined" when a tls-crypt-v2 packet must carry a wrapped client
    // key and none is configured, BufferException when the buffer cannot take the header. A tls-crypt
    // encryption that fails counts ENCAPSULATION_ERROR and leaves the packet empty: nothing is sent.
    void encapsulate(std::uint32_t message_id, ProtoPacket& pkt, AckList& acks, unsigned int key_id,
                     bool resend_wrapped_key, BufferAllocated& work);
    // A standalone ACK_V1 in `buf` (prepared from the frame's standalone-ACK context): up to 8 ids and
    // the protection header, no message id. Throws as encapsulate.
    void generate_ack(BufferAllocated& buf, AckList& acks, unsigned int key_id, BufferAllocated& work);

    // The protection header of `opcode` in front of `buf`, which holds the ACK part and what follows.
    // With tls-crypt the packet is built in `work` (the key context's work buffer) and the two buffers
    // then exchange their storage, so no copy follows the encryption.
    void wrap(std::uint32_t opcode, unsigned int key_id, BufferAllocated& buf, BufferAllocated& work);
    void wrap_plain(std::uint32_t opcode, unsigned int key_id, Buffer& buf);
    void wrap_tls_auth(std::uint32_t opcode, unsigned int key_id, Buffer& buf);
    void wrap_tls_crypt(std::uint32_t opcode, unsigned int key_id, BufferAllocated& buf, BufferAllocated& work);

    // --- receiving ---
    //
    // The key context type KC provides:
    //   AckList& acks();  ReliableSendTemplate<ProtoPacket>& send_window();
    //   ReliableRecvTemplate<ProtoPacket>& recv_window();  BufferAllocated& work_buffer();
    //   void invalidate(Error::Type);  void update_last_received();  std::string debug_prefix() const;

    // Unwraps a received control packet in place (its opcode set from the op byte) and files its
    // message: true when the message was stored in the receive window, so that the caller hands up
    // what is now in order. A packet that fails a check is dropped and counted (see above); a field
    // that runs past the end counts BUFFER_ERROR. Other exceptions (reading a server key file) pass.
    template <typename KC>
    bool decapsulate(KC& kc, ProtoPacket& pkt)
    {
        CRVN_CHECK(pkt.defined());
        try {
            switch (wrap_mode) {
            case WRAP_NONE:
                return unwrap_plain(kc, pkt);
            case WRAP_TLS_AUTH:
                return unwrap_tls_auth(kc, pkt);
            case WRAP_TLS_CRYPT_V2:
                if (pkt.opcode() == HARD_RESET_CLIENT_V3 && !unwrap_client_key(kc, pkt))
                    return false;
                if (pkt.opcode() == CONTROL_WKC_V1 && server_ && !cut_client_key(pkt.buffer()))
                    return false;
                return unwrap_tls_crypt(kc, pkt);
            case WRAP_TLS_CRYPT:
                return unwrap_tls_crypt(kc, pkt);
            default:
                return false;
            }
        } catch (const BufferException&) {
            return refuse(kc, Check::stream(Error::BUFFER_ERROR));
        }
    }

    template <typename KC>
    bool unwrap_plain(KC& kc, ProtoPacket& pkt)
    {
        // A plain packet proves nothing, but it is what keeps the keepalive deadline moving.
        kc.update_last_received();
        BufferAllocated& buf = pkt.buffer();
        buf.advance(1);
        ProtoSessionID src;
        src.read(buf);
        return receive_common(kc, pkt, src, nullptr);
    }

    template <typename KC>
    bool unwrap_tls_auth(KC& kc, ProtoPacket& pkt)
    {
        ProtoSessionID src;
        PacketIDControl pid;
        const Check check = open_tls_auth(pkt.buffer(), src, pid);
        if (!check.accepted)
            return refuse(kc, check);
        return decapsulate_common(kc, pkt, src, pid);
    }

    template <typename KC>
    bool unwrap_tls_crypt(KC& kc, ProtoPacket& pkt)
    {
        ProtoSessionID src;
        PacketIDControl pid;
        const Check check = open_tls_crypt(pkt.buffer(), kc.work_buffer(), src, pid);
        if (!check.accepted)
            return refuse(kc, check);
        return decapsulate_common(kc, pkt, src, pid);
    }

    // Server side, tls-crypt-v2, on a HARD_RESET_CLIENT_V3: unwraps the client key that ends the
    // packet and, once it and its metadata are accepted, switches the session's tls-crypt instances to
    // it and cuts it off the packet. False: not accepted (counted as the failure calls for).
    template <typename KC>
    bool unwrap_client_key(KC& kc, ProtoPacket& pkt)
    {
        const std::string prefix = ProtoConfig::Logging::log_.log_enabled(2) ? kc.debug_prefix() : std::string();
        const Check check = open_client_key(pkt.buffer(), prefix);
        return check.accepted || refuse(kc, check);
    }

    // The receive step after a tls-auth or tls-crypt packet was checked and opened; `pkt` is positioned
    // at the ACK count.
    template <typename KC>
    bool decapsulate_common(KC& kc, ProtoPacket& pkt, const ProtoSessionID& src, const PacketIDControl& pid)
    {
        kc.update_last_received();
        return receive_common(kc, pkt, src, &pid);
    }

    // Reads the destination session id: true when it is ours; else CC_ERROR (and the stream rule).
    template <typename KC>
    bool verify_dest_psid(KC& kc, ConstBuffer& buf)
    {
        ProtoSessionID dest;
        dest.read(buf);
        return is_local(dest) || refuse(kc, Check::stream(Error::CC_ERROR));
    }

    // Whole seconds since 1970 now, as replay ids carry them.
    std::uint64_t now_seconds() const { return config_->now->seconds_since_epoch(); }

    // --- the session's shared protection objects ---
    std::uint32_t wrap_mode = WRAP_NONE;
    std::size_t tag_size = 0;  // HMAC (tls-auth) or tag (tls-crypt) size; 0 for none
    CrvnHMACInstance::Ptr tls_auth_send;
    CrvnHMACInstance::Ptr tls_auth_recv;
    TLSCryptInstance::Ptr tls_crypt_send;
    TLSCryptInstance::Ptr tls_crypt_recv;
    TLSCryptInstance::Ptr tls_crypt_server;  // server, tls-crypt-v2: unwraps the clients' keys
    TLSCryptMetadata::Ptr tls_crypt_metadata;
    PacketIDControlSend wrap_pid_send;
    PacketIDControlReceive wrap_pid_recv;
    ProtoSessionID local_session_id;
    ProtoSessionID peer_session_id;
    // A tls-crypt-v2 server: the client key unwrapped from this session's first packet (wiped when
    // released), the key both ends hold.
    BufferAllocated session_client_key;

private:
    // How a check of a received packet ended: accepted, or refused with the error type to count
    // (SUCCESS: none) and whether the stream rule applies.
    struct Check {
        bool accepted = false;
        Error::Type error = Error::SUCCESS;
        bool stream_rule = false;

        static Check accept() noexcept { return {true, Error::SUCCESS, false}; }
        static Check drop() noexcept { return {}; }
        static Check counted(Error::Type e) noexcept { return {false, e, false}; }
        static Check stream(Error::Type e) noexcept { return {false, e, true}; }
    };

    // Counts a refusal and applies the stream rule; always false, so that callers can return it.
    template <typename KC>
    bool refuse(KC& kc, const Check& check)
    {
        if (check.error != Error::SUCCESS) {
            stats_->error(check.error);
            if (check.stream_rule && config_->protocol.is_tcp())
                kc.invalidate(check.error);
        }
        return false;
    }

    // The receive step from the source session id on; `pid` is null in the plain mode, which has no
    // replay ids and always acts on the acknowledgements it reads.
    template <typename KC>
    bool receive_common(KC& kc, ProtoPacket& pkt, const ProtoSessionID& src, const PacketIDControl* pid)
    {
        if (!peer_session_id.defined())
            peer_session_id = src;
        else if (!peer_session_id.match(src))
            return refuse(kc, Check::stream(Error::CC_ERROR));

        // A replayed packet is still read on: its acknowledgements are not acted on, but its message id
        // is acknowledged again so that the peer stops resending.
        const std::uint64_t now = pid ? now_seconds() : 0;
        const bool pid_ok = !pid || wrap_pid_recv.test_add_counted(*pid, now, false);

        // Acknowledgements count only in a packet addressed to this session.
        BufferAllocated& buf = pkt.buffer();
        const ConstBuffer acked = AckList::read_ids(buf);
        if (!acked.empty() && !verify_dest_psid(kc, buf))
            return false;
        if (pid_ok)
            AckList::ack(kc.send_window(), acked);

        if (pkt.is_ack()) {
            if (pid) {
                if (!pid_ok)
                    stats_->error(Error::REPLAY_ERROR);
                else
                    wrap_pid_recv.test_add_counted(*pid, now, true);
            }
            return false;
        }

        const std::uint32_t id = buf.read_u32();
        if (!pid_ok) {
            stats_->error(Error::REPLAY_ERROR);
            if (pid->id != 0)
                kc.acks().push_back(id);
            return false;
        }
        const unsigned int result = kc.recv_window().receive(pkt, id);
        if (result & ReliableRecvTemplate<ProtoPacket>::ACK_TO_SENDER)
            kc.acks().push_back(id);
        if (!(result & ReliableRecvTemplate<ProtoPacket>::IN_WINDOW))
            return false;
        if (pid)
            wrap_pid_recv.test_add_counted(*pid, now, true);
        return true;
    }

    bool is_local(const ProtoSessionID& id) const noexcept
    {
        return local_session_id.defined() && local_session_id.match(id);
    }

    void select_mode();
    void init_tls_auth();
    void prepend_ack_part(AckList& acks, Buffer& buf, bool ack_v1);
    // Keys the instance that unwraps client keys from a 256-byte buffer whose first half is the server key.
    void key_server_instance(const ConstBuffer& key);
    // Reads the server key of `key_id` from the server-key directory into the configuration.
    void load_server_key(std::uint32_t key_id, const std::string& log_prefix);
    // Skips an ACK part; when it holds ids, the destination session id behind them must be ours.
    bool dest_matches(ConstBuffer& buf) const;

    // Check the MAC (tls-auth) or the tag and decrypt (tls-crypt, into `work`, then swapped into
    // `buf`), reading the source session id and the replay id; `buf` ends at the ACK count.
    Check open_tls_auth(BufferAllocated& buf, ProtoSessionID& src, PacketIDControl& pid);
    Check open_tls_crypt(BufferAllocated& buf, BufferAllocated& work, ProtoSessionID& src, PacketIDControl& pid);
    Check open_client_key(BufferAllocated& buf, const std::string& log_prefix);
    // Server side, on a CONTROL_WKC_V1: the client key resent behind the tls-crypt part (asked for by
    // the early-negotiation flag) is the one this session already took from the reset, so it is cut
    // off and the rest is read as a CONTROL_V1. False, counting nothing, when its length field does
    // not fit the packet.
    bool cut_client_key(BufferAllocated& buf) const;
    // Decrypts the ciphertext behind a tls-crypt packet's tag (the packet starts at `start`) into
    // `work` and checks the tag: SUCCESS, DECRYPT_ERROR or HMAC_ERROR.
    Error::Type decrypt_tls_crypt(const unsigned char* start, const ConstBuffer& ciphertext, BufferAllocated& work);

    ProtoConfig::Ptr config_;
    SessionStats::Ptr stats_;
    bool server_;
};

}  // namespace corvane
