#pragma once
// Notifications by name between processes: a post reaches every registration for the name, in any
// process, as a block on the queue the registration chose. Deliveries may coalesce: posts that come
// while a delivery is still queued make no second one. Once notify_cancel returns, the registration
// delivers nothing more and no delivery of it still runs on another thread.
//
// Names match [A-Za-z0-9][A-Za-z0-9._-]{0,127}: the real backend keeps one file per name, and no name
// may become "." or "..". Only root posts there (the posters are the extension and host control); a
// post that cannot be made answers NOTIFY_STATUS_FAILED. Anyone may register.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.hpp"
#include "platform/notify/constants.hpp"

namespace platform::notify {

std::uint32_t notify_post(const char* name);
// On success `*out_token` (when given) gets a token greater than 0, and `handler` runs on `queue`
// with that token at every delivery.
std::uint32_t notify_register_dispatch(const char* name, int* out_token, std::shared_ptr<dispatch::Queue> queue,
                                       std::function<void(int token)> handler);
std::uint32_t notify_cancel(int token);
// Not part of notify(3): removes what the backend keeps of `name` after a post (the real one's file),
// for a poster that ends and leaves nothing behind. Registrations stay, and a later post makes it again.
// Like a post, the trusted owner's only.
std::uint32_t notify_withdraw(const char* name);

bool isValidNotificationName(std::string_view name);

// What a backend hands back for a registration.
class Registration {
public:
    virtual ~Registration() = default;
    // No delivery starts after this returns, and none still runs on another thread.
    virtual void cancel() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // `name` is valid.
    virtual std::uint32_t post(const std::string& name) = 0;
    // `name` is valid; null when the registration cannot be made.
    virtual std::shared_ptr<Registration> registerDispatch(const std::string& name, int token,
                                                           std::shared_ptr<dispatch::Queue> queue,
                                                           std::function<void(int)> handler) = 0;
    // `name` is valid. A backend that keeps nothing after a post has nothing to remove.
    virtual std::uint32_t withdraw(const std::string&) { return NOTIFY_STATUS_OK; }
};

// The backend in force: a FileBus on the runtime layout unless one was installed.
std::shared_ptr<Backend> backend();
// Installs `backend` (null: back to the files) and returns the one installed before (null for the
// files).
std::shared_ptr<Backend> installBackend(std::shared_ptr<Backend> backend);

}  // namespace platform::notify
