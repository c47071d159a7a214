#include "platform/foundation/user_notification_center.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/testing/sandbox.hpp"

namespace platform::foundation {
namespace {

class UserNotificationCenterTest : public ::testing::Test {
protected:
    UserNotificationCenterTest() : center(UserNotificationCenter::current()) {}

    bool authorize()
    {
        std::promise<bool> granted;
        center->requestAuthorizationWithOptions(kAuthorizationOptionAlert | kAuthorizationOptionSound,
                                                [&](bool g, auto) { granted.set_value(g); });
        return granted.get_future().get();
    }
    std::optional<Error> add(std::string identifier, std::string body, std::optional<double> after = std::nullopt)
    {
        NotificationRequest request{std::move(identifier), {"Title", std::move(body), true, {}}, std::nullopt};
        if (after)
            request.trigger = TimeIntervalNotificationTrigger{dispatch::seconds(*after), false};
        std::promise<std::optional<Error>> answer;
        center->addNotificationRequest(request, [&](auto error) { answer.set_value(error); });
        auto error = answer.get_future().get();
        sandbox.clock().settle();
        return error;
    }
    std::vector<std::string> shownBodies()
    {
        std::vector<std::string> bodies;
        for (const auto& n : sandbox.banners().shown())
            bodies.push_back(n.request.content.body);
        return bodies;
    }

    testing::Sandbox sandbox;
    std::shared_ptr<UserNotificationCenter> center;
};

TEST_F(UserNotificationCenterTest, TriggerFiresOnTheManualClockNotBefore)
{
    ASSERT_TRUE(authorize());
    ASSERT_FALSE(add("corvane.connected", "up", 0.5));
    sandbox.clock().advance(dispatch::seconds(0.499));
    EXPECT_TRUE(shownBodies().empty());
    sandbox.clock().advance(dispatch::seconds(0.001));
    EXPECT_EQ(shownBodies(), std::vector<std::string>{"up"});
}

TEST_F(UserNotificationCenterTest, RemovingAPendingRequestStopsIt)
{
    ASSERT_TRUE(authorize());
    add("corvane.connected", "up", 0.5);
    center->removePendingNotificationRequestsWithIdentifiers({"corvane.connected"});
    sandbox.clock().advance(dispatch::seconds(1));
    EXPECT_TRUE(shownBodies().empty());
}

TEST_F(UserNotificationCenterTest, TheSameIdentifierReplacesPendingAndDelivered)
{
    ASSERT_TRUE(authorize());
    add("corvane.a", "first", 0.5);
    add("corvane.a", "second");
    sandbox.clock().advance(dispatch::seconds(1));
    add("corvane.b", "b");
    add("corvane.b", "b again");
    EXPECT_EQ(shownBodies(), (std::vector<std::string>{"second", "b", "b again"}));

    std::promise<std::vector<UserNotification>> delivered;
    center->getDeliveredNotificationsWithCompletionHandler([&](auto d) { delivered.set_value(d); });
    const auto now = delivered.get_future().get();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1].request.content.body, "b again");
    center->removeDeliveredNotificationsWithIdentifiers({"corvane.a", "corvane.b"});
    std::promise<std::size_t> left;
    center->getDeliveredNotificationsWithCompletionHandler([&](auto d) { left.set_value(d.size()); });
    EXPECT_EQ(left.get_future().get(), 0u);
}

TEST_F(UserNotificationCenterTest, RefusedPermissionIsAskedOnceAndAddsFail)
{
    sandbox.banners().setAnswer(false);
    EXPECT_FALSE(authorize());
    EXPECT_FALSE(authorize());
    EXPECT_EQ(sandbox.banners().asks(), 1);
    const auto error = add("corvane.x", "body");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kUserNotificationErrorDomain);
    EXPECT_EQ(error->code, kUserNotificationErrorNotificationsNotAllowed);
    EXPECT_TRUE(shownBodies().empty());
    std::promise<NotificationSettings> settings;
    center->getNotificationSettingsWithCompletionHandler([&](auto s) { settings.set_value(s); });
    EXPECT_EQ(settings.get_future().get().authorizationStatus, AuthorizationStatus::denied);
}

class ClickDelegate : public UserNotificationCenterDelegate {
public:
    void willPresentNotification(UserNotificationCenter&, const UserNotification&, std::function<void(PresentationOptions)>) override
    {
        ADD_FAILURE() << "nothing is in front here";
    }
    void didReceiveNotificationResponse(UserNotificationCenter&, const NotificationResponse& response, std::function<void()> done) override
    {
        clicked = response;
        done();
    }
    std::optional<NotificationResponse> clicked;
};

TEST_F(UserNotificationCenterTest, AClickReachesTheDelegateWithTheBannersUserInfo)
{
    auto delegate = std::make_shared<ClickDelegate>();
    center->setDelegate(delegate);
    ASSERT_TRUE(authorize());
    NotificationRequest request{"corvane.portal", {"Portal", "Sign in", true, {{"url", "http://portal.example/"}}}, std::nullopt};
    center->addNotificationRequest(request);
    sandbox.clock().settle();
    std::promise<void> done;
    center->receiveResponse("corvane.portal", kNotificationDefaultActionIdentifier, [&] { done.set_value(); });
    done.get_future().get();
    ASSERT_TRUE(delegate->clicked);
    EXPECT_EQ(*delegate->clicked->notification.request.content.userInfo.getString("url"), "http://portal.example/");
}

}  // namespace
}  // namespace platform::foundation
