/*
 * Implements both ends of the test protocol: the coding of Sample, the proxies that turn a
 * client's calls into messages, the tables that bind methods to selectors, and the server that
 * answers. A call on a proxy names its method by member pointer, the table gives that method its
 * selector, and the serving side runs the TestServer method with a reply block that leads back to
 * the caller. The server's counter and its held replies share one mutex, and no reply is called
 * while it is locked.
 */
#include "test_protocol.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace platform::test {

// The keys must match those in initWithCoder, which looks each property up by name.
void Sample::encodeWithCoder(xpc::Coder& coder) const
{
    coder.encodeObject(text, "text");
    coder.encodeInteger(count, "count");
    coder.encodeBool(flag, "flag");
    coder.encodeDouble(ratio, "ratio");
    coder.encodeObject(when, "when");
    // An unset speeds or blob writes no key at all, because dereferencing an empty optional is
    // undefined. The other properties are handed over as they are, set or not.
    if (speeds)
        coder.encodeObject(*speeds, "speeds");
    if (blob)
        coder.encodeObject(*blob, "blob");
    coder.encodeObject(child, "child");
}

std::shared_ptr<Sample> Sample::initWithCoder(xpc::Decoder& decoder)
{
    auto s = std::make_shared<Sample>();
    s->text = decoder.decodeString("text");
    s->count = decoder.decodeInteger("count");
    s->flag = decoder.decodeBool("flag");
    s->ratio = decoder.decodeDouble("ratio");
    s->when = decoder.decodeDate("when");
    // The list names the container and its elements alike: an array such as {1, 2.25} needs both
    // Array and Number.
    s->speeds = decoder.decodeObjectOfClasses("speeds", {xpc::PropertyClass::Array, xpc::PropertyClass::Number});
    s->blob = decoder.decodeData("blob");
    s->child = decoder.decodeObjectOfClass<Sample>("child");
    return s;
}

namespace {

// Each override passes its arguments in declaration order with the reply last. The member pointer
// selects the method, so it must name the function it stands in.
class TestServiceProxy final : public xpc::Proxy<TestService> {
public:
    using Proxy::Proxy;
    void echoAll(std::string s, std::optional<std::string> o, std::int64_t i, bool b, double d, foundation::Data data,
                 foundation::Value v, std::optional<foundation::Error> e, std::shared_ptr<Sample> sample,
                 EchoReply reply) override
    {
        call<&TestService::echoAll>(s, o, i, b, d, data, v, e, sample, std::move(reply));
    }
    void countOf(std::shared_ptr<Sample> sample, std::function<void(std::int64_t)> reply) override
    {
        call<&TestService::countOf>(sample, std::move(reply));
    }
    void hold(std::function<void(bool)> reply) override { call<&TestService::hold>(std::move(reply)); }
    void releaseHeld(std::function<void(std::int64_t)> reply) override { call<&TestService::releaseHeld>(std::move(reply)); }
    void dropReply(std::function<void(bool)> reply) override { call<&TestService::dropReply>(std::move(reply)); }
    void whoAreYou(std::function<void(std::int64_t)> reply) override { call<&TestService::whoAreYou>(std::move(reply)); }
    void replyTwice(std::function<void(bool)> reply) override { call<&TestService::replyTwice>(std::move(reply)); }
};

// Sends an Intruder where the receiver's countOf expects a Sample, which exercises the check on
// admitted classes.
class IntruderServiceProxy final : public xpc::Proxy<IntruderService> {
public:
    using Proxy::Proxy;
    void countOf(std::shared_ptr<Intruder> intruder, std::function<void(std::int64_t)> reply) override
    {
        call<&IntruderService::countOf>(intruder, std::move(reply));
    }
};

}  // namespace

// The pointer parameter is never read; its type only selects the overload for the interface. The
// table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const xpc::Protocol& xpcProtocol(TestService*)
{
    // A selector has one colon for each parameter, the reply included: echoAll takes ten
    // parameters and its selector has ten parts.
    static const auto protocol = xpc::Protocol::make<TestService, TestServiceProxy>({
        xpc::method<&TestService::echoAll>("echoString:optional:integer:boolean:real:data:value:error:sample:reply:"),
        xpc::method<&TestService::countOf>("countOf:reply:"),
        xpc::method<&TestService::hold>("holdWithReply:"),
        xpc::method<&TestService::releaseHeld>("releaseHeldWithReply:"),
        xpc::method<&TestService::dropReply>("dropReplyWithReply:"),
        xpc::method<&TestService::whoAreYou>("whoAreYouWithReply:"),
        xpc::method<&TestService::replyTwice>("replyTwiceWithReply:"),
    });
    return protocol;
}

const xpc::Protocol& xpcProtocol(IntruderService*)
{
    // This selector must stay equal to the one TestService uses for countOf, or the message would
    // not reach that method.
    static const auto protocol = xpc::Protocol::make<IntruderService, IntruderServiceProxy>({
        xpc::method<&IntruderService::countOf>("countOf:reply:"),
    });
    return protocol;
}

void TestServer::echoAll(std::string s, std::optional<std::string> o, std::int64_t i, bool b, double d, foundation::Data data,
                         foundation::Value v, std::optional<foundation::Error> e, std::shared_ptr<Sample> sample,
                         EchoReply reply)
{
    {
        std::lock_guard lock(mutex_);
        ++calls_;
    }
    // Called after the lock is released, since a reply that came back into this server would
    // deadlock on the mutex, which is not recursive.
    reply(std::move(s), std::move(o), i, b, d, std::move(data), std::move(v), std::move(e), std::move(sample));
}

void TestServer::countOf(std::shared_ptr<Sample> sample, std::function<void(std::int64_t)> reply)
{
    {
        std::lock_guard lock(mutex_);
        ++calls_;
    }
    // A null sample answers -1, which differs from the 0 of a default sample.
    reply(sample ? sample->count : -1);
}

void TestServer::hold(std::function<void(bool)> reply)
{
    std::lock_guard lock(mutex_);
    ++calls_;
    held_.push_back(std::move(reply));
}

void TestServer::releaseHeld(std::function<void(std::int64_t)> reply)
{
    std::vector<std::function<void(bool)>> held;
    {
        std::lock_guard lock(mutex_);
        ++calls_;
        // Empties the member under the lock, so each held reply is answered by one release only,
        // and a hold that arrives meanwhile waits for the next.
        held.swap(held_);
    }
    for (auto& r : held)
        r(true);
    // The vector keeps its elements after they are called, so three held replies give 3, and a
    // second release straight after gives 0.
    reply(static_cast<std::int64_t>(held.size()));
}

// The block is destroyed uncalled when the call ends.
void TestServer::dropReply(std::function<void(bool)>)
{
    std::lock_guard lock(mutex_);
    ++calls_;
}

void TestServer::whoAreYou(std::function<void(std::int64_t)> reply)
{
    {
        std::lock_guard lock(mutex_);
        ++calls_;
    }
    reply(::getpid());
}

void TestServer::replyTwice(std::function<void(bool)> reply)
{
    reply(true);
    reply(false);
}

// Counts the calls of every method except replyTwice, which does not touch the counter.
std::int64_t TestServer::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace platform::test
