#include "platform/dispatch/thread_lifetime.hpp"

#include <openssl/crypto.h>

// Runs before main and before every static object of the program (priority 101 is the first one the
// toolchain leaves to programs), so that it is the library's first initialisation: only the first one
// decides whether the library registers its at-exit clean-up.
__attribute__((constructor(101))) void crvn_platform_keep_crypto_library()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

namespace platform::dispatch {

ThreadCryptoStateRelease::~ThreadCryptoStateRelease()
{
    OPENSSL_thread_stop();
}

}  // namespace platform::dispatch
