#include "core/corvane/openssl/ssl/ssl_session_cache.hpp"

#include "core/corvane/openssl/util/openssl_exception.hpp"

namespace corvane {

OpenSSLSessionCache::~OpenSSLSessionCache()
{
    for (auto& [key, sessions] : map_)
        for (SSL_SESSION* s : sessions)
            SSL_SESSION_free(s);
}

void OpenSSLSessionCache::extract(const std::string& key, ::SSL* ssl)
{
    const auto entry = map_.find(key);
    if (entry == map_.end())
        return;
    SessionSet& sessions = entry->second;
    if (sessions.empty())
        throw openssl_sess_cache_error("internal error: SessionSet is empty");
    SSL_SESSION* sess = *sessions.begin();
    const int status = SSL_set_session(ssl, sess);
    // A session is offered once: a refused one would be refused again, a used one is replaced by the
    // session the new handshake ends with.
    sessions.erase(sessions.begin());
    SSL_SESSION_free(sess);
    if (sessions.empty())
        map_.erase(entry);
    if (status != 1)
        throw OpenSSLException("SSL_set_session failed");
}

void OpenSSLSessionCache::insert(const std::string& key, SSL_SESSION* sess)
{
    try {
        if (!map_[key].insert(sess).second)
            SSL_SESSION_free(sess);
    } catch (...) {
        SSL_SESSION_free(sess);
        throw;
    }
}

}  // namespace corvane
