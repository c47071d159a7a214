#pragma once
// Who sits at the console. The real source reads an override file that host control writes (for
// machines without a graphical seat), else the active user of logind's first seat; users below uid 1000
// (the greeter) read as uid 0, the way the login window reads on the desktop platform. Tests install a
// FakeConsoleUser instead.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::sysconfig {

struct ConsoleUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;

    friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

class ConsoleUserSource {
public:
    virtual ~ConsoleUserSource() = default;
    // The console user; nullopt when nobody is there.
    virtual std::optional<ConsoleUser> current() = 0;
    // Calls `onChange` (on any thread, possibly more often than the user changes) whenever the console
    // user may have changed, until the returned handle is dropped.
    virtual std::shared_ptr<void> subscribe(std::function<void()> onChange) = 0;
};

// Reads the two files of the runtime layout.
//
// The override, when it exists, decides alone: it must be a regular file of at most 4 KiB that belongs
// to the trusted owner and that only its owner may write, holding "uid name" (a line feed may end it);
// an empty one means nobody is at the console, and anything else (an untrusted or malformed override)
// also counts as nobody, so that a broken override never lets a wrong user in.
// Without it, the seat file's ACTIVE_UID names the user (its name from the password database, else the
// number); no seat file, or none active, means nobody.
class FileConsoleUserSource : public ConsoleUserSource {
public:
    FileConsoleUserSource(std::filesystem::path overrideFile, std::filesystem::path seatFile, uid_t trustedUid);
    std::optional<ConsoleUser> current() override;
    std::shared_ptr<void> subscribe(std::function<void()> onChange) override;

private:
    const std::filesystem::path overrideFile_;
    const std::filesystem::path seatFile_;
    const uid_t trustedUid_;
};

// The first uid of a person's account; below it, the greeter and system accounts.
inline constexpr uid_t kFirstUserUid = 1000;
// The name the console user has while the greeter is up.
inline constexpr const char* kLoginWindowName = "loginwindow";

// The source in force: a FileConsoleUserSource on the runtime layout unless one was installed.
std::shared_ptr<ConsoleUserSource> consoleUserSource();
// Installs `source` (null: back to the files) and returns the one installed before (null for the
// files).
std::shared_ptr<ConsoleUserSource> installConsoleUserSource(std::shared_ptr<ConsoleUserSource> source);

}  // namespace platform::sysconfig
