#pragma once
// A stand-in for the user agent as the extension sees it: it records the core log lines it is sent and
// answers them as the test says (YES, NO, or not yet: the reply is kept until `releaseHeld`). Every
// other method answers at once with nothing. Calls may come from any thread.

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/user_agent_xpc.hpp"

namespace corvane::test {

class RecordingUserAgent : public CRVNUserAgentXPC {
public:
    enum class Answer { Yes, No, Hold };

    // One appendCoreLogLines call: its lines (strings; anything else is recorded as "?").
    using Send = std::vector<std::string>;

    void setAnswer(Answer answer)
    {
        std::lock_guard<std::mutex> g(mutex_);
        answer_ = answer;
    }
    std::vector<Send> sends() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return sends_;
    }
    // Waits until `count` sends have come (false after `timeout`).
    bool waitForSends(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return sends_.size() >= count; });
    }
    // Answers the oldest held send.
    void releaseHeld(bool accepted)
    {
        std::function<void(bool, Error)> reply;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (held_.empty())
                return;
            reply = std::move(held_.front());
            held_.pop_front();
        }
        reply(accepted, std::nullopt);
    }
    // Called with each send's lines as it arrives (on the caller's thread), before it is answered.
    std::function<void(const Send&)> onSend;

    void appendCoreLogLines(platform::foundation::Value lines, std::function<void(bool, Error)> reply) override
    {
        Send send;
        if (const auto* array = lines.asArray())
            for (const auto& line : *array)
                send.push_back(line.asString() ? *line.asString() : std::string("?"));
        if (onSend)
            onSend(send);
        Answer answer;
        {
            std::lock_guard<std::mutex> g(mutex_);
            sends_.push_back(std::move(send));
            answer = answer_;
            if (answer == Answer::Hold)
                held_.push_back(std::move(reply));
            arrived_.notify_all();
        }
        if (answer != Answer::Hold)
            reply(answer == Answer::Yes, std::nullopt);
    }

    void saveCredsForProfile(std::string, platform::foundation::Value, ErrorReply reply) override { reply({}); }
    void loadCredsForProfile(std::string, std::function<void(platform::foundation::Value, std::int64_t, Error)> reply) override
    {
        reply({}, 0, {});
    }
    void loadProfileBodyForProfile(std::string, std::function<void(platform::foundation::Data, Error)> reply) override
    {
        reply({}, {});
    }
    void deleteCredsForProfile(std::string, ErrorReply reply) override { reply({}); }
    void hasCredsForProfile(std::string, std::function<void(bool, Error)> reply) override { reply(false, {}); }
    void getCertToken(std::string, TextReply reply) override { reply({}, {}); }
    void getCertSystemStorage(std::string, TextReply reply) override { reply({}, {}); }
    void signWithToken(std::string, std::string, std::string, std::string, TextReply reply) override { reply({}, {}); }
    void signWithSystemStorage(std::string, std::string, std::string, std::string, TextReply reply) override
    {
        reply({}, {});
    }
    void persistLastEventJSON(std::string, ErrorReply reply) override { reply({}); }
    void captivePortalDetected(std::string, ErrorReply reply) override { reply({}); }
    void connectionEstablished(std::string, ErrorReply reply) override { reply({}); }
    void connectionEndedWithReply(ErrorReply reply) override { reply({}); }
    void connectionDisconnectedWithReply(ErrorReply reply) override { reply({}); }
    void connectionFailed(std::string, std::string, ErrorReply reply) override { reply({}); }
    void launchAppWithReply(ErrorReply reply) override { reply({}); }
    void presentNotification(std::string, std::string, std::string, std::string, std::string, bool,
                             ErrorReply reply) override
    {
        reply({});
    }
    void setCoreLogPaused(bool, ErrorReply reply) override { reply({}); }
    void clearCoreLogWithReply(ErrorReply reply) override { reply({}); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Answer answer_ = Answer::Yes;
    std::vector<Send> sends_;
    std::deque<std::function<void(bool, Error)>> held_;
};

}  // namespace corvane::test
