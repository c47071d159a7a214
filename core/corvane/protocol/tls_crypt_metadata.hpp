#pragma once
// The check a tls-crypt-v2 server runs on the metadata that a client's wrapped key carries, before it
// accepts the client's first packet. The protocol configuration holds the factory; each protocol context
// makes one checker from it.

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/rc.hpp"

namespace corvane {

class TLSCryptMetadata : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TLSCryptMetadata>;

    // Whether metadata of `type` (-1 when the wrapped key carries none) with content `metadata` is
    // acceptable.
    virtual bool verify(int type, Buffer& metadata) const = 0;
};

class TLSCryptMetadataFactory : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TLSCryptMetadataFactory>;

    virtual TLSCryptMetadata::Ptr new_obj() = 0;
};

}  // namespace corvane
