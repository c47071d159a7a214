#pragma once
// The client's cache of resumable TLS sessions, keyed by a text the owner chooses (server and port),
// so that a reconnect can resume instead of running a full handshake. A client TLS context with session
// tickets on owns one; its sessions take from it and put back into it.

#include <openssl/ssl.h>

#include <map>
#include <set>
#include <string>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/rc.hpp"

namespace corvane {

class OpenSSLSessionCache : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<OpenSSLSessionCache>;

    CRVN_EXCEPTION(openssl_sess_cache_error);

    OpenSSLSessionCache() = default;
    // Releases the cache's reference on every stored session.
    ~OpenSSLSessionCache() override;

    // Stored sessions, each holding one library reference.
    using SessionSet = std::set<SSL_SESSION*>;
    using Map = std::map<std::string, SessionSet>;

    const Map& map() const noexcept { return map_; }

protected:
    Map map_;
};

}  // namespace corvane
