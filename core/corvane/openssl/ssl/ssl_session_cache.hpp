#pragma once
// The client's cache of resumable TLS sessions, keyed by a text the owner chooses (server and port),
// so that a reconnect can resume instead of running a full handshake. A client TLS context with session
// tickets on owns one; a session created with a key takes a cached session out when it starts and puts
// its own back when it is destroyed after a finished handshake.

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane {

class OpenSSLSessionCache : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<OpenSSLSessionCache>;

    CRVN_EXCEPTION(openssl_sess_cache_error);

    // One library reference on a session.
    using SessionPtr = OpenSSLPtr<SSL_SESSION, SSL_SESSION_free>;

    // A session's claim on the cache: where its TLS session goes when the session ends.
    class Key {
    public:
        using UPtr = std::unique_ptr<Key>;

        Key(std::string key, Ptr cache) : key_(std::move(key)), cache_(std::move(cache)) {}

        // Hands the reference `sess` to the cache under this key.
        void commit(SessionPtr sess) { cache_->insert(key_, std::move(sess)); }

        const std::string& key() const noexcept { return key_; }

    private:
        std::string key_;
        Ptr cache_;
    };

    OpenSSLSessionCache() = default;

    // Gives the first session stored under `key` to `ssl` for resumption and removes it from the cache
    // (also when the library refuses it). Nothing happens for an unknown key. Throws
    // openssl_sess_cache_error "internal error: SessionSet is empty" for a key without sessions and
    // OpenSSLException "SSL_set_session failed" when the library refuses the session.
    void extract(const std::string& key, ::SSL* ssl);

    // Stores the reference `sess` under `key`; a session already stored there only drops that reference
    // (so does a failure to store it).
    void insert(const std::string& key, SessionPtr sess);

    // Stored sessions, each holding one library reference.
    using SessionSet = std::set<SessionPtr>;
    using Map = std::map<std::string, SessionSet>;

    const Map& map() const noexcept { return map_; }

protected:
    Map map_;
};

}  // namespace corvane
