/*
 * Follows the process-wide state through overlapping InitProcess::Init handles: the first one
 * builds it, a second shares it, and the release of the last one tears it down. The manual clock
 * is moved between the steps, so Time::base() reveals whether a build took place. A queue BIO is
 * kept alive across the teardown to check that it still works under the next build.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/bio/bio_memq_stream.hpp"
#include "core/corvane/openssl/ssl/sslctx.hpp"
#include "core/corvane/openssl/util/openssl_ptr.hpp"
#include "tests/support/manual_clock.hpp"

namespace corvane {
namespace {

namespace bmq = bmq_stream::bio_memq_internal;

TEST(InitProcess, HandlesShareOneInitialisationAndTheNextBuildIsNew)
{
    using std::chrono::seconds;
    test::ManualClock clock(seconds(1'700'000'000));
    auto first = std::make_unique<InitProcess::Init>();
    EXPECT_EQ(Time::base(), 1'700'000'000u);
    const int type = bmq::memq_method_type;
    const int ssl_index = OpenSSLContext::ssl_data_index;
    ASSERT_NE(base64, nullptr);
    ASSERT_NE(base64_urlsafe, nullptr);
    // The bits of FB FF split into 62, 63 and, padded with zeros, 60, which covers both characters
    // special to the URL-safe alphabet as well as its '.' padding.
    EXPECT_EQ(base64_urlsafe->encode(std::string_view("\xfb\xff", 2)), "-_8.");
    EXPECT_GE(OpenSSLContext::ssl_data_index, 0);
    EXPECT_GE(OpenSSLContext::context_data_index, 0);

    clock.advance(seconds(50));
    auto second = std::make_unique<InitProcess::Init>();
    EXPECT_EQ(Time::base(), 1'700'000'000u);
    EXPECT_EQ(bmq::memq_method_type, type);
    EXPECT_EQ(OpenSSLContext::ssl_data_index, ssl_index);

    // A queue BIO that outlives the handles keeps working after the method is rebuilt.
    OpenSSLPtr<BIO, BIO_free> survivor(bmq_stream::new_memq_bio());
    ASSERT_TRUE(survivor);
    first.reset();
    EXPECT_NE(base64, nullptr);
    second.reset();
    EXPECT_EQ(base64, nullptr);
    EXPECT_EQ(base64_urlsafe, nullptr);

    clock.advance(seconds(50));
    {
        InitProcess::Init third;
        EXPECT_EQ(Time::base(), 1'700'000'100u);
        // A rebuild registers a fresh BIO type and a fresh SSL index, so values saved from an
        // earlier build must not be reused after the last handle is gone.
        EXPECT_NE(bmq::memq_method_type, type);
        EXPECT_NE(OpenSSLContext::ssl_data_index, ssl_index);
        EXPECT_NE(base64, nullptr);
        EXPECT_EQ(BIO_ctrl(survivor.get(), BIO_CTRL_PENDING, 0, nullptr), 0);
        EXPECT_EQ(bmq::live_bio_count(), 1);
    }
    survivor.reset();
    // The next build finds no live BIO and frees every method it replaced (a leak shows under LSan).
    InitProcess::Init fourth;
    EXPECT_EQ(bmq::live_bio_count(), 0);
}

}  // namespace
}  // namespace corvane
