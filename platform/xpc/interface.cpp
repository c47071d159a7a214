/*
 * Checks a protocol's method table when it is built, looks methods up in it, and keeps the class
 * sets an interface widens. Lookups by selector or by id return entries of that table; classes()
 * prefers an interface's widened copy over the entry's own sets.
 */
#include "platform/xpc/interface.hpp"

#include "platform/xpc/constants.hpp"

namespace platform::xpc {

namespace detail {

void fatal(const std::string& message)
{
    std::fprintf(stderr, "xpc: %s\n", message.c_str());
    std::abort();
}

// Runs once the last copy of the reply block is gone, as each copy shares this state. If the
// connection is gone too, nothing is sent.
ReplyState::~ReplyState()
{
    // A receiver that drops its reply block uncalled still answers, so that no caller waits forever.
    if (!replied_.load())
        if (auto sink = sink_.lock())
            sink->sendFailure(callId_, kConnectionReplyInvalid);
}

}  // namespace detail

Protocol::Protocol(const std::type_info& type, std::initializer_list<Method> methods) : type_(&type), methods_(methods)
{
    for (std::size_t i = 0; i < methods_.size(); ++i) {
        // A method inherited from a base class fails here, because its member pointer names the
        // base.
        if (*methods_[i].protocol != type)
            detail::fatal("XPC method " + methods_[i].selector + " is registered with another protocol");
        for (std::size_t j = 0; j < i; ++j)
            if (methods_[j].selector == methods_[i].selector || methods_[j].id == methods_[i].id)
                detail::fatal("XPC method " + methods_[i].selector + " is registered twice");
    }
}

const Method* Protocol::find(std::string_view selector) const
{
    for (const auto& m : methods_)
        if (m.selector == selector)
            return &m;
    return nullptr;
}

// Proxy::call keeps the result in a static, so the protocol must live as long as its proxies are
// used.
const Method* Protocol::find(const void* id) const
{
    for (const auto& m : methods_)
        if (m.id == id)
            return &m;
    return nullptr;
}

void Interface::setClasses(ClassSet classes, std::string_view selector, std::size_t argumentIndex, bool ofReply)
{
    const Method* m = protocol_->find(selector);
    if (!m)
        detail::fatal("setClasses: no selector " + std::string(selector) + " in the protocol");
    auto it = widened_.find(selector);
    // Both sets are copied on the first widening, so arguments not widened keep their declared
    // classes.
    if (it == widened_.end())
        it = widened_.emplace(std::string(selector), std::make_pair(m->argumentClasses, m->replyClasses)).first;
    auto& sets = ofReply ? it->second.second : it->second.first;
    // The reply block is not counted: "greet:reply:" has only argument 0.
    if (argumentIndex >= sets.size())
        detail::fatal("setClasses: " + std::string(selector) + " has no argument " + std::to_string(argumentIndex));
    sets[argumentIndex] = std::move(classes);
}

const std::vector<ClassSet>& Interface::classes(const Method& method, bool ofReply) const
{
    const auto it = widened_.find(method.selector);
    if (it == widened_.end())
        return ofReply ? method.replyClasses : method.argumentClasses;
    return ofReply ? it->second.second : it->second.first;
}

}  // namespace platform::xpc
