/*
 * Exercises posting, registering and cancelling notifications, first inside one process and then
 * with a separate poster program. Registrations hand their callbacks to a serial dispatch queue,
 * so the tests control timing by blocking that queue, settling the sandbox clock or calling sync
 * before they read results. The cross-process tests go through postFromChild, which passes the
 * sandbox's notify directory and trusted uid to the child and returns its exit status. Posts from
 * a child arrive in real time, so those waits use futures with a timeout instead of the sandbox
 * clock.
 */
#include "platform/notify/notify.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dispatch/semaphore.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/testing/sandbox.hpp"

namespace platform::notify {
namespace {

constexpr const char* kSysextUp = "group.corvane.client.app.sysext-up";

TEST(Notify, NamesMustBeginWithALetterOrDigitAndStayShort)
{
    testing::Sandbox sandbox;
    const auto queue = dispatch::Queue::createSerial("test.names");
    // The 128-character name is the longest accepted; its 129-character twin in the next list is
    // refused. Dots, underscores and hyphens are fine after the first character.
    for (const std::string& good : std::vector<std::string>{"a", "9", kSysextUp, "com.apple.screenIsUnlocked", "a_b-c.d", std::string(128, 'x')}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(isValidNotificationName(good));
        EXPECT_EQ(notify_post(good.c_str()), NOTIFY_STATUS_OK);
    }
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", ".hidden", "-x", "_x", "a/b", "a b", "caf\xC3\xA9", std::string(129, 'x')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isValidNotificationName(bad));
        EXPECT_EQ(notify_post(bad.c_str()), NOTIFY_STATUS_INVALID_NAME);
        // A refused registration must leave the caller's token untouched, so the -1 has to survive
        // the call.
        int token = -1;
        EXPECT_EQ(notify_register_dispatch(bad.c_str(), &token, queue, [](int) {}), NOTIFY_STATUS_INVALID_NAME);
        EXPECT_EQ(token, -1);
    }
    EXPECT_EQ(notify_post(nullptr), NOTIFY_STATUS_INVALID_NAME);
    EXPECT_EQ(notify_cancel(987654), NOTIFY_STATUS_INVALID_TOKEN);
}

TEST(Notify, PostsReachRegistrationsOnTheirQueuesAndCoalesceWhileQueued)
{
    testing::Sandbox sandbox;
    const auto queue = dispatch::Queue::createSerial("test.notify");
    std::vector<int> delivered;  // touched on the queue only
    bool onQueue = true;
    int token = 0;
    ASSERT_EQ(notify_register_dispatch(kSysextUp, &token, queue,
                                       [&](int t) {
                                           onQueue = onQueue && queue->isCurrent();
                                           delivered.push_back(t);
                                       }),
              NOTIFY_STATUS_OK);
    EXPECT_GT(token, 0);

    EXPECT_EQ(notify_post(kSysextUp), NOTIFY_STATUS_OK);
    EXPECT_EQ(notify_post("other.name"), NOTIFY_STATUS_OK);
    sandbox.clock().settle();
    // Exactly one entry proves two things: the matching post was delivered once, and the post to
    // other.name did not reach this handler.
    EXPECT_EQ(delivered, std::vector<int>{token});
    EXPECT_TRUE(onQueue);

    // Three posts while the queue is busy make one delivery.
    auto gate = std::make_shared<dispatch::Semaphore>();
    // The block occupies the serial queue until the gate is signalled, so deliveries queued behind
    // it cannot start. Capturing the shared pointer by value keeps the semaphore alive for as long
    // as the block needs it.
    queue->async([gate] { gate->wait(); });
    for (int i = 0; i < 3; ++i)
        notify_post(kSysextUp);
    gate->signal();
    sandbox.clock().settle();
    // One delivery from the first post plus one for the three coalesced posts gives 2; without
    // coalescing it would be 4.
    EXPECT_EQ(delivered.size(), 2u);

    // A delivery already queued when the registration is cancelled does not run.
    queue->async([gate] { gate->wait(); });
    // This post happens while the registration is still live, so only the cancel that follows can
    // keep its delivery from running. The later post covers a name whose registration is already
    // gone.
    notify_post(kSysextUp);
    EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_OK);
    EXPECT_EQ(notify_cancel(token), NOTIFY_STATUS_INVALID_TOKEN);
    gate->signal();
    notify_post(kSysextUp);
    sandbox.clock().settle();
    EXPECT_EQ(delivered.size(), 2u);
}

