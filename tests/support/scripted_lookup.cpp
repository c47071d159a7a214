/*
 * Answers lookups from one process-wide State under a single mutex. A lookup thread comes in
 * through hook(), which calls lookup(); that returns a stored answer or queues a Pending and
 * sleeps on the condition variable. The test's thread fills in the answer, marks the entry
 * released and notifies. The constructor installs the hook, and the destructor removes it once the
 * blocked threads have left.
 */
#include "tests/support/scripted_lookup.hpp"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/error.hpp>

#include "core/corvane/transport/async_resolve.hpp"

namespace corvane::test {

namespace {

// Shared between the queue and the blocked thread, so that the entry outlives its removal from the
// queue until that thread has copied the answer.
struct Pending {
    std::string host;
    bool released = false;
    ScriptedLookup::Answer answer;
};

// Lives for the whole process: a detached lookup thread may reach the hook after the fixture is gone.
struct State {
    std::mutex mutex;
    // Signals three things: a lookup was queued, an entry was released, a thread left. Waiters
    // have different predicates, hence notify_all everywhere.
    std::condition_variable changed;
    bool active = false;
    std::map<std::string, ScriptedLookup::Answer> immediate;
    std::deque<std::shared_ptr<Pending>> pending;
    std::vector<std::string> hosts;
    // Falls only when a released thread wakes, so it can exceed pending.size().
    std::size_t inside = 0;  // threads blocked in lookup()
};

State& state()
{
    static State s;
    return s;
}

ScriptedLookup::Answer lookup(const std::string& host)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.active)
        return {ScriptedLookup::host_not_found(), {}};
    s.hosts.push_back(host);
    if (const auto it = s.immediate.find(host); it != s.immediate.end())
        return it->second;
    ++s.inside;
    auto pending = std::make_shared<Pending>();
    pending->host = host;
    s.pending.push_back(pending);
    s.changed.notify_all();
    // The wait gives up the mutex, and its predicate reads this thread's own entry, so releasing
    // one lookup leaves the others asleep.
    s.changed.wait(lock, [&] { return pending->released; });
    --s.inside;
    s.changed.notify_all();
    return pending->answer;
}

std::error_code hook(const std::string& host, const std::string& port,
                     std::vector<detail::LookupEndpoint>& out)
{
    const ScriptedLookup::Answer answer = lookup(host);
    if (answer.error)
        return answer.error;
    // Stays 0 when the port text is not a number or exceeds 65535, because from_chars leaves the
    // value alone on failure.
    std::uint16_t port_number = 0;
    std::from_chars(port.data(), port.data() + port.size(), port_number);
    for (const std::string& a : answer.addresses)
        out.push_back({asio::ip::make_address(a), port_number});
    return {};
}

}  // namespace

ScriptedLookup::ScriptedLookup()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.active)
        throw std::logic_error("one ScriptedLookup at a time");
    s.active = true;
    s.immediate.clear();
    s.hosts.clear();
    detail::lookup_hook.store(&hook);
}

ScriptedLookup::~ScriptedLookup()
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Cleared before the wait below gives up the mutex, so that a lookup arriving meanwhile fails
    // at once instead of queueing an entry nobody would release.
    s.active = false;
    for (const std::shared_ptr<Pending>& p : s.pending) {
        p->answer = Answer{host_not_found(), {}};
        p->released = true;
    }
    s.pending.clear();
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return s.inside == 0; });
    detail::lookup_hook.store(nullptr);
}

void ScriptedLookup::answer_now(const std::string& host, Answer answer)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.immediate[host] = std::move(answer);
}

bool ScriptedLookup::wait_blocked(std::size_t n, std::chrono::milliseconds deadline)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Released entries no longer count: with two blocked and one released, waiting for 2 needs a
    // new lookup.
    return s.changed.wait_for(lock, deadline, [&] { return s.pending.size() >= n; });
}

std::string ScriptedLookup::release(Answer answer)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.pending.empty())
        return {};
    const std::shared_ptr<Pending> p = s.pending.front();
    s.pending.pop_front();
    p->answer = std::move(answer);
    p->released = true;
    s.changed.notify_all();
    return p->host;
}

void ScriptedLookup::release_all(const Answer& answer)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Reaches only the lookups queued now; a later one blocks again unless its host has an
    // immediate answer.
    for (const std::shared_ptr<Pending>& p : s.pending) {
        p->answer = answer;
        p->released = true;
    }
    s.pending.clear();
    s.changed.notify_all();
}

std::vector<std::string> ScriptedLookup::hosts() const
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.hosts;
}

bool ScriptedLookup::wait_records_alive_at_most(std::int64_t n, std::chrono::milliseconds deadline)
{
    // A record goes when its detached thread lets go of it, which nothing signals: poll briefly.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (detail::resolve_records_alive.load() > n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::error_code ScriptedLookup::host_not_found()
{
    return asio::error::host_not_found;
}

}  // namespace corvane::test
