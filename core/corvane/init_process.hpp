#pragma once
// Process-wide set-up of the core: the time base of the core's clock, the memory-queue I/O method and
// the ex-data slots of the TLS sessions, and the two Base64 codecs. Whoever runs the core holds an
// InitProcess::Init for as long as it does (the client facade one per client object, the system
// extension one for the life of the process); all live handles share one initialisation, and a handle
// made after the last one went away builds it again.

#include <memory>
#include <mutex>

namespace corvane::InitProcess {

class Init {
public:
    // Shares the live initialisation, or builds one: time base, memory-queue method (freeing a previous
    // one that no BIO uses any more), new ex-data slots, Base64 codecs. Throws when the library refuses
    // (OpenSSLException) or the clock cannot be read; nothing is shared then. Any thread.
    Init();
    // The last handle tears the initialisation down (the Base64 codecs go; the rest stays until the
    // next build replaces it). Any thread.
    ~Init();

    Init(const Init&) = delete;
    Init& operator=(const Init&) = delete;

private:
    class InitImpl;

    std::shared_ptr<InitImpl> initptr;

    static std::weak_ptr<InitImpl> init_instance;
    static std::mutex the_instance_mutex;
};

}  // namespace corvane::InitProcess
