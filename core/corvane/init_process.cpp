/*
 * Shares one set-up object among all handles through a weak pointer, which finds a live instance
 * without keeping it alive. One mutex covers both building and teardown.
 */
#include "core/corvane/init_process.hpp"

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/openssl/bio/bio_memq_stream.hpp"
#include "core/corvane/openssl/ssl/ssl_session.hpp"

namespace corvane::InitProcess {

class Init::InitImpl {
public:
    InitImpl()
    {
        // From the core's own clock, so that ticks and wall-clock conversions agree.
        Time::reset_base();
        bmq_stream::bio_memq_internal::init_static();
        OpenSSLContext::SSL::init_static();
        base64_init_static();
    }
    ~InitImpl() { base64_uninit_static(); }

    InitImpl(const InitImpl&) = delete;
    InitImpl& operator=(const InitImpl&) = delete;
};

std::weak_ptr<Init::InitImpl> Init::init_instance;
std::mutex Init::the_instance_mutex;

Init::Init()
{
    const std::lock_guard<std::mutex> lock(the_instance_mutex);
    initptr = init_instance.lock();
    if (!initptr) {
        initptr = std::make_shared<InitImpl>();
        init_instance = initptr;
    }
}

Init::~Init()
{
    const std::lock_guard<std::mutex> lock(the_instance_mutex);
    // Released here, under the lock. Left to member destruction, the teardown would run after the
    // unlock and could remove codecs that another thread's new handle had just built.
    initptr.reset();
}

}  // namespace corvane::InitProcess
