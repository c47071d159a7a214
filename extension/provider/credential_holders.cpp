/*
 * Keeps secret texts between uses, each holder behind its own mutex, and hands them out as copies,
 * so a caller works on its result without the lock.
 */
#include "extension/provider/credential_holders.hpp"

void CredentialSession::set(std::string_view username, std::string_view password)
{
    std::lock_guard<std::mutex> g(mutex_);
    username_.assign(username);
    password_.assign(password);
}

std::pair<corvane::SecretString, corvane::SecretString> CredentialSession::update_and_get(std::string_view username,
                                                                                          std::string_view password)
{
    std::lock_guard<std::mutex> g(mutex_);
    // An empty argument means "keep": after set("ann", "x"), a call with ("", "y") returns "ann"
    // and "y". Storing and reading under one lock keeps another thread's set from mixing into the
    // pair.
    if (!username.empty())
        username_.assign(username);
    if (!password.empty())
        password_.assign(password);
    return {username_, password_};
}

void CredentialSession::wipe()
{
    std::lock_guard<std::mutex> g(mutex_);
    username_.clear();
    password_.clear();
}

void DynamicChallengeCache::store(std::string_view cookie)
{
    std::lock_guard<std::mutex> g(mutex_);
    cookie_.assign(cookie);
    expires_ = platform::dispatch::time(kLifetime);
}

corvane::SecretString DynamicChallengeCache::take()
{
    std::lock_guard<std::mutex> g(mutex_);
    if (cookie_.empty())
        return {};
    // The instant `expires_` itself already counts as expired.
    if (platform::dispatch::now() < expires_)
        return cookie_;
    cookie_.clear();
    return {};
}

void DynamicChallengeCache::clear()
{
    std::lock_guard<std::mutex> g(mutex_);
    cookie_.clear();
    expires_ = platform::dispatch::Time{};
}
