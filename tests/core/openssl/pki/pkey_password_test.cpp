// The key password is wiped wherever a PKey holds it: copies, moves, assignments. Observed through the
// release hook, never by reading freed memory.
#include <gtest/gtest.h>

#include <string>

#include "core/corvane/openssl/pki/pkey.hpp"
#include "tests/support/release_recorder.hpp"

namespace corvane {
namespace {

using OpenSSLPKI::PKey;
using test::ReleaseRecorder;

// The password a holder would hand the library, through the library's own callback.
std::string password_of(const PKey& key)
{
    char buf[128];
    const int n = PKey::pem_password_callback(buf, sizeof buf, 0, const_cast<PKey*>(&key));
    return std::string(buf, static_cast<std::size_t>(n));
}

TEST(PKey, PasswordIsWipedInCopiesAndMoves)
{
    for (const std::string password : {"short-pw", "a password far too long for an in-object buffer"}) {
        SCOPED_TRACE(password);
        ReleaseRecorder rec;
        {
            PKey original;
            original.set_private_key_password(password);
            PKey copy(original);
            PKey moved(std::move(original));
            PKey assigned;
            assigned = copy;
            PKey move_assigned;
            move_assigned = std::move(assigned);

            EXPECT_EQ(password_of(original), "");
            EXPECT_EQ(password_of(assigned), "");
            for (const PKey* holder : {&copy, &moved, &move_assigned})
                EXPECT_EQ(password_of(*holder), password);
        }
        // Three holders still had it at the end and two were moved from; each gave up its storage
        // wiped.
        EXPECT_GE(ReleaseRecorder::seen.size(), 5u);
        for (const auto& s : ReleaseRecorder::seen)
            EXPECT_TRUE(s.all_zero);
    }
}

}  // namespace
}  // namespace corvane
