/*
 * Checks how a change of console user reaches a dynamic store's callback, and how the file-backed
 * source decides who that user is. The first two tests set the user through the sandbox and settle
 * its clock; the third installs a FileConsoleUserSource and waits for real file events; the last
 * asks such a source directly. Watcher is the state shared between the callback on the queue and
 * the test's thread, guarded by its mutex. The store holds a bare pointer to it, so a Watcher must
 * outlive the store's deliveries.
 */
#include "platform/sysconfig/dynamic_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <mutex>

#include "platform/dispatch/semaphore.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/sysconfig/console_user.hpp"
#include "platform/testing/sandbox.hpp"

namespace platform::sysconfig {
namespace {

using foundation::CFRelease;

// What the store's callback saw; the store's context points at it.
struct Watcher {
    explicit Watcher(std::shared_ptr<dispatch::Queue> q) : queue(std::move(q)) {}

    std::shared_ptr<dispatch::Queue> queue;
    std::mutex mutex;
    int calls = 0;
    // Starts true and is and-ed on each call, so a single call off the queue leaves it false for
    // good.
    bool onQueue = true;
    bool sawConsoleKey = false;
    // Fulfilled by the next callback, which then puts a fresh one in its place, as a promise can
    // be set only once.
    std::shared_ptr<std::promise<void>> next = std::make_shared<std::promise<void>>();

