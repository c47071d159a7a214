#pragma once
// The real notification backend: one file per name in a folder of the trusted owner (root in
// production). A post opens the name's file for writing and closes it; registrations learn of it
// through inotify, which reports the close after writing. Only the trusted owner can write those files,
// and events count only while the folder and the file belong to it and nobody else may write them.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/notify/notify.hpp"

namespace platform::runtime {
class DirectoryWatch;
}

namespace platform::notify {

class FileBus : public Backend, public std::enable_shared_from_this<FileBus> {
public:
    FileBus(std::filesystem::path folder, uid_t trustedUid);
    ~FileBus() override;

    // NOTIFY_STATUS_FAILED unless the caller's effective uid is the trusted one and the file could be
    // written.
    std::uint32_t post(const std::string& name) override;
    std::shared_ptr<Registration> registerDispatch(const std::string& name, int token,
                                                   std::shared_ptr<dispatch::Queue> queue,
                                                   std::function<void(int)> handler) override;
    // Removes the name's file (gone already counts as removed); NOTIFY_STATUS_FAILED unless the caller
    // is the trusted owner and the file is gone.
    std::uint32_t withdraw(const std::string& name) override;

protected:
    // Queues a delivery for every registration of `name`.
    void deliver(const std::string& name);

private:
    class Entry;

    void onEvent(std::string_view name, std::uint32_t mask);
    void drop(const Entry* entry);

    const std::filesystem::path folder_;
    const uid_t trustedUid_;
    std::mutex mutex_;
    std::multimap<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
    std::shared_ptr<runtime::DirectoryWatch> watch_;
};

}  // namespace platform::notify
