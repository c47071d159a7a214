#pragma once
// The two small holders that outlive one start within a provider: the session's user name and password
// (`CredentialSession`), and the last dynamic-challenge cookie, which answers challenges for 60 s
// (`DynamicChallengeCache`). Both are used from the start's thread, XPC connection queues and the main
// queue; every operation runs entirely under the holder's own mutex and calls nothing out while holding
// it. Every text they give up (replaced, expired, cleared, wiped) is overwritten before it is freed.

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/corvane/foundation/secret_string.hpp"
#include "platform/dispatch/clock.hpp"

class CredentialSession {
public:
    // Stores both texts, empty or not.
    void set(std::string_view username, std::string_view password);
    // Stores each text that is not empty, then returns copies of both stored texts.
    std::pair<corvane::SecretString, corvane::SecretString> update_and_get(std::string_view username,
                                                                           std::string_view password);
    // Overwrites both stored texts and empties them.
    void wipe();

private:
    std::mutex mutex_;
    corvane::SecretString username_;
    corvane::SecretString password_;
};

class DynamicChallengeCache {
public:
    static constexpr auto kLifetime = std::chrono::seconds(60);

    // Keeps `cookie` until 60 s from now (on the installed clock).
    void store(std::string_view cookie);
    // The cookie while it is valid (it stays); empty when there is none or it has expired, which also
    // empties the cache.
    corvane::SecretString take();
    // Empties the cache.
    void clear();

private:
    std::mutex mutex_;
    corvane::SecretString cookie_;
    platform::dispatch::Time expires_{};
};
