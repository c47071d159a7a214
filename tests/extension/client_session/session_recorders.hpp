#pragma once
// What the client session tests record of a session: its events, the calls it makes on its driver, and
// the extension's tun client factory over a fake system interface.

#include <string>
#include <utility>
#include <vector>

#include "core/corvane/client/session.hpp"
#include "extension/tun/core_tun_client.hpp"
#include "tests/support/fake_system_interface.hpp"

namespace corvane::test {

class RecordingEvents : public ClientEvent::Queue {
public:
    void add_event(ClientEvent::Base::Ptr event) override
    {
        names.emplace_back(event->name());
        events.push_back(std::move(event));
    }
    // The events of one type, in order.
    std::vector<ClientEvent::Base::Ptr> of(ClientEvent::Type type) const
    {
        std::vector<ClientEvent::Base::Ptr> out;
        for (const auto& e : events)
            if (e->id() == type)
                out.push_back(e);
        return out;
    }
    std::vector<std::string> names;
    std::vector<ClientEvent::Base::Ptr> events;
};

// "terminated <type> <text>" with the session's error type and text at the call, and one line per other
// call.
class RecordingDriver : public ClientProto::NotifyCallback {
public:
    void session_terminated() override
    {
        calls.push_back(std::string("terminated ") + Error::name(session->fatal_error()) + " " + session->fatal_text());
    }
    void session_connected() override { calls.emplace_back("connected"); }
    void auth_pending_extend(int seconds) override { calls.push_back("auth_pending_extend " + std::to_string(seconds)); }
    void session_renegotiated() override { calls.emplace_back("renegotiated"); }

    ClientProto::Session* session = nullptr;
    std::vector<std::string> calls;
};

class SystemTunFactory : public ExternalTun::Factory {
public:
    TunClientFactory::Ptr new_tun_factory(const ExternalTunSettings& settings, const OptionList&) override
    {
        return TunClientFactory::Ptr(new CoreTunClientFactory(settings, system));
    }
    FakeSystemInterface system;
};

}  // namespace corvane::test
