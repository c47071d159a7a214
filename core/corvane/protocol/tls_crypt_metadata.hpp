#pragma once
// The check a tls-crypt-v2 server runs on the metadata that a client's wrapped key carries, before it
// accepts the client's first packet. The protocol configuration holds the factory; each protocol context
// makes one checker from it at reset. The checker made here accepts every metadata; a server that
// restricts its clients plugs in a factory of its own.

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/rc.hpp"

namespace corvane {

class TLSCryptMetadata : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TLSCryptMetadata>;

    // Whether metadata of `type` (-1 when the wrapped key carries none) with content `metadata` is
    // acceptable: here always.
    virtual bool verify(int /*type*/, Buffer& /*metadata*/) const { return true; }
};

class TLSCryptMetadataFactory : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TLSCryptMetadataFactory>;

    virtual TLSCryptMetadata::Ptr new_obj() = 0;
};

// The factory the client configuration installs: checkers that accept every metadata.
class CryptoTLSCryptMetadataFactory : public TLSCryptMetadataFactory {
public:
    TLSCryptMetadata::Ptr new_obj() override { return TLSCryptMetadata::Ptr(new TLSCryptMetadata()); }
};

}  // namespace corvane
