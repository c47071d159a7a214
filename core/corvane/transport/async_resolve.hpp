#pragma once
// Host-name lookups off the event loop. The system resolver blocks, and the core runs every connection
// on one event loop, so each lookup runs on a short-lived detached thread of its own with a private
// resolver; the result is posted back onto the owner's loop, where the owner's resolve_done runs. A
// lookup whose owner stopped in the meantime is dropped without reaching the owner.
//
// Owners are the transports (datagram endpoints for UDP, stream endpoints for the others) and the bulk
// resolver of the server list. Each lookup has a record (ResolveThread) shared by the owner, the thread
// and a posted result, so an owner may go away while its lookup still blocks: the record outlives it and
// goes with the last holder.
//
// Detaching (a cancel by the owner, or the delivery itself) and the thread's "still attached? then post"
// take one lock in the record, so once an owner has detached, no thread posts to its loop any more.
// Owners therefore detach before their event loop is destroyed (their destructor does it), and the loop
// never receives a post from a thread that outlived it.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/corvane/foundation/rc.hpp"

namespace corvane {

namespace detail {

// One endpoint of a lookup answered by the test hook below.
struct LookupEndpoint {
    asio::ip::address address;
    std::uint16_t port = 0;
};

// Test-only stand-in for the blocking system lookup, called on the lookup thread with the host and port
// texts; it fills `out` and returns the lookup's error (empty on success). Null: the system resolver.
using LookupHook = std::error_code (*)(const std::string& host, const std::string& port,
                                       std::vector<LookupEndpoint>& out);
extern std::atomic<LookupHook> lookup_hook;

// Lookup records alive in the process, for tests that watch a record outlive its owner.
extern std::atomic<std::int64_t> resolve_records_alive;

}  // namespace detail

// The lookup mix-in; RESOLVER is asio::ip::udp::resolver or asio::ip::tcp::resolver. Everything but the
// lookup thread itself runs on the owner's event loop.
template <typename RESOLVER>
class AsyncResolvable {
public:
    using resolver_type = RESOLVER;
    using results_type = typename RESOLVER::results_type;

    // One lookup: made by start_lookup, held by the owner, by its thread while that runs and by a posted
    // result until it has run.
    class ResolveThread : public RC<thread_safe_refcount> {
    public:
        using Ptr = RCPtr<ResolveThread>;

        ResolveThread(asio::io_context& io_context, AsyncResolvable* owner)
            : io_context_(&io_context), owner_(owner)
        {
            detail::resolve_records_alive.fetch_add(1, std::memory_order_relaxed);
        }
        ~ResolveThread() override { detail::resolve_records_alive.fetch_sub(1, std::memory_order_relaxed); }

        // Starts the detached lookup thread. Throws std::system_error when no thread can be made. The
        // thread ends when the lookup returns, whether or not anyone still waits for it, and may do so
        // while the process exits: the crypto library is never torn down (openssl/util/library_lifetime.cpp)
        // and the thread holds its own record, so nothing it touches goes before it.
        void start(const std::string& host, const std::string& port)
        {
            std::thread(&ResolveThread::run, Ptr(this), host, port).detach();
        }

        // The owner's result must not arrive any more. Owner's loop only.
        void detach() noexcept
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            detached_ = true;
            owner_ = nullptr;
        }

        // On the lookup thread: posts the delivery unless the record was detached. The test and the
        // post are one step under the lock, so a detach that returned is never followed by a post.
        void post_callback(const results_type& results, const std::error_code& error)
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (detached_)
                return;
            asio::post(*io_context_, [self = Ptr(this), results, error]() { self->deliver(results, error); });
        }

    private:
        static void run(Ptr self, const std::string host, const std::string port) noexcept
        {
            try {
                std::error_code error;
                const results_type results = lookup(host, port, error);
                self->post_callback(results, error);
            } catch (...) {
                // Nothing may leave a thread; a lookup that could not even post its result stays silent.
            }
        }

        static results_type lookup(const std::string& host, const std::string& port, std::error_code& error)
        {
            if (const detail::LookupHook hook = detail::lookup_hook.load()) {
                std::vector<detail::LookupEndpoint> found;
                error = hook(host, port, found);
                if (error)
                    return results_type();
                std::vector<typename results_type::endpoint_type> endpoints;
                for (const detail::LookupEndpoint& e : found)
                    endpoints.emplace_back(e.address, e.port);
                return results_type::create(endpoints.begin(), endpoints.end(), host, port);
            }
            asio::io_context io_context(1);
            RESOLVER resolver(io_context);
            // No flags: any address family, and the port may be a service name.
            return resolver.resolve(host, port, typename RESOLVER::flags(), error);
        }

        // On the owner's loop: the first delivery of an attached record detaches it and reaches the owner.
        void deliver(const results_type& results, const std::error_code& error)
        {
            AsyncResolvable* owner;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (detached_ || !owner_)
                    return;
                detached_ = true;
                owner = std::exchange(owner_, nullptr);
            }
            owner->resolve_done(error, results);
        }

        std::mutex mutex_;
        asio::io_context* io_context_;  // not owned; the owner's loop
        AsyncResolvable* owner_;        // not owned; null once detached
        bool detached_ = false;
    };

    explicit AsyncResolvable(asio::io_context& io_context) : io_context_(io_context) {}
    AsyncResolvable(const AsyncResolvable&) = delete;
    AsyncResolvable& operator=(const AsyncResolvable&) = delete;

    // Detaches a running lookup and releases the loop hold.
    virtual ~AsyncResolvable() { cancel_lookup(); }

    // The owner's completion, on its event loop, at most once per lookup: an empty error and the
    // endpoints in the resolver's order, or the resolver's error and no endpoints. It must not throw:
    // it runs as an event-loop handler.
    virtual void resolve_done(const std::error_code& error, const results_type& results) = 0;

    // Starts one lookup of host and port (a number or a service name). A lookup still attached is
    // detached first, so only the newest one can complete. Throws std::system_error when no thread can
    // be made.
    virtual void start_lookup(const std::string& host, const std::string& port)
    {
        if (resolve_thread_) {
            resolve_thread_->detach();
            resolve_thread_.reset();
        }
        typename ResolveThread::Ptr record(new ResolveThread(io_context_, this));
        record->start(host, port);
        resolve_thread_ = std::move(record);
    }

    // Keeps the event loop from running out of work until the next cancel_lookup. A hold already taken
    // is kept rather than swapped: dropping the last unit of work, even for an instant, would stop a loop
    // that is not running a handler at the moment.
    void hold_loop()
    {
        if (!work_guard_)
            work_guard_.emplace(io_context_.get_executor());
    }

    // Detaches the running lookup, if any, and releases the loop hold, if any.
    void cancel_lookup() noexcept
    {
        if (resolve_thread_) {
            resolve_thread_->detach();
            resolve_thread_.reset();
        }
        work_guard_.reset();
    }

protected:
    asio::io_context& io_context_;

private:
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard_;
    typename ResolveThread::Ptr resolve_thread_;
};

using AsyncResolvableUDP = AsyncResolvable<asio::ip::udp::resolver>;
using AsyncResolvableTCP = AsyncResolvable<asio::ip::tcp::resolver>;

}  // namespace corvane
