#pragma once
// Generic passwords in memory, for tests: the store the sandbox installs. Besides keeping items it can
// be locked (every call answers errSecInteractionNotAllowed) and can make the next call of one kind
// fail with a chosen status.

#include <map>
#include <mutex>
#include <vector>

#include "platform/security/password_store.hpp"

namespace platform::testing {

class MemoryKeychain : public security::PasswordStore {
public:
    security::OSStatus run(security::KeychainCall call, const Operation& operation) override;

    void setLocked(bool locked);
    // The next call of kind `call` answers `status` and changes nothing; later calls work again.
    void failNext(security::KeychainCall call, security::OSStatus status);
    // How many items the store holds.
    std::size_t itemCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<security::PasswordItem> items_;
    bool locked_ = false;
    std::map<security::KeychainCall, security::OSStatus> failures_;
};

}  // namespace platform::testing
