#include "core/corvane/openssl/ssl/ssl_session_cache.hpp"

namespace corvane {

OpenSSLSessionCache::~OpenSSLSessionCache()
{
    for (auto& [key, sessions] : map_)
        for (SSL_SESSION* s : sessions)
            SSL_SESSION_free(s);
}

}  // namespace corvane
