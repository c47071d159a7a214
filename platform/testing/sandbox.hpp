#pragma once
// One per test: an isolated platform. While it lives,
// - the clock is a ManualClock and the log sink a CaptureSink;
// - a thread of its own runs the main queue;
// - files live under a fresh temporary root (removed at the end): the home folder, the group
//   containers and the runtime directories, which are trusted as if they belonged to root when they
//   belong to the test's effective user;
// - the console user comes from a FakeConsoleUser (nobody at first) and notifications from a memory bus
//   that also hears posts of other processes made into its directory;
// - code identity comes from a CodeSigningFake (no identities at first; peers in other processes are
//   judged by the registry under the root), generic passwords from a MemoryKeychain; looks at other
//   processes run the looker this build made;
// - packet-tunnel providers live in a FakeHost (memory flows, recorded settings), and path monitors
//   watch a FakePathMonitor;
// - the desktop records: a RecordingWorkspace, and a notification center whose banners a
//   BannerRecorder keeps (triggers on the manual clock).
// The destructor puts every default back. Only one sandbox may live at a time.

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "platform/testing/capture_sink.hpp"
#include "platform/testing/banner_recorder.hpp"
#include "platform/testing/code_signing_fake.hpp"
#include "platform/testing/fake_console_user.hpp"
#include "platform/testing/fake_host.hpp"
#include "platform/testing/fake_path_monitor.hpp"
#include "platform/testing/manual_clock.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "platform/testing/memory_notify_bus.hpp"
#include "platform/testing/recording_workspace.hpp"

namespace platform::runtime {
struct Layout;
}
namespace platform::security {
class CodeIdentitySource;
class PasswordStore;
}  // namespace platform::security

namespace platform::testing {

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The home folder, <root>/home; it exists.
    std::filesystem::path home() const { return root_ / "home"; }
    ManualClock& clock() { return *clock_; }
    CaptureSink& log() { return *log_; }
    FakeConsoleUser& consoleUser() { return *consoleUser_; }
    FakeHost& host() { return *host_; }
    FakePathMonitor& path() { return *path_; }
    RecordingWorkspace& workspace() { return *workspace_; }
    BannerRecorder& banners() { return *banners_; }
    // The runtime layout in force, rooted in root().
    const runtime::Layout& layout() const { return *layout_; }
    CodeSigningFake& codeSigning() { return *codeSigning_; }
    MemoryKeychain& keychain() { return *keychain_; }

private:
    std::filesystem::path root_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<dispatch::Clock> previousClock_;
    std::shared_ptr<CaptureSink> log_;
    std::shared_ptr<log::Sink> previousSink_;
    std::shared_ptr<const runtime::Layout> layout_;
    std::shared_ptr<const runtime::Layout> previousLayout_;
    std::optional<std::filesystem::path> previousHome_;
    std::shared_ptr<FakeConsoleUser> consoleUser_;
    std::shared_ptr<sysconfig::ConsoleUserSource> previousConsoleUser_;
    std::shared_ptr<notify::Backend> previousNotify_;
    std::shared_ptr<CodeSigningFake> codeSigning_;
    std::shared_ptr<security::CodeIdentitySource> previousCodeSigning_;
    std::shared_ptr<MemoryKeychain> keychain_;
    std::shared_ptr<security::PasswordStore> previousKeychain_;
    std::shared_ptr<FakeHost> host_;
    std::shared_ptr<ne::Host> previousHost_;
    std::shared_ptr<FakePathMonitor> path_;
    std::shared_ptr<net::PathSource> previousPath_;
    std::shared_ptr<RecordingWorkspace> workspace_;
    std::shared_ptr<foundation::Workspace> previousWorkspace_;
    std::shared_ptr<BannerRecorder> banners_;
    std::shared_ptr<foundation::UserNotificationCenter> previousCenter_;
    std::thread mainQueueThread_;
};

}  // namespace platform::testing
