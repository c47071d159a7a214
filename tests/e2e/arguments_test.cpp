// Every program's command line as an operator first meets it: --help and -h print the usage on standard
// output and --version the version, each with status 0; an argument a program does not take prints the
// usage on standard error with status 2. None of these starts, binds or creates anything: /run, the
// home folder, the links and the rules are as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/e2e/tunnel_lab.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::e2e {
namespace {

struct ArgumentCase {
    const char* program;  // the path
    const char* name;     // as the program calls itself
    std::vector<std::string> args;
    int status;
    std::string out;  // what standard output begins with ("": nothing is written there)
    std::string err;  // what standard error holds ("": nothing)
};

// Everything under /run and the home folder, the links and the rules: what a program that started
// anything would have changed.
std::vector<std::string> traces(const std::filesystem::path& home)
{
    std::vector<std::string> out;
    for (const auto& root : {std::filesystem::path("/run"), home})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            out.push_back(entry.path().string());
    for (const auto& args : {std::vector<std::string>{"link", "show"}, std::vector<std::string>{"rule", "show"}})
        for (const auto& item : TunnelLab::ipJson(args))
            out.push_back(item.toStyledString());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Arguments, EveryProgramAnswersHelpAndVersionAndRefusesWhatItDoesNotTake)
{
    if (const auto why = TunnelLab::unavailable())
        GTEST_SKIP() << "skipped: " << *why;
    const test::TempDir home;
    const test::TempDir scratch;
    const auto logs = freshLogDir("Arguments");
    const auto errFile = scratch.path() / "stderr";

    std::vector<ArgumentCase> cases;
    for (const auto& [program, name] : {std::pair{CRVN_TUNNELEXT, "tunnelext"}, std::pair{CRVN_COMPANIOND, "companiond"},
                                        std::pair{CRVN_HOSTCTL, "crvn-hostctl"}, std::pair{CRVN_TEST_PEER, "crvn-test-peer"}}) {
        const std::string usage = std::string("usage: ") + name;
        for (const char* help : {"--help", "-h"})
            cases.push_back({program, name, {help}, 0, usage, ""});
        cases.push_back({program, name, {"--version"}, 0, std::string(name) + " ", ""});
        cases.push_back({program, name, {"--no-such-flag"}, 2, "", usage});
        cases.push_back({program, name, {"--help", "--no-such-flag"}, 2, "", usage});
    }
    for (const char* sub : {"start", "stop", "sleep", "wake", "status", "notify", "console-user"})
        cases.push_back({CRVN_HOSTCTL, "crvn-hostctl", {sub, "--help"}, 0, "usage: crvn-hostctl ", ""});
    for (const auto& bad : {std::vector<std::string>{"start", "--no-such-flag"}, {"start", "--wait"}, {"stop", "now"},
                            {"no-such-subcommand"}, {}})
        cases.push_back({CRVN_HOSTCTL, "crvn-hostctl", bad, 2, "", "usage: crvn-hostctl "});
    cases.push_back({CRVN_TEST_PEER, "crvn-test-peer", {"--proto", "udp", "--no-such-flag"}, 2, "", "usage: "});

    for (const auto& c : cases) {
        std::string line = c.name;
        for (const auto& a : c.args)
            line += " " + a;
        SCOPED_TRACE(line);
        const auto before = traces(home.path());
        std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" 2>\"$CRVN_ERR\"", c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run(argv, 60s, {}, {"HOME=" + home.path().string(), "CRVN_ERR=" + errFile.string()});
        std::ifstream in(errFile);
        const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(errFile);
        std::ofstream(logs / "arguments.log", std::ios::app) << "$ " << line << "\n" << r.out << err;

        EXPECT_EQ(r.status, c.status) << r.out << err;
        if (!c.out.empty())
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        else
            EXPECT_EQ(r.out, "");
        if (!c.err.empty())
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
        if (c.args == std::vector<std::string>{"--version"}) {
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        }
        EXPECT_EQ(traces(home.path()), before);
    }
}

}  // namespace
}  // namespace corvane::e2e
