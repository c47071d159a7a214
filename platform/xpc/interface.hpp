#pragma once
// Protocols, their methods and the interfaces that carry them over a connection.
//
// A protocol is an abstract class with one pure virtual function per selector, the reply block last:
//
//   class Greeter {
//   public:
//       virtual ~Greeter() = default;
//       virtual void greet(std::string name, std::function<void(std::optional<std::string>)> reply) = 0;
//   };
//   const platform::xpc::Protocol& xpcProtocol(Greeter*);   // declared beside the protocol
//
// Its source file registers every method once, with the platform's selector, and writes the proxy that
// forwards each call:
//
//   namespace {
//   class GreeterProxy final : public platform::xpc::Proxy<Greeter> {
//   public:
//       using Proxy::Proxy;
//       void greet(std::string name, std::function<void(std::optional<std::string>)> reply) override
//       {
//           call<&Greeter::greet>(std::move(name), std::move(reply));
//       }
//   };
//   }
//   const platform::xpc::Protocol& xpcProtocol(Greeter*)
//   {
//       static const auto protocol = platform::xpc::Protocol::make<Greeter, GreeterProxy>({
//           platform::xpc::method<&Greeter::greet>("greet:reply:"),
//       });
//       return protocol;
//   }
//
// Argument and reply types are deduced and must have a Codec (coder.hpp). `Interface::of<P>()` is the
// interface of a protocol; `setClasses` widens what one argument admits (coded classes inside it).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/xpc/coder.hpp"
#include "platform/xpc/frame.hpp"

namespace platform::xpc {

class Connection;
class Protocol;
struct Method;

namespace detail {

// Ends the process on a programming error of the caller (a reply called twice, a method not registered).
[[noreturn]] void fatal(const std::string& message);

// A unique address per method, to find its registration from a member pointer.
template <auto M>
inline constexpr char methodId = 0;

template <typename F>
struct ReplyTraits {
    static_assert(sizeof(F) == 0, "the last parameter of an XPC method must be its reply block, a std::function<void(...)>");
};
template <typename... R>
struct ReplyTraits<std::function<void(R...)>> {
    using Values = std::tuple<std::decay_t<R>...>;
};

template <typename Tuple, typename Indices>
struct Prefix;
template <typename Tuple, std::size_t... I>
struct Prefix<Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::tuple_element_t<I, Tuple>...>;
};

template <typename F>
struct MethodTraits;
template <typename P, typename... Params>
struct MethodTraits<void (P::*)(Params...)> {
    static_assert(sizeof...(Params) >= 1, "an XPC method takes its reply block last");
    using Protocol = P;
    using All = std::tuple<std::decay_t<Params>...>;
    using ReplyFunction = std::tuple_element_t<sizeof...(Params) - 1, All>;
    using Args = typename Prefix<All, std::make_index_sequence<sizeof...(Params) - 1>>::type;
    using ReplyValues = typename ReplyTraits<ReplyFunction>::Values;
};

template <typename Tuple>
struct TupleCodec;
template <typename... T>
struct TupleCodec<std::tuple<T...>> {
    static_assert((Codable<T> && ...), "every XPC argument and reply value needs a Codec");

    static void encode(ArchiveWriter& w, const T&... values) { (Codec<T>::encode(w, values), ...); }
    static std::tuple<T...> decode(const std::vector<ArchiveNode>& nodes, const std::vector<ClassSet>& classes)
    {
        if (nodes.size() != sizeof...(T))
            throw DecodeError("expected " + std::to_string(sizeof...(T)) + " values, found " + std::to_string(nodes.size()));
        return decodeAt(nodes, classes, std::index_sequence_for<T...>());
    }
    static std::vector<ClassSet> classes() { return {Codec<T>::classes()...}; }

private:
    template <std::size_t... I>
    static std::tuple<T...> decodeAt(const std::vector<ArchiveNode>& nodes, const std::vector<ClassSet>& classes,
                                     std::index_sequence<I...>)
    {
        // Braces evaluate left to right.
        return std::tuple<T...>{Codec<T>::decode(nodes[I], classes[I])...};
    }
};

// Where a receiver's reply goes: implemented by the connection that delivered the call.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Sends the finished reply frame of call `callId`; an empty frame (too large) fails the call.
    virtual void sendReply(std::uint64_t callId, std::vector<std::uint8_t> frame) = 0;
    virtual void sendFailure(std::uint64_t callId, std::int64_t code) = 0;
};