    static void callback(SCDynamicStoreRef, CFArrayRef changedKeys, void* info)
    {
        auto* w = static_cast<Watcher*>(info);
        CFStringRef key = SCDynamicStoreKeyCreateConsoleUser(nullptr);
        std::lock_guard lock(w->mutex);
        ++w->calls;
        w->onQueue = w->onQueue && w->queue->isCurrent();
        // The first key is enough: watchConsole registers just one.
        w->sawConsoleKey = foundation::CFEqual(foundation::CFArrayGetValueAtIndex(changedKeys, 0), key);
        CFRelease(key);
        w->next->set_value();
        w->next = std::make_shared<std::promise<void>>();
    }
    // Take the future before making the change, or it waits for a later call. Only one may be
    // taken between two callbacks: a second get_future on the same promise throws.
    std::shared_future<void> nextCall()
    {
        std::lock_guard lock(mutex);
        return next->get_future().share();
    }
    int count()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A store watching the console-user key on the watcher's queue.
SCDynamicStoreRef watchConsole(Watcher& w)
{
    SCDynamicStoreContext context{0, &w, nullptr, nullptr, nullptr};
    SCDynamicStoreRef store = SCDynamicStoreCreate(nullptr, CRVN_CFSTR("test.watch"), &Watcher::callback, &context);
    CFStringRef key = SCDynamicStoreKeyCreateConsoleUser(nullptr);
    const void* keys[] = {key};
    // The array retains the key, so both local references can be dropped once the store has its
    // keys.
    foundation::CFArrayRef array = foundation::CFArrayCreate(nullptr, keys, 1, &foundation::kCFTypeArrayCallBacks);
    EXPECT_TRUE(SCDynamicStoreSetNotificationKeys(store, array, nullptr));
    CFRelease(array);
    CFRelease(key);
    EXPECT_TRUE(SCDynamicStoreSetDispatchQueue(store, w.queue));
    // The caller owns the store and must release it.
    return store;
}

struct Seen {
    bool present;
    uid_t uid;
    std::string name;
    friend bool operator==(const Seen&, const Seen&) = default;
};

Seen copyConsoleUser()
{
    // A marker no test sets as a user: finding it unchanged shows that the uid is left alone when
    // there is no console user.
    uid_t uid = 12345;
    gid_t gid = 0;
    CFStringRef name = SCDynamicStoreCopyConsoleUser(nullptr, &uid, &gid);
    Seen seen{name != nullptr, uid, foundation::stringFromCF(name)};
    CFRelease(name);
    return seen;
}

TEST(ConsoleUser, StoreReportsChangesOnItsQueueUntilDetached)
{
    testing::Sandbox sandbox;
    Watcher w{dispatch::Queue::createSerial("test.console")};
    SCDynamicStoreRef store = watchConsole(w);
    EXPECT_EQ(copyConsoleUser(), (Seen{false, 12345, ""}));

    sandbox.consoleUser().set(501, "alice");
    // The callback runs on the queue, not inside set(), so the count means something only after
    // settling.
    sandbox.clock().settle();
    EXPECT_EQ(w.count(), 1);
    EXPECT_TRUE(w.onQueue);
    EXPECT_TRUE(w.sawConsoleKey);
    EXPECT_EQ(copyConsoleUser(), (Seen{true, 501, "alice"}));

    sandbox.consoleUser().set(501, "alice");  // no change, no call
    sandbox.clock().settle();
    EXPECT_EQ(w.count(), 1);

    sandbox.consoleUser().clear();
    sandbox.clock().settle();
    EXPECT_EQ(w.count(), 2);

    // A null queue detaches the store: the change to bob that follows must leave the count at 2.
    ASSERT_TRUE(SCDynamicStoreSetDispatchQueue(store, nullptr));
    sandbox.consoleUser().set(502, "bob");
    sandbox.clock().settle();
    EXPECT_EQ(w.count(), 2);
    CFRelease(store);
}

TEST(ConsoleUser, ReleasedStoreDeliversNothingQueuedForIt)
{
    testing::Sandbox sandbox;
    Watcher w{dispatch::Queue::createSerial("test.console.release")};
    SCDynamicStoreRef store = watchConsole(w);
    auto gate = std::make_shared<dispatch::Semaphore>();
    // Holds the serial queue, so that the store is released while its delivery is still pending
    // rather than already run.
    w.queue->async([gate] { gate->wait(); });
    sandbox.consoleUser().set(501, "alice");  // queued behind the blocked block
    CFRelease(store);
    gate->signal();
    sandbox.clock().settle();
    EXPECT_EQ(w.count(), 0);
}

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644)
{
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written before the
    // mode is set; chmod then gives the exact mode whatever the umask.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// The real source reads files and learns of changes through inotify, so these waits are in real time.
TEST(ConsoleUser, FilesDecideAndEveryChangeFiresTheWatch)
{
    testing::Sandbox sandbox;
    const auto& layout = sandbox.layout();
    installConsoleUserSource(
        std::make_shared<FileConsoleUserSource>(layout.consoleUserOverride, layout.seatFile, layout.trustedUid));
    Watcher w{dispatch::Queue::createSerial("test.console.files")};
    SCDynamicStoreRef store = watchConsole(w);
    // Bounded, so that a lost notification fails the test instead of hanging it.
    const auto waitForCall = [&](std::shared_future<void> call) {
        return call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    EXPECT_EQ(copyConsoleUser().present, false);

    // The seat's folder does not exist yet: its creation is watched too.
    auto call = w.nextCall();
    writeFile(layout.seatFile, "ACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2\n");
    ASSERT_TRUE(waitForCall(call));
    EXPECT_EQ(copyConsoleUser().uid, 1000u);
    EXPECT_TRUE(w.onQueue);

    call = w.nextCall();
    // The seat file still names 1000, so reading 1001 shows that the override wins.
    writeFile(layout.consoleUserOverride, "1001 tester\n");
    ASSERT_TRUE(waitForCall(call));
    EXPECT_EQ(copyConsoleUser(), (Seen{true, 1001, "tester"}));

    call = w.nextCall();
    std::filesystem::remove(layout.consoleUserOverride);
    // An active uid of 120 is reported as user 0, "loginwindow", not as nobody at all.
    writeFile(layout.seatFile, "ACTIVE=c1\nACTIVE_UID=120\n");
    ASSERT_TRUE(waitForCall(call));
    EXPECT_EQ(copyConsoleUser(), (Seen{true, 0, "loginwindow"}));
    SCDynamicStoreSetDispatchQueue(store, nullptr);
    CFRelease(store);
    installConsoleUserSource(nullptr);
}

TEST(ConsoleUser, OnlyATrustedWellFormedOverrideCounts)
{
    testing::Sandbox sandbox;
    const auto& layout = sandbox.layout();
    FileConsoleUserSource source(layout.consoleUserOverride, layout.seatFile, layout.trustedUid);
    // This valid seat file stays throughout, so a rejected override must yield no user rather than
    // fall back to 1002.
    writeFile(layout.seatFile, "ACTIVE_UID=1002\n");
    ASSERT_TRUE(source.current());
    EXPECT_EQ(source.current()->uid, 1002u);

    // No uid means that the override is rejected; 0 means that it is accepted but names a uid
    // below 1000, as 999 does. 4294967295 is the largest 32-bit uid, the value of -1 as a uid_t.
    struct Case {
        std::string text;
        mode_t mode;
        std::optional<uid_t> uid;
    } cases[] = {
        {"1003 carol", 0644, 1003},
        {"1003 carol\n", 0600, 1003},
        {"999 daemon", 0644, 0},
        {"0 root", 0644, 0},
        {"", 0644, std::nullopt},
        {"1003", 0644, std::nullopt},
        {"carol 1003", 0644, std::nullopt},
        {"-5 x", 0644, std::nullopt},
        {"4294967295 nobody", 0644, std::nullopt},
        {"1003 car\tol", 0644, std::nullopt},
        {"1003 carol", 0664, std::nullopt},  // others may write it
        {std::string(5000, '1') + " big", 0644, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        // Each case starts from a new file, not one keeping the last case's mode.
        std::filesystem::remove(layout.consoleUserOverride);
        writeFile(layout.consoleUserOverride, c.text, c.mode);
        const auto user = source.current();
        ASSERT_EQ(user.has_value(), c.uid.has_value());
        if (user) {
            EXPECT_EQ(user->uid, *c.uid);
        }
    }
    // An override that is a symbolic link is not followed.
    std::filesystem::remove(layout.consoleUserOverride);
    // The same text is accepted as a plain file in the first case above, so only the link can be
    // the reason for refusal.
    writeFile(sandbox.root() / "elsewhere", "1003 carol");
    std::filesystem::create_symlink(sandbox.root() / "elsewhere", layout.consoleUserOverride);
    EXPECT_FALSE(source.current());
}

}  // namespace
}  // namespace platform::sysconfig
