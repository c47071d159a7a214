#pragma once
// Where generic passwords are kept. The keychain calls (keychain.hpp) run their matching and changes
// as an operation on the store's items; the store supplies the items, keeps them, and decides the
// statuses that come from the store itself (locked, I/O).
//
// The default store is a file: the user's "Library/Keychains/corvane-items.db" in the home folder, a
// 0600 JSON object whose strings are Base64 (service, account and value of each item). It is read on
// every call and replaced atomically after every change (temporary file, sync, rename); a
// "corvane-items.db.locked" file beside it locks the store. Tests install a memory store
// (platform/testing/memory_keychain.hpp).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/constants.hpp"
#include "platform/security/secret.hpp"

namespace platform::security {

struct PasswordItem {
    std::string service;
    std::string account;
    SecretBytes value;
};

// The keychain call an operation belongs to.
enum class KeychainCall { CopyMatching, Add, Update, Delete };

class PasswordStore {
public:
    virtual ~PasswordStore() = default;

    // Runs `operation` on the items, one call at a time. The operation sets `changed` when it changed
    // them, and the store then keeps the new items; its status is the call's unless the store fails.
    using Operation = std::function<OSStatus(std::vector<PasswordItem>& items, bool& changed)>;
    virtual OSStatus run(KeychainCall call, const Operation& operation) = 0;
};

class FilePasswordStore : public PasswordStore {
public:
    // The file under the home folder in force at each call.
    FilePasswordStore() = default;
    // The file at `path`.
    explicit FilePasswordStore(std::filesystem::path path) : path_(std::move(path)) {}

    OSStatus run(KeychainCall call, const Operation& operation) override;

    // The default location for the home folder in force.
    static std::filesystem::path defaultPath();

private:
    std::optional<std::filesystem::path> path_;
};

// The store in force: the installed one, else a FilePasswordStore. Callable on any thread.
std::shared_ptr<PasswordStore> passwordStore();
// Installs `store` (null: the file store) and returns the one in force before.
std::shared_ptr<PasswordStore> installPasswordStore(std::shared_ptr<PasswordStore> store);

namespace detail {

// The file's text for `items`, and back (nullopt for a text this store did not write).
SecretBytes serializePasswordItems(const std::vector<PasswordItem>& items);
std::optional<std::vector<PasswordItem>> parsePasswordItems(std::string_view text);

}  // namespace detail

}  // namespace platform::security
