#pragma once
// The key sources of the key-method-2 exchange and the expansion of the data-channel key block from
// them. Each key context makes one TLSPRFInstance from the configuration's factory: it draws its own
// key source, writes it into its key-method-2 message, reads the peer's from the peer's message, and
// finally expands the 256-byte key block from both sides and the two session ids. Key sources are
// secrets: an instance wipes them on erase() and on destruction.

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"
#include "core/corvane/openssl/crypto/static_key.hpp"

namespace corvane {

// A reader over received cleartext that is still arriving in pieces.
class BufferComplete;
// A control-channel session id.
class ProtoSessionID;

class TLSPRFInstance : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TLSPRFInstance>;

    // Draws the own key source from `rng`.
    virtual void randomize_own(RandomAPI& rng) = 0;
    // Appends the own key source to `buf`.
    virtual void write_own(Buffer& buf) = 0;
    // Reads the peer's key source from the front of `buf`.
    virtual void read_peer(Buffer& buf) = 0;
    // Whether the reader holds the whole peer key source, without consuming it.
    virtual bool peer_complete(BufferComplete& reader) = 0;
    // Wipes both key sources.
    virtual void erase() = 0;
    // Expands the data-channel key block into `key`.
    virtual void expand_keys(CorvaneStaticKey& key, const ProtoSessionID& own_id, const ProtoSessionID& peer_id) = 0;
};

class TLSPRFFactory : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TLSPRFFactory>;

    // A new instance whose own side is the server side when `server` is set.
    virtual TLSPRFInstance::Ptr new_obj(bool server) = 0;
};

}  // namespace corvane
