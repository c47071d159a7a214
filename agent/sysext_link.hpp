#pragma once
// The agent's link to the extension. The extension reaches the agent only over a connection the agent
// dials: the link keeps one connection to the extension's service, serves the agent's protocol on it
// (the one UserAgentService) and registers through the extension's link protocol. The extension is
// pinned by its code-signing requirement before anything is sent or delivered.
//
// It dials only while this user is the console user (a background user's agent never holds the link),
// dials again at once when the console user becomes this user or when the extension announces that it
// is up, and otherwise redials after a delay that grows 1, 2, 4, 5, 5... seconds while dials fail; a
// registration, a console change to this user or an announcement starts again at 1 second. At most
// one redial is pending at a time. Each failed dial is logged with what was dialled and what answered
// (no socket, nothing listening, a service that closed the connection before or after the hello, one
// that is not the extension), and so is the end of a link that was up.
//
// All state lives on the serial queue "corvane.useragent.sysextlink"; XPC handlers and the
// registration reply only hop onto it and hold the link and the connection weakly. Methods ending in
// `_locked` run on that queue only. Other methods are callable on any thread.

#include <memory>
#include <string>

#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/sysconfig/dynamic_store.hpp"
#include "platform/xpc/connection.hpp"

namespace companion {

class UserAgentService;

// The extension's service and the announcement it posts when it is up.
inline constexpr const char* kSysextServiceName = "group.corvane.client.app.xpc";
inline constexpr const char* kSysextUpNotification = "group.corvane.client.app.sysext-up";

class SysextLink : public std::enable_shared_from_this<SysextLink> {
public:
    static std::shared_ptr<SysextLink> create(std::shared_ptr<UserAgentService> service);
    ~SysextLink();
    SysextLink(const SysextLink&) = delete;
    SysextLink& operator=(const SysextLink&) = delete;

    // Sets up the console and announcement watches and dials (on the link's queue; returns at once).
    void start();
    // Removes the watches and invalidates the connection; no dial happens afterwards. Returns once done.
    void stop();

    // Whether the console user is this process's real user.
    static bool isConsoleUser();

    // Called by the watches, on the link's queue.
    void handleConsoleChange();
    void handleSysextUp();
    // A connection went away (any thread): drops it when it is the current one, schedules a redial and
    // says why (`reason` where the connection itself cannot: "interrupted", "invalidated").
    void handleDropForConnection(const std::shared_ptr<platform::xpc::Connection>& connection, std::string reason);
    // The registration call failed (any thread). A connection that failed or ended is said as it is
    // dropped (the extension's restart ends it, and the dials made before its listener is back find
    // none: expected, info); any other failure is an error.
    void handleRegisterFailure(platform::foundation::Error error);

    struct Private {};
    SysextLink(Private, std::shared_ptr<UserAgentService> service);

private:
    void dial_locked();
    // Schedules the next dial; returns its delay in seconds (0 once stopped).
    double scheduleRedial_locked();
    void setupConsoleWatch_locked();
    void setupSysextUpWatch_locked();
    void stop_locked();

    const std::shared_ptr<UserAgentService> service_;
    const std::shared_ptr<platform::dispatch::Queue> q_;
    std::shared_ptr<platform::xpc::Connection> conn_;
    double backoff_ = 1.0;
    bool stopped_ = false;
    bool registered_ = false;  // the current connection registered with the extension
    platform::sysconfig::SCDynamicStoreRef scStore_ = nullptr;
    int sysextUpToken_ = 0;
    std::shared_ptr<platform::dispatch::Cancelable> redial_;
};

}  // namespace companion
