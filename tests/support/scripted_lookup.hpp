#pragma once
// Stands in for the system resolver behind every lookup thread (AsyncResolvable) while it lives, so that
// tests decide when a lookup returns and what it finds, without DNS and without touching /etc/hosts.
//
// A lookup of a host given to answer_now() returns that answer at once. Any other lookup blocks in its
// thread until the test releases it, which lets a test stop or destroy the owner, or its event loop,
// while the lookup is still out. Destroying the fixture releases every blocked lookup with an error and
// waits until no thread is inside the stand-in any more; a lookup thread that arrives later fails at
// once with host_not_found().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::test {

class ScriptedLookup {
public:
    struct Answer {
        std::error_code error;               // empty: success
        std::vector<std::string> addresses;  // IPv4 or IPv6 texts, each with the port asked for
    };

    ScriptedLookup();
    ~ScriptedLookup();
    ScriptedLookup(const ScriptedLookup&) = delete;
    ScriptedLookup& operator=(const ScriptedLookup&) = delete;

    // Every later lookup of `host` returns `answer` without blocking.
    void answer_now(const std::string& host, Answer answer);
    // Waits until at least `n` lookups block; false after the deadline.
    bool wait_blocked(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Releases the oldest blocked lookup with `answer`, answering its host; empty when none blocks.
    std::string release(Answer answer);
    // Releases every blocked lookup with `answer`.
    void release_all(const Answer& answer);
    // The hosts asked so far, in order.
    std::vector<std::string> hosts() const;

    // Waits until the process holds at most `n` lookup records; false after the deadline.
    static bool wait_records_alive_at_most(std::int64_t n,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // A lookup failure as the system resolver reports an unknown host.
    static std::error_code host_not_found();
};

}  // namespace corvane::test
