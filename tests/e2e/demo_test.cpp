// scripts/demo itself, as a user runs it, against this build's programs: every step must hold (exit 0)
// and every program it started must be gone, its namespaces removed.

#include "tests/e2e/e2e_fixture.hpp"

#include <fstream>

namespace corvane::e2e {
namespace {

struct DemoRun {
    const char* name;
    std::vector<std::string> flags;
};

void PrintTo(const DemoRun& r, std::ostream* os)
{
    *os << r.name;
}

class Demo : public ::testing::TestWithParam<DemoRun> {
protected:
    void SetUp() override
    {
        if (const auto why = TunnelLab::unavailable())
            GTEST_SKIP() << "skipped: " << *why;
    }
};

TEST_P(Demo, EveryStepHolds)
{
    const std::string build = CRVN_BUILD_DIR;
    const auto logDir = freshLogDir(std::string("Demo.") + GetParam().name);

    std::vector<std::string> argv{CRVN_DEMO};
    argv.insert(argv.end(), GetParam().flags.begin(), GetParam().flags.end());
    const auto r = run(argv, 120s, {}, {"CRVN_BUILD=" + build, "CRVN_DEMO_KEEP_LOGS=" + logDir.string()});
    std::ofstream(logDir / "transcript.log") << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("demo: every step held"), std::string::npos) << r.out;
    for (const char* step : {"CONNECTED after", "3 received", "are gone"})
        EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
    EXPECT_EQ(run({"ip", "netns", "list"}).out, "");
}

INSTANTIATE_TEST_SUITE_P(E2E, Demo, ::testing::Values(DemoRun{"udp", {}}, DemoRun{"proxy", {"--proxy"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::e2e
