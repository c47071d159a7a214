#include "agent/core_log_spool.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "agent/agent_log.hpp"
#include "platform/foundation/date_format.hpp"
#include "platform/foundation/files.hpp"
#include "platform/foundation/paths.hpp"

namespace companion {

namespace fd = platform::foundation;

namespace {

constexpr const char* kCurrentLog = "crvn.log";
constexpr const char* kPreviousLog = "crvn_full.log";
constexpr const char* kPauseMarker = "ne_core.paused";

// 9999-12-31T23:59:59Z: later times are not dated from the record (the year would need five digits).
constexpr double kLastDatableSecond = 253402300799.0;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The decimal number that `text` begins with (after blanks), read in the C locale; 0 when it begins
// with none. Only plain decimals count: "inf", "nan" and hexadecimal forms read as 0, as a number
// scanner that knows only digits would read them.
double leadingDecimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i]))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i]))
            ++i, ++digits;
    }
    if (digits == 0)
        return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j]))
                ++j;
            i = j;
        }
    }
    // The hexadecimal form needs an "x" right after a leading zero; it never reaches here, since the
    // scan stops at the "x" and hands strtod the zero alone.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string number(text.substr(start, i - start));
    return ::strtod_l(number.c_str(), nullptr, cLocale);
}

// The date a record's time stands for: its milliseconds when they give a positive time that a
// four-digit year can show, else `now`.
fd::Date recordDate(std::string_view millis, platform::dispatch::WallTime now)
{
    const double seconds = leadingDecimal(millis) / 1000.0;
    if (seconds > 0 && std::isfinite(seconds) && seconds <= kLastDatableSecond)
        if (auto date = fd::Date::fromSecondsSince1970(seconds))
            return *date;
    return fd::Date(std::chrono::time_point_cast<fd::Date::TimePoint::duration>(now));
}

// Appends `record` as the text of one line: its line breaks are written as "\n" and "\r", so that
// what the record says can never pass for a line of its own (a dated entry the log never had).
void appendOneLine(std::string& text, std::string_view record)
{
    for (const char c : record) {
        if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else
            text += c;
    }
}

// Opens `path` without following a final symbolic link; -1 with errno set on failure.
int openNoFollow(const std::filesystem::path& path, int flags, mode_t mode = 0600)
{
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Empties the file at `path`; 0 or the errno of the failure.
int truncateFile(const std::filesystem::path& path)
{
    const int fd = openNoFollow(path, O_WRONLY);
    if (fd < 0)
        return errno;
    const int result = ::ftruncate(fd, 0) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// Writes all of `bytes`; 0 or the errno of the failure (interrupted writes are retried).
int writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Copies `from` to the new file `to` (0600, never following a link); the error on failure, with a
// partial copy removed.
std::optional<fd::Error> copyLog(const std::filesystem::path& from, const std::filesystem::path& to)
{
    const int in = openNoFollow(from, O_RDONLY);
    if (in < 0)
        return fd::Error::posix(errno);
    const int out = openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return fd::Error::posix(error);
    }
    int error = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0)
            break;
        if ((error = writeAll(out, std::string_view(buffer, static_cast<std::size_t>(n)))) != 0)
            break;
    }
    ::close(in);
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(to.c_str());
        return fd::Error::posix(error);
    }
    return std::nullopt;
}

}  // namespace

std::string formatCoreLogRecords(const fd::Array& lines, platform::dispatch::WallTime now)
{
    std::string text;
    // Records of one batch mostly share their second: its date is formatted once.
    std::optional<std::chrono::sys_seconds> cachedSecond;
    std::string cachedPrefix;
    for (const fd::Value& element : lines) {
        const std::string* record = element.asString();
        if (!record || record->empty())
            continue;
        const std::size_t tab = record->find('\t');
        if (tab == std::string::npos) {
            appendOneLine(text, *record);
        } else {
            const fd::Date date = recordDate(std::string_view(*record).substr(0, tab), now);
            const auto second = std::chrono::floor<std::chrono::seconds>(date.timePoint());
            if (second != cachedSecond) {
                cachedPrefix = fd::formatDate(date, fd::kLogLineDatePattern);
                cachedSecond = second;
            }
            text += cachedPrefix;
            text += ' ';
            appendOneLine(text, std::string_view(*record).substr(tab + 1));
        }
        text += '\n';
    }
    return text;
}

