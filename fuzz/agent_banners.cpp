// Random banner requests and clicks: the first byte picks what to do, the rest is split at NUL into
// the call's texts. Application banners, tunnel banners and their withdrawals go to the presenter as
// the service passes them; clicks hand it a banner whose user info holds the texts under the keys a
// click looks at (deep link, launch flag, URL). Nothing may crash, and a click's completion must run
// exactly once. Runs in the platform's sandbox, so opened URLs and applications are only recorded.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/notification_presenter.hpp"
#include "platform/testing/sandbox.hpp"

namespace {

namespace fd = platform::foundation;

struct World {
    platform::testing::Sandbox sandbox;
    std::shared_ptr<companion::NotificationPresenter> presenter = companion::NotificationPresenter::create();
};

World& world()
{
    static World* const instance = new World;  // kept for the run: the presenter's queues outlive the input
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    World& w = world();
    w.sandbox.log().clear();  // the sandbox keeps every line: drop the last input's
    w.sandbox.banners().forgetShown();  // and every banner shown, and every URL opened
    w.sandbox.workspace().forgetOpens();
    const std::uint8_t op = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> texts;
    for (std::size_t start = 0; start <= input.size() && texts.size() < 6;) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        texts.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    texts.resize(6);
    auto& p = *w.presenter;
    switch (op % 10) {
    case 0:
        p.presentWithID(texts[0], texts[1], texts[2], texts[3], texts[4], (op & 0x80) != 0);
        break;
    case 1:
        p.presentWithID("corvane.app." + texts[0], texts[1], texts[2], texts[3], texts[4], (op & 0x80) != 0);
        break;
    case 2:
        p.presentCaptivePortalWithURL(texts[0]);
        break;
    case 3:
        p.presentConnectionFailureWithCode(texts[0], texts[1]);
        break;
    case 4:
        p.presentConnectedWithServer(texts[0]);
        break;
    case 5:
        p.presentDisconnected();
        break;
    case 6:
        p.withdrawConnectionFailure();
        p.withdrawConnected();
        p.withdrawDisconnected();
        break;
    default: {
        fd::Dictionary info;
        if (op & 0x10)
            info.set("deepLinkURL", fd::Value(texts[0]));
        if (op & 0x20)
            info.set("launchApp", texts[1].empty() ? fd::Value(true) : fd::Value(texts[1]));
        if (op & 0x40)
            info.set("url", fd::Value(texts[2]));
        fd::NotificationResponse response;
        response.notification.request.identifier = texts[3];
        response.notification.request.content.userInfo = std::move(info);
        int completions = 0;
        p.didReceiveNotificationResponse(*fd::UserNotificationCenter::current(), response, [&] { ++completions; });
        if (completions != 1)
            std::abort();
        break;
    }
    }
    return 0;
}