// The one answer to one call: the reply, or a failure when the reply block goes uncalled.
class ReplyState {
public:
    ReplyState(std::weak_ptr<ReplySink> sink, std::uint64_t callId) : sink_(std::move(sink)), callId_(callId) {}
    ~ReplyState();
    ReplyState(const ReplyState&) = delete;
    ReplyState& operator=(const ReplyState&) = delete;

    template <typename... R>
    void reply(const R&... values)
    {
        if (replied_.exchange(true))
            fatal("an XPC reply block was called twice (call " + std::to_string(callId_) + ")");
        FrameBuilder frame(FrameKind::Reply, callId_, {});
        (Codec<std::decay_t<R>>::encode(frame.writer(), values), ...);
        if (auto sink = sink_.lock())
            sink->sendReply(callId_, frame.finish());
    }

private:
    std::weak_ptr<ReplySink> sink_;
    const std::uint64_t callId_;
    std::atomic<bool> replied_{false};
};

template <typename... R>
std::function<void(R...)> makeReplyFunction(std::shared_ptr<ReplyState> state, std::function<void(R...)>*)
{
    return [state = std::move(state)](R... values) { state->reply(values...); };
}

// Decodes a call's reply values; the result hands them to the caller's reply block. Throws DecodeError
// (before anything is called) when the values do not fit.
using ReplyDecoder =
    std::function<std::function<void()>(const std::vector<ArchiveNode>& values, const std::vector<ClassSet>& classes)>;

// Decodes a call's arguments; the result calls the method on `object` with a reply block that answers
// through `reply`. Throws DecodeError (before anything is called) when the arguments do not fit.
using Invoker = std::function<void()> (*)(void* object, const std::vector<ArchiveNode>& arguments,
                                          const std::vector<ClassSet>& classes, std::shared_ptr<ReplyState> reply);

// Decodes `values` as `Tuple`, turning any failure of a coded class's initialiser into a DecodeError.
template <typename Tuple>
Tuple decodeValues(const std::vector<ArchiveNode>& values, const std::vector<ClassSet>& classes)
{
    try {
        return TupleCodec<Tuple>::decode(values, classes);
    } catch (const DecodeError&) {
        throw;
    } catch (const std::exception& e) {
        throw DecodeError(e.what());
    }
}

template <auto M>
std::function<void()> invokeMethod(void* object, const std::vector<ArchiveNode>& arguments,
                                   const std::vector<ClassSet>& classes, std::shared_ptr<ReplyState> replyState)
{
    using Traits = MethodTraits<decltype(M)>;
    auto values = std::make_shared<typename Traits::Args>(decodeValues<typename Traits::Args>(arguments, classes));
    auto* target = static_cast<typename Traits::Protocol*>(object);
    return [target, values, replyState = std::move(replyState)]() mutable {
        auto reply = makeReplyFunction(std::move(replyState), static_cast<typename Traits::ReplyFunction*>(nullptr));
        std::apply([&](auto&... a) { (target->*M)(std::move(a)..., std::move(reply)); }, *values);
    };
}

// What proxies send through: the connection and the proxy's error handler.
class ProxyCore {
public:
    virtual ~ProxyCore() = default;
    // Sends a call of `method`, its arguments written by `encode`; the reply goes to `reply`, a failure
    // to the proxy's error handler. Exactly one of them runs, on the connection's queue.
    virtual void send(const Method& method, const std::function<void(ArchiveWriter&)>& encode, ReplyDecoder reply) = 0;
};

}  // namespace detail

// One registered method.
struct Method {
    std::string selector;
    const void* id = nullptr;
    const std::type_info* protocol = nullptr;
    std::vector<ClassSet> argumentClasses;  // what each argument admits unless the interface widens it
    std::vector<ClassSet> replyClasses;
    detail::Invoker invoke = nullptr;
};

// Registers method `M` under `selector`, which names one parameter per colon.
template <auto M>
Method method(std::string selector)
{
    using Traits = detail::MethodTraits<decltype(M)>;
    Method m;
    m.selector = std::move(selector);
    m.id = &detail::methodId<M>;
    m.protocol = &typeid(typename Traits::Protocol);
    m.argumentClasses = detail::TupleCodec<typename Traits::Args>::classes();
    m.replyClasses = detail::TupleCodec<typename Traits::ReplyValues>::classes();
    m.invoke = &detail::invokeMethod<M>;
    const auto colons = static_cast<std::size_t>(std::count(m.selector.begin(), m.selector.end(), ':'));
    if (colons != std::tuple_size_v<typename Traits::Args> + 1)
        detail::fatal("XPC selector " + m.selector + " does not name the method's parameters");
    return m;
}

