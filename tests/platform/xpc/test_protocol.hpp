#pragma once
// A protocol for the XPC tests, shared by the test program and the peer program that serves it from
// another process: one method carries every codec type, others hold, drop or count replies.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/data.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/value.hpp"
#include "platform/xpc/coder.hpp"
#include "platform/xpc/interface.hpp"

namespace platform::test {

// A coded class with a property of every kind, and one of its own class.
struct Sample {
    static constexpr std::string_view kClassName = "Sample";

    std::optional<std::string> text;
    std::int64_t count = 0;
    bool flag = false;
    double ratio = 0.0;
    std::optional<foundation::Date> when;
    std::optional<foundation::Value> speeds;  // an array of numbers
    std::optional<foundation::Data> blob;
    std::shared_ptr<Sample> child;

    void encodeWithCoder(xpc::Coder& coder) const;
    static std::shared_ptr<Sample> initWithCoder(xpc::Decoder& decoder);
};

// Another class, which the test service never admits.
struct Intruder {
    static constexpr std::string_view kClassName = "Intruder";
    std::optional<std::string> text;

    void encodeWithCoder(xpc::Coder& coder) const { coder.encodeObject(text, "text"); }
    static std::shared_ptr<Intruder> initWithCoder(xpc::Decoder& decoder)
    {
        auto i = std::make_shared<Intruder>();
        i->text = decoder.decodeString("text");
        return i;
    }
};

using EchoReply = std::function<void(std::string, std::optional<std::string>, std::int64_t, bool, double, foundation::Data,
                                     foundation::Value, std::optional<foundation::Error>, std::shared_ptr<Sample>)>;

class TestService {
public:
    virtual ~TestService() = default;
    // Answers every value as it came.
    virtual void echoAll(std::string s, std::optional<std::string> o, std::int64_t i, bool b, double d, foundation::Data data,
                         foundation::Value v, std::optional<foundation::Error> e, std::shared_ptr<Sample> sample,
                         EchoReply reply) = 0;
    // Answers the sample's count; used for the admitted-class checks.
    virtual void countOf(std::shared_ptr<Sample> sample, std::function<void(std::int64_t)> reply) = 0;
    // Keeps the reply block without calling it (until the peer dies or releaseHeld answers it).
    virtual void hold(std::function<void(bool)> reply) = 0;
    // Answers every held reply with true; replies with how many there were.
    virtual void releaseHeld(std::function<void(std::int64_t)> reply) = 0;
    // Drops the reply block uncalled.
    virtual void dropReply(std::function<void(bool)> reply) = 0;
    // Answers the serving process's pid.
    virtual void whoAreYou(std::function<void(std::int64_t)> reply) = 0;
    // Calls its reply block twice: a programming error the layer stops.
    virtual void replyTwice(std::function<void(bool)> reply) = 0;
};
const xpc::Protocol& xpcProtocol(TestService*);

// A protocol that sends an Intruder under the selector of TestService's countOf.
class IntruderService {
public:
    virtual ~IntruderService() = default;
    virtual void countOf(std::shared_ptr<Intruder> intruder, std::function<void(std::int64_t)> reply) = 0;
};
const xpc::Protocol& xpcProtocol(IntruderService*);

// A TestService that answers as the comments above say; thread-safe.
class TestServer : public TestService {
public:
    void echoAll(std::string s, std::optional<std::string> o, std::int64_t i, bool b, double d, foundation::Data data,
                 foundation::Value v, std::optional<foundation::Error> e, std::shared_ptr<Sample> sample,
                 EchoReply reply) override;
    void countOf(std::shared_ptr<Sample> sample, std::function<void(std::int64_t)> reply) override;
    void hold(std::function<void(bool)> reply) override;
    void releaseHeld(std::function<void(std::int64_t)> reply) override;
    void dropReply(std::function<void(bool)> reply) override;
    void whoAreYou(std::function<void(std::int64_t)> reply) override;
    void replyTwice(std::function<void(bool)> reply) override;

    std::int64_t calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void(bool)>> held_;
    std::int64_t calls_ = 0;
};

}  // namespace platform::test
