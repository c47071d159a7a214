// The session's credential holder and the challenge-cookie cache: what each operation keeps, the
// cookie's 60 s on the sandbox's manual clock, and use from four threads at once. (The texts are secret
// strings, whose wiping the foundation's tests cover.)

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "extension/provider/credential_holders.hpp"
#include "platform/testing/sandbox.hpp"

namespace {

using namespace std::chrono_literals;

std::string text(const corvane::SecretString& s)
{
    return std::string(s.view());
}

TEST(CredentialSession, UpdateKeepsWhatAnEmptyTextDoesNotReplace)
{
    CredentialSession session;
    session.set("alice", "pw1");
    auto [user, password] = session.update_and_get("", "");
    EXPECT_EQ(text(user), "alice");
    EXPECT_EQ(text(password), "pw1");
    std::tie(user, password) = session.update_and_get("bob", "");
    EXPECT_EQ(text(user), "bob");
    EXPECT_EQ(text(password), "pw1");
    std::tie(user, password) = session.update_and_get("", "pw2");
    EXPECT_EQ(text(user), "bob");
    EXPECT_EQ(text(password), "pw2");
    // `set` stores empty texts too.
    session.set("carol", "");
    std::tie(user, password) = session.update_and_get("", "");
    EXPECT_EQ(text(user), "carol");
    EXPECT_EQ(text(password), "");
    session.wipe();
    std::tie(user, password) = session.update_and_get("", "");
    EXPECT_TRUE(user.empty());
    EXPECT_TRUE(password.empty());
}

class DynamicChallengeCacheTest : public ::testing::Test {
protected:
    platform::testing::Sandbox sandbox;
    DynamicChallengeCache cache;
};

TEST_F(DynamicChallengeCacheTest, ACookieServesEveryTakeForSixtySeconds)
{
    EXPECT_TRUE(cache.take().empty());
    cache.store("CRV1:R:state:dXNlcg==:Code?");
    sandbox.clock().advance(59s);
    EXPECT_EQ(text(cache.take()), "CRV1:R:state:dXNlcg==:Code?");
    EXPECT_EQ(text(cache.take()), "CRV1:R:state:dXNlcg==:Code?");
    sandbox.clock().advance(1s);
    EXPECT_TRUE(cache.take().empty());
    // A store replaces the cookie and restarts its 60 s.
    cache.store("second");
    sandbox.clock().advance(30s);
    cache.store("third");
    sandbox.clock().advance(59s);
    EXPECT_EQ(text(cache.take()), "third");
    cache.clear();
    EXPECT_TRUE(cache.take().empty());
}

TEST_F(DynamicChallengeCacheTest, FourThreadsShareBothHolders)
{
    CredentialSession session;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string mine = "user" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                cache.store(mine);
                const auto cookie = text(cache.take());
                EXPECT_TRUE(cookie.empty() || cookie.rfind("user", 0) == 0) << cookie;
                if (i % 50 == 0)
                    cache.clear();
                session.set(mine, mine + "-pw");
                const bool giveMine = i % 2 != 0;
                const auto [user, password] = session.update_and_get(giveMine ? mine : "", "");
                // Whatever another thread stored or wiped in between, the pair is never torn in the middle
                // of a text; a name given is the one handed back.
                if (giveMine)
                    EXPECT_EQ(text(user), mine);
                else
                    EXPECT_TRUE(user.empty() || user.size() == mine.size()) << text(user);
                EXPECT_TRUE(password.empty() || password.size() == mine.size() + 3);
                if (i % 100 == 0)
                    session.wipe();
            }
        });
    for (auto& t : threads)
        t.join();
}

}  // namespace
