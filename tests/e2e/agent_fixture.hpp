#pragma once
// End-to-end tests with the user's agent beside the real extension: companiond runs as an ordinary user
// (a uid of its own, the console user through the override, a home of its own) and links to tunnelext,
// which runs as root. The registry lists companiond by its program and the extension by the system
// service it listens on, since the agent may not read a root process's program.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "shared/code_requirement.hpp"
#include "shared/user_agent_xpc.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/signed_programs.hpp"

namespace corvane::e2e {

inline std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WithAgent : public E2E {
protected:
    static constexpr const char* kSysextService = "group.corvane.client.app.xpc";
    // The profile the tests install for the agent to serve.
    static constexpr const char* kProfileId = "work";

    // The harness with the registry's entries for companiond and the extension; the test is skipped
    // (IsSkipped()) where the harness cannot run.
    void makeHarness()
    {
        if (const auto why = test::AgentHarness::unavailable())
            GTEST_SKIP() << "skipped: " << *why;
        harness.emplace(test::ourPrograms(CRVN_COMPANIOND, CRVN_AGENT_CLIENT));
        harness->registerProgram(harness->agentCopy(), std::string(crvn_shared::kAgentIdentifier));
        harness->registerService(kSysextService, std::string(crvn_shared::kExtensionIdentifier));
    }
    void TearDown() override
    {
        // The agent's log and its spool join the test's logs, for the check that no log shows a secret.
        if (harness && lab) {
            lab->keepLog("companiond.log", harness->agentStderr());
            lab->keepLog("crvn.log", fileText(spool()));
        }
        E2E::TearDown();
        harness.reset();
    }

    std::string agentLog() const { return harness->agentStderr(); }
    bool agentLogged(const std::string& line, std::chrono::milliseconds deadline = 30s) const
    {
        return test::eventually([&] { return agentLog().find(line) != std::string::npos; }, deadline);
    }
    std::filesystem::path spool() const { return harness->home() / "Library/Application Support/Corvane Connect/log/crvn.log"; }

    // The profile the server wrote, in the user's profile folder as `id`, where the agent serves it from.
    void installProfile(const std::string& id)
    {
        const auto folder = harness->home() / "Library/Group Containers/group.corvane.client.app/profiles";
        std::filesystem::create_directories(folder);
        for (auto f = folder; f != harness->home(); f = f.parent_path())
            ASSERT_EQ(::chown(f.c_str(), harness->uid(), harness->uid()), 0);
        std::filesystem::copy_file(lab->dir() / "client.crvn", folder / (id + ".crvn"));
        ASSERT_EQ(::chown((folder / (id + ".crvn")).c_str(), harness->uid(), harness->uid()), 0);
    }

    // Saves the user "e2e" with `password` for the profile `id`, the way the application saves them.
    void saveCredentials(const std::string& id, const std::string& password)
    {
        const auto saved = harness->runClient(test::AgentHarness::Client::App,
                                              {"save", id, "crvn_username=e2e", "crvn_password=" + password});
        ASSERT_EQ(saved.out, "ok\n");
    }

    // A start of the profile `id` with no options at all: the profile text and the credentials are the
    // agent's. With `wait`, crvn-hostctl waits that long for the outcome; else it returns once the
    // provider exists.
    RunResult startProfile(const std::string& id, std::optional<std::chrono::seconds> wait = std::nullopt)
    {
        std::vector<std::string> args{"start", "--configuration", R"({"crvnProfileId": ")" + id + "\"}"};
        if (wait)
            args.insert(args.end(), {"--wait", std::to_string(wait->count())});
        else
            args.push_back("--no-wait");
        return lab->hostctl(args, wait.value_or(0s) + 30s);
    }

    std::optional<test::AgentHarness> harness;
};

}  // namespace corvane::e2e