// Runs the poster as another process, optionally as another user; its exit status.
int postFromChild(const testing::Sandbox& sandbox, const char* name, std::optional<uid_t> asUser = std::nullopt)
{
    // Both strings are built before the fork because allocating memory in the child is not
    // async-signal-safe. They stay in scope so the pointers in argv remain valid up to execv.
    const std::string folder = sandbox.layout().notifyDirectory.string();
    const std::string trusted = std::to_string(sandbox.layout().trustedUid);
    char* argv[] = {const_cast<char*>(CRVN_NOTIFY_POSTER), const_cast<char*>(folder.c_str()),
                    const_cast<char*>(trusted.c_str()), const_cast<char*>(name), nullptr};
    // When a user is given, the child drops supplementary groups, then the group, then the user
    // id. setuid must come last, since giving up root also gives up the right to change groups.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0))
            ::_exit(4);
        ::execv(argv[0], argv);
        ::_exit(5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A result of 4 means the switch of user failed, 5 that execv failed, and -1 that the child
    // did not exit normally, for example because a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Notify, PostFromAnotherProcessArrivesOnceAndNeverAfterCancel)
{
    testing::Sandbox sandbox;
    const auto queue = dispatch::Queue::createSerial("test.notify.child");
    std::mutex mutex;
    std::map<int, int> counts;
    std::map<int, std::shared_ptr<std::promise<void>>> first;
    const auto handler = [&](int token) {
        std::lock_guard lock(mutex);
        // Only the first delivery fulfils the promise, because a second set_value would throw.
        // Further deliveries still raise the count, so duplicates show up in the checks.
        if (++counts[token] == 1)
            first[token]->set_value();
    };
    int cancelled = 0, kept = 0;
    for (int* token : {&cancelled, &kept}) {
        // The lock is held from registration until the promise is stored, so a handler that fires
        // early waits instead of finding an empty pointer.
        std::lock_guard lock(mutex);
        ASSERT_EQ(notify_register_dispatch(kSysextUp, token, queue, handler), NOTIFY_STATUS_OK);
        first[*token] = std::make_shared<std::promise<void>>();
    }
    auto arrived = first[cancelled]->get_future();
    ASSERT_EQ(postFromChild(sandbox, kSysextUp), 0);
    // inotify brings the post: a real-time wait.
    ASSERT_EQ(arrived.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The empty block runs after whatever was queued before it, so those handlers have finished
    // before the counts are read.
    queue->sync([] {});
    std::future<void> keptArrived;
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(counts[cancelled], 1);
        EXPECT_EQ(counts[kept], 1);
        // Clearing the counts and replacing the promise rearms the handler: the next delivery to
        // the kept token counts as 1 again and fulfils the new future.
        counts.clear();
        first[kept] = std::make_shared<std::promise<void>>();
        keptArrived = first[kept]->get_future();
    }

    ASSERT_EQ(notify_cancel(cancelled), NOTIFY_STATUS_OK);
    ASSERT_EQ(postFromChild(sandbox, kSysextUp), 0);
    ASSERT_EQ(keptArrived.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Gives a stray delivery to the cancelled token, if one was queued, the chance to run and be
    // counted before the check for 0.
    queue->sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(counts[kept], 1);
    EXPECT_EQ(counts[cancelled], 0);
}

TEST(Notify, OnlyTheTrustedUserCanPost)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the poster as an unprivileged user";
    testing::Sandbox sandbox;
    // Replaces the mode with 0711, so another user can pass through the sandbox root to paths
    // below it but cannot list it.
    std::filesystem::permissions(sandbox.root(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                     std::filesystem::perms::group_exec);
    // The helper itself exits only with 4 or 5, so a 3 comes from the poster program and shows
    // that it started as the other user and refused.
    EXPECT_EQ(postFromChild(sandbox, kSysextUp, 65534), 3);
    // The same post without a user switch succeeds, which ties the refusal above to the caller's
    // identity and not to the setup.
    EXPECT_EQ(postFromChild(sandbox, kSysextUp), 0);
}

}  // namespace
}  // namespace platform::notify
