/*
 * Derives every path the backends use from one root and keeps the layout in force in a single
 * process-wide slot. production() is under() with root "/" and uid 0, so a layout rooted elsewhere
 * has the same shape, and layout() and installLayout() both go through installed().
 */
#include "platform/runtime/layout.hpp"

#include <sys/stat.h>

#include <string>

#include "platform/dispatch/replaceable.hpp"

namespace platform::runtime {

namespace {

dispatch::Replaceable<const Layout>& installed()
{
    // Never destroyed: backends may read it while the process exits.
    static auto* const layout = new dispatch::Replaceable<const Layout>(std::make_shared<const Layout>(Layout::production()));
    return *layout;
}

}  // namespace

Layout Layout::production()
{
    return under("/", 0);
}

Layout Layout::under(const std::filesystem::path& root, uid_t trustedUid)
{
    Layout l;
    // The joined parts must stay relative: with operator/ an absolute right-hand side would
    // replace `root` and escape it.
    l.notifyDirectory = root / "run/corvane/notify";
    l.consoleUserOverride = root / "run/corvane/console-user";
    l.seatFile = root / "run/systemd/seats/seat0";
    l.xpcSystemDirectory = root / "run/corvane/xpc";
    l.codeIdentityRegistry = root / "etc/corvane/codesign.registry";
    l.userRuntimeRoot = root / "run/user";
    l.trustedUid = trustedUid;
    return l;
}

std::filesystem::path Layout::userDirectory(uid_t uid) const
{
    return userRuntimeRoot / std::to_string(uid) / "corvane";
}

std::shared_ptr<const Layout> layout()
{
    return installed().get();
}

std::shared_ptr<const Layout> installLayout(std::shared_ptr<const Layout> layout)
{
    return installed().install(std::move(layout));
}

bool isTrusted(const std::filesystem::path& path, uid_t owner)
{
    struct stat st {};
    // A failed lstat counts as untrusted. A symbolic link is refused too, since Linux gives links
    // mode 0777 and so the group and other write bits.
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace platform::runtime
