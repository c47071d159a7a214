#pragma once
// The extension's connection log, kept for its user in two plain files under
// ~/Library/Application Support/Corvane Connect/log:
//   "crvn.log"       the current log, appended to, created 0600;
//   "crvn_full.log"  the previous generation: a copy of crvn.log made when it would grow past 512 KiB;
//   "ne_core.paused" an empty marker whose presence means the spool is paused (survives restarts).
//
// Records arrive as "<milliseconds since 1970><TAB><text>" (the core's log record); each becomes a line
// "[MMM d, yyyy, HH:mm:ss] <text>" in the local time zone. A record without a TAB is written as it is.
// Either way a record is one line: its line feeds and carriage returns are written as "\n" and "\r".
// Formatting runs on the caller's thread; file work runs in arrival order on the serial queue
// "corvane.useragent.corelog". A file failure is logged and drops only the data at hand: the spool
// never refuses lines. Files are opened without following symbolic links.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/value.hpp"

namespace companion {

// A rotation happens before a write that would take crvn.log past this many bytes.
inline constexpr std::uint64_t kCoreLogRotateBytes = 524288;

class CoreLogSpool : public std::enable_shared_from_this<CoreLogSpool> {
public:
    // The process's spool, in the home folder's log folder; made on first use.
    static std::shared_ptr<CoreLogSpool> shared();

    // A spool keeping its files in `folder` (created when first written). Paused when the marker is
    // there. Made with make_shared: queued work holds the spool.
    explicit CoreLogSpool(std::filesystem::path folder);
    CoreLogSpool(const CoreLogSpool&) = delete;
    CoreLogSpool& operator=(const CoreLogSpool&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    bool isPaused() const { return paused_.load(); }
    // Takes effect at once for later lines; the marker follows on the queue.
    void setPaused(bool paused);
    // Formats the string records of `lines` and queues them for writing; others are skipped. Lines
    // that arrive while paused are dropped, not kept. Always true.
    bool appendLines(const platform::foundation::Array& lines);
    // Empties both files (those that exist) once the queued writes are done; the first failure.
    std::optional<platform::foundation::Error> clear();
    // Returns once everything queued so far has been written; with a deadline, at the latest then
    // (false).
    void drain();
    bool drain(platform::dispatch::Time deadline);

private:
    void writeData(const std::string& data);
    void rotateIfNeededForIncoming(std::uint64_t bytes);
    void persistPaused(bool paused);

    const std::filesystem::path folder_;
    const std::shared_ptr<platform::dispatch::Queue> queue_;
    std::atomic<bool> paused_{false};
};

// The text `lines` make, one line per non-empty string record, each ending in a line feed; records
// are dated as described above, `now` standing for times that are missing, not positive, not finite
// or past the year 9999.
std::string formatCoreLogRecords(const platform::foundation::Array& lines, platform::dispatch::WallTime now);

}  // namespace companion
