#pragma once
// Watches one folder for changes to its entries, through the process's one inotify descriptor on the
// io loop. The folder need not exist: until it does, its nearest existing ancestor is watched, and when
// it goes the watch falls back the same way. The callback runs on the io loop; it only hands work on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace platform::runtime {

class DirectoryWatch {
public:
    // Called with the name of an entry that was created, closed after writing, moved in or out,
    // deleted or changed its attributes, and the inotify mask of the event; with an empty name when
    // the folder itself (re)appeared or events were lost, so that anything in it may have changed.
    using Callback = std::function<void(std::string_view name, std::uint32_t mask)>;

    // Starts the watch and returns once it stands. Dropping the result stops it; a call already under
    // way may still finish.
    static std::shared_ptr<DirectoryWatch> start(std::filesystem::path folder, Callback callback);

    virtual ~DirectoryWatch() = default;
};

}  // namespace platform::runtime
