/*
 * Checks names and arguments, hands out tokens and passes calls on to the backend in force. One
 * process-wide state keeps the backends, the last token and the live registrations under a single
 * mutex. That mutex is not recursive and backend() takes it, so it must be free before the backend
 * is asked for; registrations are made and cancelled without it too.
 */
#include "platform/notify/notify.hpp"

#include <map>
#include <mutex>

#include "platform/notify/file_bus.hpp"
#include "platform/runtime/layout.hpp"

namespace platform::notify {

namespace {

constexpr std::size_t kMaxNameLength = 128;

struct State {
    std::mutex mutex;
    std::shared_ptr<Backend> installed;
    // The file bus of the layout it was made for, made again when the layout changes.
    std::shared_ptr<const runtime::Layout> filesLayout;
    std::shared_ptr<Backend> files;
    int lastToken = 0;
    std::map<int, std::shared_ptr<Registration>> registrations;
};

State& state()
{
    // Never destroyed: registrations may be cancelled while the process exits.
    static auto* const s = new State;
    return *s;
}

bool isNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

bool isValidNotificationName(std::string_view name)
{
    // Emptiness comes first, as front() needs a character. A slash fails the character test below,
    // so a name stays a single file in the folder: "a.b" passes, ".b" and "a/b" do not.
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.' || name.front() == '_' ||
        name.front() == '-')
        return false;
    for (char c : name)
        if (!isNameCharacter(c))
            return false;
    return true;
}

std::shared_ptr<Backend> backend()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.installed)
        return s.installed;
    auto layout = runtime::layout();
    // Compared by pointer: another layout object makes a new bus even when its contents are equal.
    if (!s.files || s.filesLayout != layout) {
        s.files = std::make_shared<FileBus>(layout->notifyDirectory, layout->trustedUid);
        s.filesLayout = std::move(layout);
    }
    return s.files;
}

std::shared_ptr<Backend> installBackend(std::shared_ptr<Backend> backend)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::swap(s.installed, backend);
    return backend;
}

std::uint32_t notify_post(const char* name)
{
    if (!name || !isValidNotificationName(name))
        return NOTIFY_STATUS_INVALID_NAME;
    return backend()->post(name);
}

std::uint32_t notify_withdraw(const char* name)
{
    if (!name || !isValidNotificationName(name))
        return NOTIFY_STATUS_INVALID_NAME;
    return backend()->withdraw(name);
}

std::uint32_t notify_register_dispatch(const char* name, int* out_token, std::shared_ptr<dispatch::Queue> queue,
                                       std::function<void(int)> handler)
{
    if (!name || !isValidNotificationName(name))
        return NOTIFY_STATUS_INVALID_NAME;
    if (!queue || !handler)
        return NOTIFY_STATUS_FAILED;
    State& s = state();
    int token;
    {
        std::lock_guard lock(s.mutex);
        // Counted before the backend is asked, since the handler is bound to this number. A failed
        // registration leaves a gap: if 2 fails, the next one gets 3.
        token = ++s.lastToken;
    }
    auto registration = backend()->registerDispatch(name, token, std::move(queue), std::move(handler));
    if (!registration)
        return NOTIFY_STATUS_FAILED;
    {
        std::lock_guard lock(s.mutex);
        s.registrations.emplace(token, std::move(registration));
    }
    if (out_token)
        *out_token = token;
    return NOTIFY_STATUS_OK;
}

std::uint32_t notify_cancel(int token)
{
    State& s = state();
    std::shared_ptr<Registration> registration;
    {
        std::lock_guard lock(s.mutex);
        auto it = s.registrations.find(token);
        if (it == s.registrations.end())
            return NOTIFY_STATUS_INVALID_TOKEN;
        // Taken out under the lock but cancelled without it, as the cancel may wait for a running
        // handler that itself calls in here. A second cancel of the token finds nothing.
        registration = std::move(it->second);
        s.registrations.erase(it);
    }
    registration->cancel();
    return NOTIFY_STATUS_OK;
}

}  // namespace platform::notify
