// Looks at other processes in children of their own: what they find, what a look that waits costs and
// answers, and an admitted peer's mappings judged again when they may have changed.

#include "platform/security/peer_looks.hpp"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/testing/sandbox.hpp"
#include "security_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace platform::security {
namespace {

using test::awaitExecDone;
using test::tokenOf;

constexpr auto kDeadline = std::chrono::seconds(20);

// Waits in real time, within the same 20 s as the tests' other deadlines.
using corvane::test::eventually;

// A look asked for as an admission asks for it: the future has it once it came.
struct Asked {
    std::shared_ptr<std::promise<std::shared_ptr<const ProcessLook>>> promise;  // kept: the future is not broken
    std::future<std::shared_ptr<const ProcessLook>> look;
    std::shared_ptr<LookRequest> request;
};

Asked askFor(pid_t pid)
{
    Asked asked;
    asked.promise = std::make_shared<std::promise<std::shared_ptr<const ProcessLook>>>();
    asked.look = asked.promise->get_future();
    asked.request = requestLook(tokenOf(pid), *imageOf(pid),
                                [promise = asked.promise](auto look) { promise->set_value(std::move(look)); });
    return asked;
}

std::shared_ptr<const ProcessLook> await(Asked& asked)
{
    if (asked.look.wait_for(kDeadline) != std::future_status::ready)
        throw std::runtime_error("no look came");
    return asked.look.get();
}

TEST(Looks, AChildFindsWhatALookHereFinds)
{
    testing::Sandbox sandbox;
    test::ChildProcess sleeper({"/usr/bin/sleep", "60"});
    awaitExecDone(sleeper.pid());
    const auto here = lookHere(sleeper.pid(), sandbox.layout().trustedUid);
    const auto there = lookAt(tokenOf(sleeper.pid()), true);
    ASSERT_EQ(here.outcome, ProcessLook::Outcome::Read);
    EXPECT_EQ(there->outcome, ProcessLook::Outcome::Read);
    EXPECT_EQ(there->path, std::filesystem::canonical("/usr/bin/sleep").string());
    EXPECT_EQ(there->path, here.path);
    EXPECT_EQ(there->image, here.image);
    EXPECT_EQ(there->startTime, here.startTime);
    EXPECT_FALSE(there->altered);

    const auto token = tokenOf(sleeper.pid());
    sleeper.kill();
    EXPECT_EQ(lookAt(token, true)->outcome, ProcessLook::Outcome::Gone);
}

// A look that waits (as one held in the kernel does) is killed at its deadline and answers Unanswered;
// the process is then answered so at once, without a look, until the memory of it ends.
TEST(Looks, ALookThatWaitsIsUnansweredAtItsDeadlineAndRemembered)
{
    testing::Sandbox sandbox;
    test::ChildProcess sleeper({"/usr/bin/sleep", "60"});
    awaitExecDone(sleeper.pid());
    const auto token = tokenOf(sleeper.pid());
    detail::stallLooksForTests({sleeper.pid()});
    auto first = askFor(sleeper.pid());
    ASSERT_TRUE(eventually([] { return detail::looksUnderWayForTests() == 1; }));
    sandbox.clock().advance(kLookDeadline - std::chrono::milliseconds(1));
    EXPECT_EQ(first.look.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
    sandbox.clock().advance(std::chrono::milliseconds(1));
    EXPECT_EQ(await(first)->outcome, ProcessLook::Outcome::Unanswered);
    EXPECT_TRUE(eventually([] { return detail::looksUnderWayForTests() == 0; })) << "the child was not ended";
    EXPECT_TRUE(wentUnanswered(token));

    // Its look would answer now: the memory answers instead.
    detail::stallLooksForTests({});
    auto again = askFor(sleeper.pid());
    EXPECT_EQ(await(again)->outcome, ProcessLook::Outcome::Unanswered);
    sandbox.clock().advance(kUnansweredMemory);
    EXPECT_FALSE(wentUnanswered(token));
    auto later = askFor(sleeper.pid());
    EXPECT_EQ(await(later)->outcome, ProcessLook::Outcome::Read);
}

// A look nobody waits for any more is ended at once, and says nothing of its process.
TEST(Looks, ALookNobodyWaitsForIsEndedAndSaysNothing)
{
    testing::Sandbox sandbox;
    test::ChildProcess sleeper({"/usr/bin/sleep", "60"});
    awaitExecDone(sleeper.pid());
    detail::stallLooksForTests({sleeper.pid()});
    auto asked = askFor(sleeper.pid());
    ASSERT_TRUE(eventually([] { return detail::looksUnderWayForTests() == 1; }));
    asked.request->cancel();
    EXPECT_TRUE(eventually([] { return detail::looksUnderWayForTests() == 0; })) << "the child was not ended";
    EXPECT_EQ(asked.look.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout) << "the asker is answered";
    EXPECT_FALSE(wentUnanswered(tokenOf(sleeper.pid())));
    detail::stallLooksForTests({});
}

// An admitted peer's witness judges its mappings and tracer again before a delivery: where the stamp of
// them moved, once kStampEvery has passed since the last judgement, and in any case once kLookEvery has.
// A process that now runs code root alone could not have changed, or is traced, no longer holds.
TEST(Looks, AnAdmittedPeerIsJudgedAgainWhenItsMappingsMayHaveChanged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the foreign library must belong to another user";
    testing::Sandbox sandbox;
    // A library that loads into anything without harm, in a copy that belongs to another user.
    const auto foreign = test::foreignCopy("libm.so", sandbox.root(), "libforeign.so");
    ASSERT_FALSE(foreign.empty());

    using Check = PeerWitness::Check;
    const struct {
        const char* name;
        std::vector<std::string> change;
        bool trace;
        dispatch::Duration within;  // since the admission's look
        Check then;
    } cases[] = {
        {"changes nothing", {"nothing"}, false, kLookEvery, Check::Holds},
        {"maps executable memory that no file backs", {"anonymous"}, false, kStampEvery, Check::OtherCode},
        {"loads a library of another user's", {"library", foreign.string()}, false, kStampEvery, Check::OtherCode},
        {"is traced", {"nothing"}, true, kStampEvery, Check::OtherCode},
        // The stamp does not move: only the next look sees it.
        {"makes memory it could write executable as well", {"writable"}, false, kLookEvery, Check::OtherCode},
        {"runs another program", {"exec"}, false, dispatch::Duration::zero(), Check::AnotherExec},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto go = sandbox.root() / ("go-" + std::to_string(++round));
        std::vector<std::string> argv{"python3", CRVN_SOURCE_DIR "/tests/platform/security/changing_peer.py", go.string()};
        argv.insert(argv.end(), c.change.begin(), c.change.end());
        test::ChildProcess peer(argv);
        ASSERT_EQ(peer.readLine(), "ready");
        const auto token = tokenOf(peer.pid());
        auto witness = PeerWitness::take(token);
        ASSERT_TRUE(witness);
        const auto admitted = lookAt(token, false);
        ASSERT_EQ(admitted->outcome, ProcessLook::Outcome::Read);
        ASSERT_FALSE(admitted->altered);
        witness->judged(admitted);
        EXPECT_EQ(witness->check(), Check::Holds);

        const auto before = imageOf(peer.pid());
        std::ofstream(go).flush();
        if (c.then == Check::AnotherExec) {
            ASSERT_TRUE(eventually([&] { return imageOf(peer.pid()) != before; }));
        } else {
            ASSERT_EQ(peer.readLine(), "done");
        }
        if (c.trace) {
            ASSERT_EQ(::ptrace(PTRACE_SEIZE, peer.pid(), nullptr, nullptr), 0) << std::strerror(errno);
        }
        sandbox.clock().advance(c.within);
        EXPECT_EQ(witness->check(), c.then);
    }
}

}  // namespace
}  // namespace platform::security
