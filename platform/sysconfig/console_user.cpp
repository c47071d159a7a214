/*
 * Works out who is at the console from two small files, read afresh on each call to current().
 * Their text passes through readSmallFile, which tells a missing file from one not to be believed,
 * then through fromOverride or fromSeat, and both of these end in describe, which folds low uids
 * into the login window. Nothing is cached, so a subscriber is only told that a file may have
 * changed and has to ask current() again. A mutex guards one process-wide slot for an installed
 * source, which goes before the files.
 */
#include "platform/sysconfig/console_user.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/runtime/directory_watch.hpp"
#include "platform/runtime/layout.hpp"

namespace platform::sysconfig {

namespace {

constexpr std::size_t kMaxFileBytes = 4096;

// The contents of a small regular file, not followed through a symbolic link; nullopt when it does not
// exist. `trusted` tells whether a file that exists is one to believe: regular, at most kMaxFileBytes,
// belonging to `owner` and writable by nobody else.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, uid_t owner, bool& trusted)
{
    trusted = false;
    // O_NOFOLLOW makes a symbolic link fail here. O_NONBLOCK keeps a FIFO at this path from
    // holding up the open until a writer comes; the fstat check then refuses it as not regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Only ENOENT reads as missing. Another failure, such as ELOOP or EACCES, gives an empty text
    // with `trusted` still false, so for the override current() answers nobody instead of going on
    // to the seat file.
    if (fd < 0)
        return errno == ENOENT ? std::nullopt : std::optional<std::string>("");
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
        st.st_size >= 0 && static_cast<std::size_t>(st.st_size) <= kMaxFileBytes) {
        // One byte more than the limit: a file that grew after fstat shows as a read of 4097 bytes
        // and stays untrusted, instead of being cut short and believed.
        char buffer[kMaxFileBytes + 1];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (n >= 0 && static_cast<std::size_t>(n) <= kMaxFileBytes) {
            text.assign(buffer, static_cast<std::size_t>(n));
            trusted = true;
        }
    }
    ::close(fd);
    return text;
}

std::optional<uid_t> parseUid(std::string_view text)
{
    // Wider than uid_t and compared before the cast, which would turn 4294967296 into 0.
    std::uint64_t value = 0;
    // from_chars skips no blanks and takes no plus sign, and the end check refuses trailing
    // characters: "1000" parses, " 1000", "+1000" and "1000x" do not.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // uid_t(-1) is nobody's uid.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
        value >= std::numeric_limits<uid_t>::max())
        return std::nullopt;
    return static_cast<uid_t>(value);
}

// The user as the desktop reports it: the greeter's and system accounts read as uid 0.
ConsoleUser describe(uid_t uid, std::optional<std::string> name)
{
    // A given name is dropped too: the override "999 anna" reads as uid 0, "loginwindow".
    if (uid < kFirstUserUid)
        return ConsoleUser{0, 0, kLoginWindowName};
    // The number serves as the name until the password database gives one; a name from the
    // override is kept whatever the database says.
    ConsoleUser user{uid, 0, name.value_or(std::to_string(uid))};
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        user.gid = found->pw_gid;
        if (!name && found->pw_name)
            user.name = found->pw_name;
    }
    return user;
}

// Splits at the first blank only: "1001 anna b\n" gives uid 1001 and the name "anna b".
std::optional<ConsoleUser> fromOverride(std::string_view text)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    const std::size_t blank = text.find(' ');
    if (text.empty() || blank == std::string_view::npos)
        return std::nullopt;
    const auto uid = parseUid(text.substr(0, blank));
    const std::string_view name = text.substr(blank + 1);
    if (!uid || name.empty())
        return std::nullopt;
    // A second line feed or a carriage return is refused here, while bytes from 0x80 up pass, so
    // UTF-8 names work.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::nullopt;
    return describe(*uid, std::string(name));
}

std::optional<ConsoleUser> fromSeat(std::string_view text)
{
    constexpr std::string_view kKey = "ACTIVE_UID=";
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.substr(0, kKey.size()) == kKey) {
            // The first ACTIVE_UID line decides, even when its value is empty or malformed; later
            // ones are not looked at.
            const auto uid = parseUid(line.substr(kKey.size()));
            return uid ? std::optional<ConsoleUser>(describe(*uid, std::nullopt)) : std::nullopt;
        }
    }
    return std::nullopt;
}

std::mutex& installedMutex()
{
    static auto* const m = new std::mutex;
    return *m;
}

// Use the reference only while holding installedMutex(); null means that no source is installed.
std::shared_ptr<ConsoleUserSource>& installed()
{
    // Never destroyed: stores may ask while the process exits.
    static auto* const source = new std::shared_ptr<ConsoleUserSource>;
    return *source;
}

}  // namespace

FileConsoleUserSource::FileConsoleUserSource(std::filesystem::path overrideFile, std::filesystem::path seatFile,
                                             uid_t trustedUid)
    : overrideFile_(std::move(overrideFile)), seatFile_(std::move(seatFile)), trustedUid_(trustedUid)
{
}

std::optional<ConsoleUser> FileConsoleUserSource::current()
{
    bool trusted = false;
    if (const auto text = readSmallFile(overrideFile_, trustedUid_, trusted))
        return trusted ? fromOverride(*text) : std::nullopt;
    const auto seat = readSmallFile(seatFile_, trustedUid_, trusted);
    return seat && trusted ? fromSeat(*seat) : std::nullopt;
}

std::shared_ptr<void> FileConsoleUserSource::subscribe(std::function<void()> onChange)
{
    auto callback = std::make_shared<std::function<void()>>(std::move(onChange));
    // Watches the directory rather than the file, so a file that does not exist yet, or is
    // replaced by a rename, is noticed as well.
    const auto watch = [&](const std::filesystem::path& file) {
        return runtime::DirectoryWatch::start(file.parent_path(), [callback, name = file.filename().string()](
                                                                      std::string_view entry, std::uint32_t) {
            // An event without an entry name could concern either file, so it counts as a change.
            if (entry.empty() || entry == name)
                (*callback)();
        });
    };
    // Both watches live as long as the handle.
    return std::make_shared<std::pair<std::shared_ptr<runtime::DirectoryWatch>, std::shared_ptr<runtime::DirectoryWatch>>>(
        watch(overrideFile_), watch(seatFile_));
}

std::shared_ptr<ConsoleUserSource> consoleUserSource()
{
    {
        std::lock_guard lock(installedMutex());
        if (installed())
            return installed();
    }
    const auto layout = runtime::layout();
    return std::make_shared<FileConsoleUserSource>(layout->consoleUserOverride, layout->seatFile, layout->trustedUid);
}

std::shared_ptr<ConsoleUserSource> installConsoleUserSource(std::shared_ptr<ConsoleUserSource> source)
{
    std::lock_guard lock(installedMutex());
    std::swap(installed(), source);
    return source;
}

}  // namespace platform::sysconfig
