/*
 * Swaps the process-wide platform services for fakes while a Sandbox lives, keeping each previous
 * one in a member so that the destructor can put it back. Construction goes from the temporary
 * root to the services that need it, and starts the main-queue thread last. Destruction stops that
 * thread first, then restores the services and removes the root.
 */
#include "platform/testing/sandbox.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <system_error>

#include "platform/dispatch/queue.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/code_identity.hpp"
#include "platform/security/looker_program.hpp"
#include "platform/security/password_store.hpp"

namespace platform::testing {

namespace {

std::atomic<bool> sandboxAlive{false};

std::filesystem::path makeRoot()
{
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "crvn-sandbox-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "sandbox: mkdtemp");
    return pattern;
}

}  // namespace

Sandbox::Sandbox()
{
    // Tests and claims the flag in one atomic step, so two threads cannot both get past it.
    if (sandboxAlive.exchange(true)) {
        std::fprintf(stderr, "sandbox: only one may live at a time\n");
        std::abort();
    }
    root_ = makeRoot();
    clock_ = std::make_shared<ManualClock>();
    previousClock_ = dispatch::installClock(clock_);
    log_ = std::make_shared<CaptureSink>();
    previousSink_ = log::installSink(log_);
    std::filesystem::create_directory(home());
    previousHome_ = foundation::overrideHomeDirectory(home());
    layout_ = std::make_shared<const runtime::Layout>(runtime::Layout::under(root_, ::geteuid()));
    previousLayout_ = runtime::installLayout(layout_);
    consoleUser_ = std::make_shared<FakeConsoleUser>();
    previousConsoleUser_ = sysconfig::installConsoleUserSource(consoleUser_);
    // Needs the layout built above, which names the directory the bus watches.
    previousNotify_ = notify::installBackend(std::make_shared<MemoryNotifyBus>(layout_->notifyDirectory, ::geteuid()));
    codeSigning_ = std::make_shared<CodeSigningFake>();
    previousCodeSigning_ = security::installCodeIdentitySource(codeSigning_);
    // A test program stands where no looker is installed beside it: looks run the one this build made.
    security::useLookerAt(CRVN_LOOKER);
    keychain_ = std::make_shared<MemoryKeychain>();
    previousKeychain_ = security::installPasswordStore(keychain_);
    host_ = std::make_shared<FakeHost>();
    previousHost_ = ne::Host::install(host_);
    path_ = std::make_shared<FakePathMonitor>();
    previousPath_ = net::installPathSource(path_);
    workspace_ = std::make_shared<RecordingWorkspace>();
    previousWorkspace_ = foundation::Workspace::install(workspace_);
    banners_ = std::make_shared<BannerRecorder>();
    previousCenter_ = foundation::UserNotificationCenter::install(std::make_shared<foundation::UserNotificationCenter>(banners_));
    // Started once the fakes are in place, so blocks on the main queue find them.
    mainQueueThread_ = std::thread([] { dispatch::runMainQueueUntilStopped(); });
    // Main-queue blocks count as busy to settle() only once the thread runs the queue: wait until it
    // does, so that a test's first settle() already waits for what it queued there.
    dispatch::mainQueue()->sync([] {});
}

Sandbox::~Sandbox()
{
    // The clock goes first: work parked in a timed wait wakes and can finish.
    dispatch::installClock(previousClock_);
    clock_->retire();

    dispatch::stopMainQueue();
    // join has no time limit, so a helper thread does it while this one waits on the future.
    // Returning after a timeout would not help, as the future's destructor would wait for the join
    // too; hence the abort.
    auto finished = std::async(std::launch::async, [this] { mainQueueThread_.join(); });
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "sandbox: the main queue is still busy 10 s after the test ended\n");
        std::abort();
    }
    dispatch::discardMainQueue();

    // From here on no main-queue thread runs. The log sink goes back last of the services, so the
    // steps before it can still log to the capture.
    foundation::UserNotificationCenter::install(previousCenter_);
    foundation::Workspace::install(previousWorkspace_);
    net::installPathSource(previousPath_);
    ne::Host::install(previousHost_);
    // Drops the sandbox's reference now, while the keychain, layout and home folder are still the
    // fake ones; the other fakes stay referenced until the members are destroyed.
    host_.reset();
    security::installPasswordStore(previousKeychain_);
    security::installCodeIdentitySource(previousCodeSigning_);
    security::useLookerAt({});
    notify::installBackend(previousNotify_);
    sysconfig::installConsoleUserSource(previousConsoleUser_);
    runtime::installLayout(previousLayout_);
    foundation::overrideHomeDirectory(previousHome_);
    log::installSink(previousSink_);
    // The overload with an error code reports a failed removal instead of throwing from the
    // destructor; leftover files do not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    // Cleared last, so that a new sandbox cannot install its fakes while this one is still
    // restoring.
    sandboxAlive = false;
}

}  // namespace platform::testing
