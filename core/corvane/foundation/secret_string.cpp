#include "core/corvane/foundation/secret_string.hpp"

#include <openssl/crypto.h>

#include <functional>

namespace corvane {

SecretString& SecretString::operator=(const SecretString& o)
{
    if (this != &o) {
        // The copy may land in the current storage and cover only part of the old text.
        wipe();
        s_ = o.s_;
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept
{
    if (this != &o) {
        wipe();
        s_ = std::move(o.s_);
        // A short text is copied out of the source's in-object buffer, and the library may hand the
        // source our old heap storage in exchange: whichever it holds now is wiped.
        o.wipe();
    }
    return *this;
}

bool SecretString::in_object() const noexcept
{
    const auto* self = reinterpret_cast<const char*>(&s_);
    const char* p = s_.data();
    const std::less<const char*> before;
    return !before(p, self) && before(p, self + sizeof s_);
}

void SecretString::wipe() noexcept
{
    s_.clear();
    detail::before_storage_release(s_.data(), s_.capacity() + 1, true);
}

void SecretString::make_room(std::size_t extra)
{
    if (extra <= s_.capacity() - s_.size() || !in_object())
        return;
    Storage bigger;
    bigger.reserve(s_.size() + extra);
    bigger.append(s_);
    wipe();
    s_ = std::move(bigger);
}

void SecretString::clear() noexcept
{
    OPENSSL_cleanse(s_.data(), s_.size());
    s_.clear();
}

void SecretString::assign(std::string_view text)
{
    clear();
    s_.append(text);
}

void SecretString::pop_back() noexcept
{
    s_.back() = '\0';
    s_.pop_back();
}

SecretString to_secret(std::string& text)
{
    SecretString s(text.data(), text.size());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    return s;
}

}  // namespace corvane
