// A TLS session points at its context without holding it: a context destroyed under a live session
// is caught where CRVN_ASSERT is on.
#include <gtest/gtest.h>

#include "core/corvane/foundation/assert.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane {
namespace {

TEST(TlsSessionDeathTest, ContextMustOutliveItsSessions)
{
#if !CRVN_DEBUG_CHECKS
    GTEST_SKIP() << "live sessions are counted only where CRVN_ASSERT is on";
#else
    InitProcess::Init init;
    auto ctx = test::tls_context(test::tls_client_config());
    EXPECT_DEATH(
        {
            const auto first = ctx->ssl();
            const auto second = ctx->ssl();
            ctx.reset();
        },
        "check failed: live_sessions_ == 0");

    // Sessions gone first: the context goes quietly, also after a session that failed to start.
    {
        const auto first = ctx->ssl();
        const auto second = ctx->ssl();
    }
    const int index = OpenSSLContext::ssl_data_index;
    OpenSSLContext::ssl_data_index = -1;
    EXPECT_THROW(ctx->ssl(), SSLFactoryAPI::ssl_context_error);
    OpenSSLContext::ssl_data_index = index;
    ctx.reset();
#endif
}

}  // namespace
}  // namespace corvane