class Protocol {
public:
    template <typename P, typename ProxyType>
    static Protocol make(std::initializer_list<Method> methods)
    {
        static_assert(std::is_base_of_v<P, ProxyType>, "a protocol's proxy implements the protocol");
        Protocol protocol(typeid(P), methods);
        protocol.makeProxy_ = [](std::shared_ptr<detail::ProxyCore> core) -> std::shared_ptr<void> {
            return std::static_pointer_cast<P>(std::make_shared<ProxyType>(std::move(core)));
        };
        return protocol;
    }

    const std::type_info& type() const { return *type_; }
    const std::vector<Method>& methods() const { return methods_; }
    const Method* find(std::string_view selector) const;
    const Method* find(const void* id) const;
    // A new proxy (a shared_ptr<P> seen as void).
    std::shared_ptr<void> makeProxy(std::shared_ptr<detail::ProxyCore> core) const { return makeProxy_(std::move(core)); }

private:
    Protocol(const std::type_info& type, std::initializer_list<Method> methods);

    const std::type_info* type_;
    std::vector<Method> methods_;
    std::shared_ptr<void> (*makeProxy_)(std::shared_ptr<detail::ProxyCore>) = nullptr;
};

class Interface {
public:
    // The interface of protocol `P` (found through `xpcProtocol(P*)`).
    template <typename P>
    static Interface of()
    {
        return Interface(xpcProtocol(static_cast<P*>(nullptr)));
    }

    // Argument `argumentIndex` of `selector` (of its reply when `ofReply`) admits the coded classes of
    // `classes` instead of only its declared class. An unknown selector or index is a programming error.
    void setClasses(ClassSet classes, std::string_view selector, std::size_t argumentIndex, bool ofReply);

    const Protocol& protocol() const { return *protocol_; }
    // What the argument admits.
    const std::vector<ClassSet>& classes(const Method& method, bool ofReply) const;

private:
    explicit Interface(const Protocol& protocol) : protocol_(&protocol) {}

    const Protocol* protocol_;
    // Per selector: the argument and reply sets, once one of them is widened.
    std::map<std::string, std::pair<std::vector<ClassSet>, std::vector<ClassSet>>, std::less<>> widened_;
};

// The base of every protocol's proxy: `call<&P::m>(arguments..., reply)` sends the call.
template <typename P>
class Proxy : public P {
public:
    explicit Proxy(std::shared_ptr<detail::ProxyCore> core) : core_(std::move(core)) {}

protected:
    template <auto M, typename... A>
    void call(A&&... args)
    {
        using Traits = detail::MethodTraits<decltype(M)>;
        static_assert(std::is_same_v<typename Traits::Protocol, P>, "call<> takes a method of the proxy's protocol");
        static const Method* const registered = xpcProtocol(static_cast<P*>(nullptr)).find(&detail::methodId<M>);
        if (!registered)
            detail::fatal(std::string("an XPC method of ") + typeid(P).name() + " is called but not registered");
        auto all = std::forward_as_tuple(std::forward<A>(args)...);
        constexpr std::size_t kArgs = sizeof...(A) - 1;
        send<Traits>(*registered, all, std::make_index_sequence<kArgs>());
    }

private:
    template <typename Traits, typename Tuple, std::size_t... I>
    void send(const Method& method, Tuple& all, std::index_sequence<I...>)
    {
        using ReplyFunction = typename Traits::ReplyFunction;
        ReplyFunction reply = std::get<sizeof...(I)>(all);
        core_->send(
            method,
            [&](ArchiveWriter& w) {
                detail::TupleCodec<typename Traits::Args>::encode(w, std::get<I>(all)...);
            },
            [reply = std::move(reply)](const std::vector<ArchiveNode>& values,
                                       const std::vector<ClassSet>& classes) -> std::function<void()> {
                auto decoded = std::make_shared<typename Traits::ReplyValues>(
                    detail::decodeValues<typename Traits::ReplyValues>(values, classes));
                return [reply, decoded] {
                    if (reply)
                        std::apply(reply, std::move(*decoded));
                };
            });
    }

    std::shared_ptr<detail::ProxyCore> core_;
};

}  // namespace platform::xpc
