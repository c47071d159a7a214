// The loopback test server's scripted parts: an authentication hook that sees the user name and
// password the client sent and accepts or refuses with its own text, and a PUSH_REQUEST hook that holds
// the answer until the test releases it.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "tests/core/protocol/loopback/loopback_fixture.hpp"

namespace corvane {
namespace {

using peer::PeerHooks;
using peer::PeerOptions;
using peer::PeerRecord;
using test::Loopback;
using test::LoopbackClient;

TEST(PeerHooks, ScriptedAuthenticationSeesTheCredentials)
{
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        std::mutex m;
        std::string seen_user, seen_password;
        PeerHooks hooks;
        hooks.authenticate = [&](const std::string& user, const std::string& password) -> std::optional<std::string> {
            const std::lock_guard<std::mutex> lock(m);
            seen_user = user;
            seen_password = password;
            if (accept)
                return std::nullopt;
            return std::string("AUTH_FAILED,scripted refusal");
        };
        LoopbackClient::Setup setup;
        setup.username = "bob";
        setup.password = "hunter2-long";
        Loopback l(PeerOptions{}, setup, hooks);
        ASSERT_TRUE(l.client->run_until([&] { return l.client->active(); }));
        ASSERT_TRUE(l.peer.wait_until([](const PeerRecord& r) { return !r.auths.empty(); }));
        {
            const std::lock_guard<std::mutex> lock(m);
            EXPECT_EQ(seen_user, "bob");
            EXPECT_EQ(seen_password, "hunter2-long");
        }
        EXPECT_EQ(l.peer.record().auths[0].accepted, accept);
        if (!accept) {
            EXPECT_TRUE(l.client->run_until([&] { return l.client->has_message("AUTH_FAILED"); }));
            EXPECT_EQ(l.client->messages().front(), "AUTH_FAILED,scripted refusal");
        }
    }
}

TEST(PeerHooks, PushRequestHeldUntilReleased)
{
    PeerHooks hooks;
    hooks.push_request = [] { return false; };
    PeerOptions o;
    Loopback l(o, LoopbackClient::Setup{}, hooks);
    ASSERT_TRUE(l.client->run_until([&] { return l.client->active(); }));
    l.client->send_text("PUSH_REQUEST");
    l.client->send_text("PUSH_REQUEST");
    ASSERT_TRUE(l.peer.wait_until([](const PeerRecord& r) { return r.control_messages.size() == 2; }));
    // Held: nothing comes back while the client keeps the link going.
    EXPECT_FALSE(l.client->run_until([&] { return l.client->has_message("PUSH_REPLY"); }, std::chrono::milliseconds(300)));
    l.peer.release_push();
    ASSERT_TRUE(l.client->run_until([&] { return l.client->has_message("PUSH_REPLY"); }));
    EXPECT_EQ(l.client->messages().back(), o.push_reply());
    // Answered once: a later request is answered at once.
    l.client->send_text("PUSH_REQUEST");
    ASSERT_TRUE(l.client->run_until([&] { return l.client->messages().size() == 2; }));
}

}  // namespace
}  // namespace corvane
