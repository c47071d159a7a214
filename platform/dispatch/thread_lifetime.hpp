#pragma once
// How threads end and how a program exits: one rule for every thread this system starts (queue
// threads, the pool, connection queues, the I/O loop, program waiters, the core's name lookups) and
// for every program (tunnelext, companiond, crvn-hostctl, the test server, the test programs).
//
// - The crypto library is never torn down. Before main, each program initialises it without its
//   at-exit clean-up (thread_lifetime.cpp here; the core does the same for programs without the
//   platform), so it stays whole until the process is gone. A thread may still be running, and using
//   the library, while the process exits: nothing it touches has been freed, and there is no exit
//   order to keep and no wait for other threads, however loaded the machine is.
// - A thread that ends, before or during the exit, frees its own library state (error queue, random
//   generators) as the last thing its body does (`ThreadCryptoStateRelease`), and the library's
//   thread-exit hook, which stays installed for the same reason, frees what is made after that. The
//   hook alone is not enough: it is the destructor of one thread-specific key, the C library runs
//   those destructors in key-number order after clearing each key's value, and the library makes
//   its keys for random generators lazily, so they can take a number freed below the hook's (a key
//   made before the library's first initialisation and deleted later, as the test framework's are
//   while the process exits); such a key's value is cleared before the hook looks for it, and the
//   generator is lost. (The core's name lookups never touch the library.) An ending thread leaves
//   nothing behind and no one waits for it.
// - Objects that a thread may still use while the process exits (the clock, the main queue, the pool,
//   the I/O loop, the library contexts the core keeps) are made once and never destroyed, so the
//   exit's static destructors cannot pull them from under a running thread.
//
// Threads are therefore started detached: each has an owner that ends it when it has nothing left to
// do (a released queue, an idle pool thread past the cap, a waiter whose child exited, a finished
// lookup), and none has to end for the process to exit.

// Initialises the crypto library without its at-exit clean-up. It runs by itself before main; the
// platform's CMakeLists names it to the linker so that every program that links the platform has it.
// The priority is on this declaration too: the compiler keeps a constructor's priority only if the
// function's first declaration has it, and without it the function would run after static objects.
extern "C" __attribute__((constructor(101))) void crvn_platform_keep_crypto_library();

namespace platform::dispatch {

// Held for the whole body of every thread that ends and runs code other than its own (queue threads,
// connection queues, program waiters): when the body ends, frees the calling thread's crypto library
// state while every thread-specific key still holds its value.
class ThreadCryptoStateRelease {
public:
    ThreadCryptoStateRelease() = default;
    ~ThreadCryptoStateRelease();
    ThreadCryptoStateRelease(const ThreadCryptoStateRelease&) = delete;
    ThreadCryptoStateRelease& operator=(const ThreadCryptoStateRelease&) = delete;
};

}  // namespace platform::dispatch
