#pragma once
// The fixture of the end-to-end tests: a TunnelLab per test (skipped with the reason where the
// machine cannot run one), the usual way up (server, tunnelext, start, CONNECTED) and the usual checks
// (pings through the tunnel answered; after a stop no device, rule or route of the tunnel left). A
// failed test prints the end of every log.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/tunnel_lab.hpp"

namespace corvane::e2e {

class E2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = TunnelLab::unavailable())
            GTEST_SKIP() << "skipped: " << *why;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        lab.emplace(name);
    }
    void TearDown() override
    {
        if (lab && HasFailure())
            std::cout << lab->logs() << std::endl;
        lab.reset();
    }

    // The server with `flags` and a user with a new password; tunnelext; a start with that password
    // (or `options` as given, when set); CONNECTED.
    void connect(const std::vector<std::string>& flags, std::optional<std::map<std::string, std::string>> options = {})
    {
        std::vector<std::string> all = flags;
        if (!options) {
            password = lab->newPassword();
            all = withUser(all);
            options = std::map<std::string, std::string>{{"crvn_username", "e2e"}, {"crvn_password", password}};
        }
        lab->startPeer(all);
        lab->startTunnelext();
        const auto started = lab->start(*options, configuration, std::chrono::ceil<std::chrono::seconds>(connectDeadline));
        startOutput = started.out;
        ASSERT_EQ(started.status, 0) << started.out;
        ASSERT_TRUE(lab->waitConnected(connectDeadline)) << lab->status();
        device = lab->status()["interface"].asString();
        ASSERT_FALSE(device.empty());
    }

    // `flags` with the server's user "e2e" and the test's password.
    std::vector<std::string> withUser(std::vector<std::string> flags)
    {
        const auto user = lab->userFlags("e2e", password);
        flags.insert(flags.end(), user.begin(), user.end());
        return flags;
    }

    // `count` pings to each of the server's tunnel addresses, all answered.
    void expectPings(int count = 3)
    {
        for (const char* address : {kTunnelServer4, kTunnelServer6}) {
            const auto r = lab->ping({"-c", std::to_string(count), "-i", "0.2", "-W", "2", address});
            EXPECT_EQ(r.status, 0) << address << "\n" << r.out;
        }
    }

    // Stops as the user would and expects nothing of the tunnel left.
    void stopAndExpectNothingLeft()
    {
        const auto stopped = lab->hostctl({"stop"});
        EXPECT_EQ(stopped.status, 0) << stopped.out;
        EXPECT_EQ(lab->tunnelLinks(), std::vector<std::string>{});
        EXPECT_EQ(lab->tunnelRouting(), std::vector<std::string>{});
    }

    // The figures of ping's summary line.
    struct PingSummary {
        int transmitted = -1;
        int received = -1;
        int duplicates = 0;
    };
    static PingSummary summary(const std::string& out)
    {
        PingSummary s;
        std::smatch m;
        if (std::regex_search(out, m, std::regex(R"((\d+) packets transmitted, (\d+) received(, \+(\d+) duplicates)?)"))) {
            s.transmitted = std::stoi(m[1]);
            s.received = std::stoi(m[2]);
            if (m[4].matched)
                s.duplicates = std::stoi(m[4]);
        }
        return s;
    }

    std::optional<TunnelLab> lab;
    std::string password;
    std::string device;
    std::string startOutput;    // what connect()'s `crvn-hostctl start` printed
    std::string configuration;  // the provider configuration of connect(), JSON
    std::chrono::milliseconds connectDeadline = 90s;
};

}  // namespace corvane::e2e
