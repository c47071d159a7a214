#pragma once
// The stop handle of a connect: a thread-safe trigger that code waiting on the core's behalf registers
// with, so that stopping the client ends its waits. Each waiter holds a Stop::Scope for as long as its
// wait lasts; stop() runs the function of every registered scope, the most recent first, and a scope
// registered after stop() runs its function at once. The client facade owns one Stop per client and
// hands it to the client options; the application may hand it another one to chain.
//
// Every operation takes one recursive mutex, and the scopes' functions run under it, so a function may
// register or drop scopes of the same Stop; they should be short (the event-loop scope only posts).

#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace corvane {

// More scopes registered at once than a Stop accepts.
class corvane_stop_limit : public std::range_error {
public:
    corvane_stop_limit() : std::range_error("corvane_stop_limit: Stop count limit exceeded") {}
};

class Stop {
public:
    // A stop list holding more than this many slots refuses further scopes.
    static constexpr std::size_t MAX_SCOPES = 1000;

    // One registration. Its destruction unregisters it (its function is then never run by this Stop).
    class Scope {
    public:
        // Registers `method` with `stop` (null: never runs). When the Stop has already run, `method`
        // runs at once, on this thread, and the scope stays unregistered. Throws corvane_stop_limit
        // when the Stop's list already holds more than MAX_SCOPES slots.
        Scope(Stop* stop, std::function<void()> method);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class Stop;

        Stop* const stop_;
        const std::function<void()> method_;
        int index_ = -1;  // position in the Stop's list; -1 when not registered
    };

    Stop() = default;
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    // Marks the Stop stopped and runs the registered scopes' functions, the last registered first,
    // until none is left. An exception from a function leaves the remaining scopes registered (and
    // propagates). Any thread.
    void stop();
    // Whether stop() has run. Any thread.
    bool is_stopped() const;

private:
    // Registers `scope`, or runs its function when already stopped.
    void add(Scope* scope);
    void remove(Scope* scope) noexcept;

    mutable std::recursive_mutex mutex_;
    std::vector<Scope*> scopes_;  // null: an emptied slot
    bool stopped_ = false;
};

}  // namespace corvane