std::shared_ptr<CoreLogSpool> CoreLogSpool::shared()
{
    static const auto spool =
        std::make_shared<CoreLogSpool>(fd::homeDirectory() / "Library/Application Support/Corvane Connect/log");
    return spool;
}

CoreLogSpool::CoreLogSpool(std::filesystem::path folder)
    : folder_(std::move(folder)), queue_(platform::dispatch::Queue::createSerial("corvane.useragent.corelog"))
{
    if (fd::fileExists(folder_ / kPauseMarker)) {
        paused_ = true;
        serviceLogger().log("[corelog] writer starts paused (persisted)");
    }
}

void CoreLogSpool::setPaused(bool paused)
{
    paused_ = paused;
    serviceLogger().log("[corelog] writer %{public}s", paused ? "paused" : "resumed");
    queue_->async([self = shared_from_this(), paused] { runLogged("[corelog]", "pause marker", [&] { self->persistPaused(paused); }); });
}

bool CoreLogSpool::appendLines(const fd::Array& lines)
{
    if (lines.empty() || paused_)
        return true;
    auto text = std::make_shared<std::string>(formatCoreLogRecords(lines, platform::dispatch::wallNow()));
    if (!text->empty())
        queue_->async([self = shared_from_this(), text] { runLogged("[corelog]", "write", [&] { self->writeData(*text); }); });
    return true;
}

std::optional<fd::Error> CoreLogSpool::clear()
{
    std::optional<fd::Error> first;
    queue_->sync([&] {
        runLogged("[corelog]", "clear", [&] {
            for (const char* name : {kCurrentLog, kPreviousLog}) {
                const auto path = folder_ / name;
                if (!fd::fileExists(path))
                    continue;
                if (const int error = truncateFile(path)) {
                    serviceLogger().error("[corelog] clear failed for %{public}@: %{public}d", path.string(), error);
                    if (!first)
                        first = fd::Error::posix(error);
                }
            }
        });
    });
    return first;
}

void CoreLogSpool::drain()
{
    queue_->sync([] {});
}

bool CoreLogSpool::drain(platform::dispatch::Time deadline)
{
    return queue_->waitForQueuedWork(deadline);
}

void CoreLogSpool::writeData(const std::string& data)
{
    if (auto error = fd::createDirectory(folder_, true)) {
        serviceLogger().error("[corelog] dir create failed: %{public}@", *error);
        return;
    }
    rotateIfNeededForIncoming(data.size());
    const int fd = openNoFollow(folder_ / kCurrentLog, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) {
        serviceLogger().error("[corelog] open failed: %{public}d", errno);
        return;
    }
    if (const int error = writeAll(fd, data))
        serviceLogger().error("[corelog] write failed: %{public}d", error);
    ::close(fd);
}

void CoreLogSpool::rotateIfNeededForIncoming(std::uint64_t bytes)
{
    const auto current = folder_ / kCurrentLog;
    const auto previous = folder_ / kPreviousLog;
    std::uint64_t size = 0;
    if (fd::fileSize(current, size))
        return;
    if (size + bytes <= kCoreLogRotateBytes)
        return;
    if (fd::fileExists(previous))
        if (auto error = fd::removeItem(previous)) {
            serviceLogger().error("[corelog] rotate: remove previous failed: %{public}@", *error);
            return;
        }
    if (auto error = copyLog(current, previous)) {
        serviceLogger().error("[corelog] rotate: copy failed: %{public}@", *error);
        return;
    }
    if (const int error = truncateFile(current))
        serviceLogger().error("[corelog] rotate: truncate failed: %{public}d", error);
    else
        serviceLogger().log("[corelog] rotated at %{public}lld bytes", static_cast<long long>(size));
}

void CoreLogSpool::persistPaused(bool paused)
{
    const auto marker = folder_ / kPauseMarker;
    if (paused) {
        if (auto error = fd::createDirectory(folder_, true)) {
            serviceLogger().error("[corelog] pause marker dir create failed: %{public}@", *error);
            return;
        }
        const int fd = openNoFollow(marker, O_WRONLY | O_CREAT, 0600);
        if (fd < 0) {
            serviceLogger().error("[corelog] pause marker write failed");
            return;
        }
        ::close(fd);
        return;
    }
    if (auto error = fd::removeItem(marker); error && fd::fileExists(marker))
        serviceLogger().error("[corelog] pause marker remove failed: %{public}@", *error);
}

}  // namespace companion
