// The crypto library lives as long as the process: it is initialised before main without its at-exit
// clean-up, so that threads still running while the process exits (event loops, name lookups, the
// host's queues) never use a library that was torn down, and every thread that ends frees its own
// library state through the library's thread-exit hook. The platform layer does the same for the
// programs it runs in (platform/dispatch/thread_lifetime.hpp holds the whole rule); programs that
// link only the core get it from here.

#include <openssl/crypto.h>

// Priority 101 runs before every static object of the program, so this is the library's first
// initialisation, the only one that decides about the at-exit clean-up. The core's CMakeLists makes
// every program that links the core pull this file in.
extern "C" __attribute__((constructor(101))) void crvn_core_keep_crypto_library()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
