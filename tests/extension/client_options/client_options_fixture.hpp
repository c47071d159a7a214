#pragma once
// The client options built from a profile of the corpus (or a text), with the extension's tun client
// factory over a fake system interface.

#include <gtest/gtest.h>

#include <string>

#include "core/corvane/config/client_options.hpp"
#include "extension/tun/core_tun_client.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/fake_system_interface.hpp"
#include "tests/support/profile_options.hpp"

namespace corvane::test {

// Hands out a real tun client factory over the fake system and keeps what it was given.
class RecordingTunFactory : public ExternalTun::Factory {
public:
    TunClientFactory::Ptr new_tun_factory(const ExternalTunSettings& settings, const OptionList&) override
    {
        ++calls;
        this->settings = settings;
        if (!give)
            return {};
        return TunClientFactory::Ptr(new CoreTunClientFactory(settings, system));
    }

    FakeSystemInterface system;
    bool give = true;
    int calls = 0;
    ExternalTunSettings settings;
};

class ClientOptionsTest : public ::testing::Test {
protected:
    ClientOptionsTest()
    {
        config.cli_stats.reset(new SessionStats());
        config.extern_tun_factory = &tun;
    }

    ClientOptions::Ptr build_text(const std::string& text)
    {
        profile = profile_of(text);
        return ClientOptions::Ptr(new ClientOptions(profile, config));
    }
    ClientOptions::Ptr build(const std::string& file) { return build_text(read_data("profiles/" + file)); }

    RecordingTunFactory tun;
    ClientOptions::Config config;
    OptionList profile;
};

}  // namespace corvane::test
