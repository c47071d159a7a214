#include "core/corvane/openssl/ssl/ssl_session_cache.hpp"

#include "core/corvane/openssl/util/openssl_exception.hpp"

namespace corvane {

void OpenSSLSessionCache::extract(const std::string& key, ::SSL* ssl)
{
    const auto entry = map_.find(key);
    if (entry == map_.end())
        return;
    SessionSet& sessions = entry->second;
    if (sessions.empty())
        throw openssl_sess_cache_error("internal error: SessionSet is empty");
    // A session is offered once: a refused one would be refused again, a used one is replaced by the
    // session the new handshake ends with. The library takes its own reference when it accepts it.
    const SessionPtr sess = std::move(sessions.extract(sessions.begin()).value());
    if (sessions.empty())
        map_.erase(entry);
    if (SSL_set_session(ssl, sess.get()) != 1)
        throw OpenSSLException("SSL_set_session failed");
}

void OpenSSLSessionCache::insert(const std::string& key, SessionPtr sess)
{
    // Not stored (already there, or no memory): the reference goes with `sess`.
    map_[key].insert(std::move(sess));
}

}  // namespace corvane
