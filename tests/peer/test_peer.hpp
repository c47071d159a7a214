#pragma once
// The loopback test server as a library: PeerServer behind real sockets on 127.0.0.1 (or ::1) with a
// port the kernel chose, on its own thread with its own asio event loop and its own log receiver
// (lines prefixed "[peer]" on standard error). Tests start one next to the client under test; the
// program crvn-test-peer wraps one for scripts.
//
// The queries and commands below may be called from any thread: queries read the record under its
// lock, commands are posted to the peer's loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/peer/peer_options.hpp"
#include "tests/peer/peer_server.hpp"

namespace corvane::peer {

class TestPeer {
public:
    using Options = PeerOptions;

    explicit TestPeer(Options options, PeerHooks hooks = {});
    // Stops the peer if it runs.
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // Loads the configuration, binds the listen address and port (0: any) and starts the loop on its own
    // thread; returns the port. Throws when a fixture or the address is bad or the bind fails. It also
    // admits the default data-channel ciphers in the process-wide algorithm table (as building a client
    // configuration does), so no other thread may be reading that table during the call.
    unsigned short start();
    // Ends the loop and joins its thread; the session, if any, is dropped without a word.
    void stop();

    unsigned short port() const noexcept { return port_; }
    const Options& options() const noexcept { return options_; }

    // A copy of what the peer has seen so far.
    PeerRecord record() const;
    // Waits until `done` holds for the record, or `timeout` passes (false then).
    bool wait_until(const std::function<bool(const PeerRecord&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Commands to the current session (nothing without one).
    void send_control(const std::string& text);  // e.g. "RESTART", "HALT", "INFO,..."
    void renegotiate();
    void drop();
    void inject(const std::string& packet);  // raw bytes toward the client
    void release_push();                     // answers a PUSH_REQUEST that the push_request hook held
    // A silent peer drops the datagrams that arrive and sends nothing (its timers stand still), as a
    // server that stopped answering; speaking again resumes where it stood. Stream bytes are still read.
    void set_silent(bool silent);

private:
    class Loop;

    Options options_;
    PeerHooks hooks_;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    PeerRecord record_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace corvane::peer
