// Looks at other processes by a looker of their own: what they find, what a look that waits costs and
// answers, the bounds of a user's looks, and an admitted peer's mappings judged again when they may have
// changed.

#include "platform/security/peer_looks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.hpp"
#include "../support/running_lookers.hpp"
#include "../support/stalled_looks.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/exec_events.hpp"
#include "platform/security/looker/containment.hpp"
#include "platform/security/looker_program.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/testing/sandbox.hpp"
#include "security_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace platform::security {
namespace {

using test::awaitExecDone;
using test::tokenOf;

constexpr auto kDeadline = std::chrono::seconds(20);

// Waits in real time, within the same 20 s as the tests' other deadlines.
using corvane::test::eventually;

// A look asked for as an admission asks for it: the future has it, and why it says nothing, once it came.
struct Asked {
    struct Answer {
        std::shared_ptr<const ProcessLook> look;
        std::string why;
    };
    std::shared_ptr<std::promise<Answer>> promise;  // kept: the future is not broken
    std::future<Answer> answer;
    std::shared_ptr<LookRequest> request;
};

Asked askFor(const xpc::AuditToken& token)
{
    Asked asked;
    asked.promise = std::make_shared<std::promise<Asked::Answer>>();
    asked.answer = asked.promise->get_future();
    asked.request = requestLook(token, *imageOf(token.pid()), [promise = asked.promise](auto look, const char* why) {
        promise->set_value({std::move(look), why ? why : ""});
    });
    return asked;
}

Asked askFor(pid_t pid)
{
    return askFor(tokenOf(pid));
}

// The token of `pid` as a peer of user `uid` would have it.
xpc::AuditToken tokenOf(pid_t pid, uid_t uid)
{
    auto token = tokenOf(pid);
    token.val[1] = uid;
    return token;
}

Asked::Answer awaitAnswer(Asked& asked)
{
    if (asked.answer.wait_for(kDeadline) != std::future_status::ready)
        throw std::runtime_error("no look came");
    return asked.answer.get();
}

std::shared_ptr<const ProcessLook> await(Asked& asked)
{
    return awaitAnswer(asked).look;
}

TEST(Looks, ALookerFindsWhatALookHereFinds)
{
    testing::Sandbox sandbox;
    test::ChildProcess sleeper({"/usr/bin/sleep", "60"});
    awaitExecDone(sleeper.pid());
    const auto here = lookHere(sleeper.pid(), sandbox.layout().trustedUid);
    const auto there = lookAt(tokenOf(sleeper.pid()), true);
    ASSERT_EQ(here.outcome, ProcessLook::Outcome::Read);
    EXPECT_EQ(there->outcome, ProcessLook::Outcome::Read);
    EXPECT_EQ(there->path, std::filesystem::canonical("/usr/bin/sleep").string());
    EXPECT_EQ(there->path, here.path);
    EXPECT_EQ(there->image, here.image);
    EXPECT_EQ(there->processVersion, here.processVersion);
    EXPECT_FALSE(there->altered);

    const auto token = tokenOf(sleeper.pid());
    sleeper.kill();
    EXPECT_EQ(lookAt(token, true)->outcome, ProcessLook::Outcome::Gone);
}

// A looker that will not do runs no look: the look says nothing of the process (NotLooked, never
// Unanswered) and why. A file that will not do (missing, as in an upgrade's rename; not a regular file,
// a FIFO among them, which keeps no look waiting; a link; of another owner; writable by others; in a
// folder that others may write) is named with its path, and once one fit to run stands there it is
// taken within kLookerRetry. A looker taken that fails its looks (answering in another version or no
// look; overwritten in place once taken; or turned by a flaw into writing elsewhere, opening a file for
// writing, tracing its caller or reading its caller's memory, which its containment kills) is kept
// while it will still do and no other stands at its path, and one put there is taken at the next look,
// which answers; one that will not do any more is kept no longer, and its path is tried again. One
// overwritten in place by a program that never answers (a look killed at its deadline while the file
// differs from what the check saw) fails alike: the look says nothing of the process, which is not
// remembered as unanswered. A looker runs with its name as its first argument.
TEST(Looks, ALookerThatWillNotDoIsNamedAndTriedAgain)
{
    testing::Sandbox sandbox;
    test::ChildProcess sleeper({"/usr/bin/sleep", "60"});
    awaitExecDone(sleeper.pid());
    const auto looker = sandbox.root() / "crvn-looker";
    const auto script = [&](const std::string& body) {
        std::ofstream(looker) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(looker, std::filesystem::perms::owner_all);
    };
    const auto turned = [&](const std::string& act) { script("exec " CRVN_TURNED_LOOKER " " + act + " \"$@\""); };
    const auto named = [&](const std::string& problem) { return "the looker " + looker.string() + " cannot be run: it " + problem; };
    const std::string killed = "its looker was killed by SIGSYS (a call its filter forbids)";
    const auto overwrite = [&](const std::string& with) {
        std::ofstream(looker, std::ios::binary | std::ios::trunc) << std::ifstream(with, std::ios::binary).rdbuf();
    };
    const auto taken = [&] { ASSERT_EQ(lookAt(tokenOf(sleeper.pid()), true)->outcome, ProcessLook::Outcome::Read); };
    enum class Then { TriedAgain, KeptUntilAnother };
    const struct {
        const char* name;
        std::function<void()> make;
        std::string why;
        Then then = Then::TriedAgain;
        bool answersNever = false;  // its looks end at their deadline
    } cases[] = {
        {"missing", [] {}, named("is missing")},
        {"a folder", [&] { std::filesystem::create_directory(looker); }, named("is not a regular file")},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(looker.c_str(), 0700), 0); }, named("is not a regular file")},
        {"a link to the looker", [&] { std::filesystem::create_symlink(CRVN_LOOKER, looker); }, named("is a symbolic link")},
        {"writable by its group",
         [&] {
             std::filesystem::copy_file(CRVN_LOOKER, looker);
             ::chmod(looker.c_str(), 0775);
         },
         named("is writable by others than its owner (mode 0775)")},
        {"of another user",
         [&] {
             std::filesystem::copy_file(CRVN_LOOKER, looker);
             ASSERT_EQ(::chown(looker.c_str(), 4242, 4242), 0);
         },
         named("is owned by uid 4242, neither root, uid " + std::to_string(::geteuid()) +
               " that runs it nor the owner of the program beside it")},
        {"in a folder that others may write",
         [&] {
             std::filesystem::copy_file(CRVN_LOOKER, looker);
             ::chmod(sandbox.root().c_str(), 0777);
         },
         named("lies under " + sandbox.root().string() + ", which others than its owner may write (mode 0777)")},
        // An older program beside a newer looker, or the other way round.
        {"answering in another version", [&] { script("printf 'CRVL\\143\\000\\000\\000'"); },
         "the looker answers in another version than this program reads (install them together)", Then::KeptUntilAnother},
        {"answering no look", [&] { script("echo hello"); }, "the looker's answer is not a look", Then::KeptUntilAnother},
        {"overwritten in place once taken",
         [&] {
             std::filesystem::copy_file(CRVN_LOOKER, looker);
             taken();
             std::ofstream(looker, std::ios::trunc) << "#!/bin/sh\necho hello\n";
         },
         "the looker's answer is not a look", Then::KeptUntilAnother},
        {"overwritten in place once taken by a program that never answers",
         [&] {
             std::filesystem::copy_file(CRVN_LOOKER, looker);
             taken();
             overwrite("/usr/bin/sleep");
         },
         "its looker did not answer within its deadline, and its file changed since it was checked",
         Then::KeptUntilAnother, true},
        // Changed once it failed: the file kept will not do any more, nor will the one at its path, and
        // none is kept from the next look on.
        {"answering no look, then made writable by others once taken",
         [&] {
             script("echo hello");
             EXPECT_EQ(lookAt(tokenOf(sleeper.pid()), true)->outcome, ProcessLook::Outcome::NotLooked);
             ::chmod(looker.c_str(), 0777);
         },
         named("is writable by others than its owner (mode 0777)")},
        {"turned to write elsewhere", [&] { turned("write"); }, killed, Then::KeptUntilAnother},
        {"turned to open a file for writing", [&] { turned("open-for-writing"); }, killed, Then::KeptUntilAnother},
        {"turned to trace its caller", [&] { turned("ptrace"); }, killed, Then::KeptUntilAnother},
        {"turned to read its caller's memory", [&] { turned("read-memory"); }, killed, Then::KeptUntilAnother},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "of another user" && ::geteuid() != 0)
            continue;
        std::filesystem::remove_all(looker);
        useLookerAt(looker);
        c.make();
        // A look, waited for; where the looker never answers, the clock passes its deadline once it runs.
        const auto look = [&](std::string* why = nullptr) {
            if (!c.answersNever)
                return lookAt(tokenOf(sleeper.pid()), true, why);
            auto asked = std::async(std::launch::async, [&] { return lookAt(tokenOf(sleeper.pid()), true, why); });
            EXPECT_TRUE(eventually([] { return !test::runningLookers().empty(); })) << "no looker runs as crvn-looker";
            sandbox.clock().advance(kLookDeadline);
            return asked.get();
        };
        std::string why;
        EXPECT_EQ(look(&why)->outcome, ProcessLook::Outcome::NotLooked);
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(wentUnanswered(tokenOf(sleeper.pid())));
        EXPECT_EQ(look()->outcome, ProcessLook::Outcome::NotLooked) << "no other looker";
        // One fit to run renamed into its place: tried again once kLookerRetry has passed since the last
        // try, not before; or, where one was taken, at the next look.
        std::filesystem::permissions(sandbox.root(), std::filesystem::perms::owner_all);
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(looker)))
            std::filesystem::remove_all(looker);
        std::filesystem::copy_file(CRVN_LOOKER, sandbox.root() / "good");
        std::filesystem::rename(sandbox.root() / "good", looker);
        if (c.then == Then::TriedAgain) {
            EXPECT_EQ(lookAt(tokenOf(sleeper.pid()), true)->outcome, ProcessLook::Outcome::NotLooked);
            sandbox.clock().advance(kLookerRetry);
        }
        auto after = std::async(std::launch::async, [&] { return lookAt(tokenOf(sleeper.pid()), true)->outcome; });
        if (after.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the look ran the looker kept, not the one renamed into its place";
            sandbox.clock().advance(kLookDeadline);
        }
        EXPECT_EQ(after.get(), ProcessLook::Outcome::Read);
    }
}

// A looker started by root runs as a user of its own, in no other group, with the three capabilities its
// look needs and no other (none to pass on), no new privileges, and under its seccomp filter, from
// before it parses anything of the process until it ends, named crvn-looker among processes: a turned
// one that waits there shows it.
TEST(Looks, ALookerRunsAsAUserOfItsOwnWithThreeCapabilitiesUnderItsFilter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a looker started by root gives root up";
    testing::Sandbox sandbox;
    test::ChildProcess sleeper({"/usr/bin/sleep", "60"});
    awaitExecDone(sleeper.pid());
    const auto looker = sandbox.root() / "crvn-looker";
    const auto started = sandbox.root() / "started";
    std::ofstream(looker) << "#!/bin/sh\necho $$ > " << started.string() << "\nexec " CRVN_TURNED_LOOKER " wait \"$@\"\n";
    std::filesystem::permissions(looker, std::filesystem::perms::owner_all);
    useLookerAt(looker);
    auto asked = askFor(sleeper.pid());
    std::map<std::string, std::string> status;
    ASSERT_TRUE(eventually([&] {
        pid_t pid = 0;
        std::ifstream(started) >> pid;
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        status.clear();
        for (std::string line; pid > 0 && std::getline(in, line);) {
            const auto colon = line.find(':');
            const auto value = line.find_first_not_of(" \t", colon + 1);
            status[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value, line.find_last_not_of(" \t") + 1 - value);
        }
        return status["Seccomp"] == "2";
    })) << "no looker came under its filter";
    const std::string user = std::to_string(looker::kLookerUid), group = std::to_string(looker::kLookerGid);
    EXPECT_EQ(status["Name"], kLookerName) << "its name among processes";
    EXPECT_EQ(status["Uid"], user + "\t" + user + "\t" + user + "\t" + user);
    EXPECT_EQ(status["Gid"], group + "\t" + group + "\t" + group + "\t" + group);
    EXPECT_EQ(status["Groups"], "");
    char three[17];
    std::snprintf(three, sizeof three, "%016llx",
                  (1ULL << CAP_DAC_READ_SEARCH) | (1ULL << CAP_SYS_PTRACE) | (1ULL << 40 /* CAP_CHECKPOINT_RESTORE */));
    EXPECT_EQ(status["CapEff"], three);
    EXPECT_EQ(status["CapPrm"], three);
    EXPECT_EQ(status["CapBnd"], three);
    EXPECT_EQ(status["CapInh"], "0000000000000000");
    EXPECT_EQ(status["CapAmb"], "0000000000000000");
    EXPECT_EQ(status["NoNewPrivs"], "1");
    sandbox.clock().advance(kLookDeadline);
    EXPECT_EQ(await(asked)->outcome, ProcessLook::Outcome::Unanswered);
}

// A look that waits (as one held in the kernel does) is killed at its deadline, which runs from its
// start, and answers Unanswered; the process is then answered so at once, without a look, until the
// memory of it ends. So too where the looker's file was written in place (an upgrade by cp) once a look
// run from it as it is now answered: its change is in doubt no more, and the silence is the process's.
TEST(Looks, ALookThatWaitsIsUnansweredAtItsDeadlineAndRemembered)
{
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "its looker written in place, then answering another look" : "its looker as checked");
        testing::Sandbox sandbox;
        test::StalledLooks stalled(sandbox.root());
        test::ChildProcess sleeper({"/usr/bin/sleep", "60"});
        awaitExecDone(sleeper.pid());
        const auto token = tokenOf(sleeper.pid());
        if (inPlace) {
            test::ChildProcess other({"/usr/bin/sleep", "60"});
            awaitExecDone(other.pid());
            auto taken = askFor(other.pid());
            ASSERT_EQ(await(taken)->outcome, ProcessLook::Outcome::Read);
            stalled.stallInPlace({sleeper.pid()});
            auto answered = askFor(other.pid());
            ASSERT_EQ(await(answered)->outcome, ProcessLook::Outcome::Read);
        } else {
            stalled.stall({sleeper.pid()});
        }
        auto first = askFor(sleeper.pid());
        ASSERT_TRUE(eventually([&] { return stalled.running() == 1; }));
        sandbox.clock().advance(kLookDeadline - std::chrono::milliseconds(1));
        EXPECT_EQ(first.answer.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
        sandbox.clock().advance(std::chrono::milliseconds(1));
        const auto answer = awaitAnswer(first);
        EXPECT_EQ(answer.look->outcome, ProcessLook::Outcome::Unanswered);
        EXPECT_EQ(answer.why, "a look at its process did not answer within its deadline");
        EXPECT_TRUE(eventually([&] { return stalled.running() == 0; })) << "the looker was not ended";
        EXPECT_TRUE(wentUnanswered(token));

        // Its look would answer now: the memory answers instead.
        stalled.stall({});
        auto again = askFor(sleeper.pid());
        EXPECT_EQ(await(again)->outcome, ProcessLook::Outcome::Unanswered);
        sandbox.clock().advance(kUnansweredMemory);
        EXPECT_FALSE(wentUnanswered(token));
        auto later = askFor(sleeper.pid());
        EXPECT_EQ(await(later)->outcome, ProcessLook::Outcome::Read);
    }
}

// A look whose asker left once it started is kept: it ends by its deadline, and its answer serves the
// next asker without another look.
TEST(Looks, ALookWhoseAskerLeftIsKeptForTheNext)
{
    testing::Sandbox sandbox;
    test::StalledLooks stalled(sandbox.root());
    test::ChildProcess sleeper({"/usr/bin/sleep", "60"});
    awaitExecDone(sleeper.pid());
    stalled.stall({sleeper.pid()});
    auto asked = askFor(sleeper.pid());
    ASSERT_TRUE(eventually([&] { return stalled.running() == 1; }));
    const std::size_t started = stalled.startedCount();
    asked.request->cancel();
    auto next = askFor(sleeper.pid());
    sandbox.clock().advance(kLookDeadline);
    EXPECT_EQ(await(next)->outcome, ProcessLook::Outcome::Unanswered);
    EXPECT_TRUE(eventually([&] { return stalled.running() == 0; })) << "the looker was not ended";
    EXPECT_EQ(asked.answer.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout) << "the asker is answered";
    EXPECT_EQ(stalled.startedCount(), started);
    EXPECT_TRUE(wentUnanswered(tokenOf(sleeper.pid())));
}

// A user's looks are bounded: kLookBurstPerUser start at once, the next wait in line for their turn in
// kLooksPerSecondPerUser, as many as kLookLinePerUser of it holds, and one more is not looked at; root's
// looks meet no rate, but at most kMaxLooksPerUser of any user run at once. An asker beyond a bound is
// answered NotLooked, with the bound it met; an admitted peer's look again meets none of them.
TEST(Looks, TheLooksOfAUserAreBounded)
{
    testing::Sandbox sandbox;
    test::StalledLooks stalled(sandbox.root());
    const std::size_t inLine = kLooksPerSecondPerUser * kLookLinePerUser / std::chrono::milliseconds(1000);
    std::vector<std::unique_ptr<test::ChildProcess>> sleepers;
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i <= std::max(kLookBurstPerUser + inLine, kMaxLooksPerUser); ++i) {
        sleepers.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{"/usr/bin/sleep", "60"}));
        awaitExecDone(sleepers.back()->pid());
        pids.push_back(sleepers.back()->pid());
    }
    const struct {
        const char* name;
        uid_t uid;
        bool stall;
        std::size_t atOnce;   // of the looks asked for one after another, those that start at once
        std::size_t waiting;  // then those that wait in line
        const char* then;     // why the next is not looked at
    } cases[] = {
        {"a user's looks", 4242, false, kLookBurstPerUser, inLine, "its user's looks are over their rate"},
        {"root's looks that wait", 0, true, kMaxLooksPerUser, 0, "too many looks of its user are under way"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stalled.stall(c.stall ? std::vector<pid_t>(pids.begin(), pids.begin() + c.atOnce) : std::vector<pid_t>{});
        std::vector<Asked> asked;
        for (std::size_t i = 0; i < c.atOnce; ++i) {
            asked.push_back(askFor(tokenOf(pids[i], c.uid)));
            if (!c.stall)
                EXPECT_EQ(await(asked.back())->outcome, ProcessLook::Outcome::Read);
        }
        if (c.stall) {
            ASSERT_TRUE(eventually([&] { return stalled.running() == c.atOnce; }));
        }
        std::vector<Asked> inLineAsked;
        for (std::size_t i = c.atOnce; i < c.atOnce + c.waiting; ++i)
            inLineAsked.push_back(askFor(tokenOf(pids[i], c.uid)));
        auto beyond = askFor(tokenOf(pids[c.atOnce + c.waiting], c.uid));
        const auto answer = awaitAnswer(beyond);
        EXPECT_EQ(answer.look->outcome, ProcessLook::Outcome::NotLooked);
        EXPECT_EQ(answer.why, c.then);
        // An admitted peer's look again (its witness's) is held to none of its user's bounds: neither the
        // rate nor the count of the user's looks under way.
        std::string whyNot;
        EXPECT_EQ(lookAt(tokenOf(pids[c.atOnce + c.waiting], c.uid), true, &whyNot)->outcome, ProcessLook::Outcome::Read)
            << whyNot;
        for (auto& a : inLineAsked)
            EXPECT_EQ(a.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        // Their turns come as the rate makes up for them.
        sandbox.clock().advance(kLookLinePerUser);
        for (auto& a : inLineAsked)
            EXPECT_EQ(await(a)->outcome, ProcessLook::Outcome::Read);
        if (c.stall) {
            sandbox.clock().advance(kLookDeadline);
            for (auto& a : asked)
                EXPECT_EQ(await(a)->outcome, ProcessLook::Outcome::Unanswered);
            ASSERT_TRUE(eventually([&] { return stalled.running() == 0; }));
        }
        // The memory of these looks ends before the next row.
        sandbox.clock().advance(kUnansweredMemory);
    }
}

// Reports of execs as the test says: lost (the kernel's queue overran), or an exec of `report`.
class ScriptedExecs : public ExecSource {
public:
    bool drain(const std::function<void(pid_t)>& exec, std::size_t) override
    {
        if (const pid_t pid = report.exchange(0))
            exec(pid);
        return !lose.exchange(false);
    }
    void watch(std::function<void()>) override {}

    std::atomic<bool> lose{false};
    std::atomic<pid_t> report{0};
};

// While it lives, this process can open no descriptor more (EMFILE), as one that has spent them.
class DescriptorsSpent {
public:
    DescriptorsSpent()
    {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        // The lowest free descriptor: the next open would take it.
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit spent = before_;
        spent.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &spent);
    }
    ~DescriptorsSpent() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    DescriptorsSpent(const DescriptorsSpent&) = delete;
    DescriptorsSpent& operator=(const DescriptorsSpent&) = delete;

private:
    rlimit before_{};
};

// An admitted peer's witness judges it again before a delivery: at once where its process ended or runs
// another program, or exec'd its own again (by the kernel's report of it), and by a look once
// kLookAgainEvery has passed since the last. A process that now runs code root alone could not have
// changed, or is traced, no longer holds. Where reports of execs were lost, a look decides at once;
// without them, another exec of its own program is a look's to see. A process that ended did so in the
// exec admitted only where the reports tell it, none was lost and none was of it. A look that cannot
// run (no looker to be had), or this process's own read of the process that fails (no descriptor
// left), says nothing of the process: it holds on its last judgement for kKeepJudgement, and no longer
// once that has passed without a look; but an exec reported, or reports lost, decide at once.
TEST(Looks, AnAdmittedPeerIsJudgedAgainWhileItSpeaks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the foreign library must belong to another user";
    testing::Sandbox sandbox;
    // A library that loads into anything without harm, in a copy that belongs to another user.
    const auto foreign = test::foreignCopy("libm.so", sandbox.root(), "libforeign.so");
    ASSERT_FALSE(foreign.empty());

    std::string why;
    const auto kernel = openProcessEvents(why);
    ASSERT_TRUE(kernel) << "the kernel's process events cannot be had as root: " << why;
    const auto scripted = std::make_shared<ScriptedExecs>();

    using Check = PeerWitness::Check;
    enum class Then { Nothing, Trace, End, HideLooker, SpendDescriptors };
    // By the kernel's reports, which overran, or reported an exec of the peer; or looks alone.
    enum class Execs { Reported, Lost, Injected, None };
    const struct {
        const char* name;
        std::vector<std::string> change;
        Then then;
        dispatch::Duration within;  // since the admission's look
        Check check;
        std::optional<Check> afterKeep;  // once kKeepJudgement has passed as well
        Execs execs = Execs::Reported;
    } cases[] = {
        {"changes nothing", {"nothing"}, Then::Nothing, kLookAgainEvery, Check::Holds, Check::Holds},
        {"maps executable memory that no file backs", {"anonymous"}, Then::Nothing, kLookAgainEvery, Check::OtherCode, {}},
        {"loads a library of another user's", {"library", foreign.string()}, Then::Nothing, kLookAgainEvery, Check::OtherCode, {}},
        {"is traced", {"nothing"}, Then::Trace, kLookAgainEvery, Check::OtherCode, {}},
        {"makes memory it could write executable as well", {"writable"}, Then::Nothing, kLookAgainEvery, Check::OtherCode, {}},
        {"runs another program", {"exec"}, Then::Nothing, dispatch::Duration::zero(), Check::AnotherExec, {}},
        // Ends right after its last words: no other exec, nothing to look at. Only the kernel's reports,
        // none lost, tell that it ended in the exec admitted.
        {"ends", {"nothing"}, Then::End, dispatch::Duration::zero(), Check::Ended, {}},
        {"runs another program, then ends", {"exec"}, Then::End, dispatch::Duration::zero(), Check::Gone, {}},
        {"ends, reports lost", {"nothing"}, Then::End, dispatch::Duration::zero(), Check::Gone, {}, Execs::Lost},
        {"ends, no reports", {"nothing"}, Then::End, dispatch::Duration::zero(), Check::Gone, {}, Execs::None},
        {"cannot be read here", {"nothing"}, Then::SpendDescriptors, dispatch::Duration::zero(), Check::Holds, Check::NotLooked},
        {"cannot be read here, an exec reported", {"nothing"}, Then::SpendDescriptors, dispatch::Duration::zero(),
         Check::AnotherExec, {}, Execs::Injected},
        {"cannot be read here, reports lost", {"nothing"}, Then::SpendDescriptors, dispatch::Duration::zero(),
         Check::NotLooked, {}, Execs::Lost},
        {"cannot be looked at", {"nothing"}, Then::HideLooker, kLookAgainEvery, Check::Holds, Check::NotLooked},
        {"runs its own program again", {"again"}, Then::Nothing, dispatch::Duration::zero(), Check::AnotherExec, {}},
        {"runs its own program again, reports lost", {"again"}, Then::Nothing, dispatch::Duration::zero(), Check::AnotherExec, {}, Execs::Lost},
        {"changes nothing, reports lost", {"nothing"}, Then::Nothing, dispatch::Duration::zero(), Check::Holds, {}, Execs::Lost},
        {"cannot be looked at, reports lost", {"nothing"}, Then::HideLooker, dispatch::Duration::zero(), Check::NotLooked, {}, Execs::Lost},
        {"runs its own program again, no reports", {"again"}, Then::Nothing, kLookAgainEvery, Check::AnotherExec, {}, Execs::None},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto go = sandbox.root() / ("go-" + std::to_string(++round));
        std::vector<std::string> argv{"python3", CRVN_SOURCE_DIR "/tests/platform/security/changing_peer.py", go.string()};
        argv.insert(argv.end(), c.change.begin(), c.change.end());
        useExecSource(c.execs == Execs::Reported ? kernel : c.execs == Execs::None ? nullptr : scripted);
        test::ChildProcess peer(argv);
        ASSERT_EQ(peer.readLine(), "ready");
        const auto token = tokenOf(peer.pid());
        auto witness = PeerWitness::take(token);
        ASSERT_TRUE(witness);
        const auto admitted = lookAt(token, false);
        ASSERT_EQ(admitted->outcome, ProcessLook::Outcome::Read);
        ASSERT_FALSE(admitted->altered);
        witness->judged(admitted);
        EXPECT_EQ(witness->check(), Check::Holds);

        const auto before = programOf(peer.pid());
        std::ofstream(go).flush();
        if (c.change.front() == "exec") {
            ASSERT_TRUE(eventually([&] { return programOf(peer.pid()) != before; }));
        } else {
            ASSERT_EQ(peer.readLine(), "done");
        }
        scripted->lose = c.execs == Execs::Lost;
        scripted->report = c.execs == Execs::Injected ? peer.pid() : 0;
        std::optional<DescriptorsSpent> spent;
        switch (c.then) {
        case Then::Nothing:
            break;
        case Then::Trace:
            ASSERT_EQ(::ptrace(PTRACE_SEIZE, peer.pid(), nullptr, nullptr), 0) << std::strerror(errno);
            break;
        case Then::End:
            peer.kill();
            break;
        case Then::HideLooker:
            useLookerAt(sandbox.root() / "no-looker-here");
            break;
        case Then::SpendDescriptors:
            spent.emplace();
            break;
        }
        sandbox.clock().advance(c.within);
        EXPECT_EQ(witness->check(&why), c.check);
        if (c.check == Check::NotLooked && c.execs == Execs::Lost && c.then == Then::SpendDescriptors) {
            EXPECT_EQ(why, "reports of execs were lost, and its process could not be read (EMFILE)");
        }
        if (c.afterKeep) {
            sandbox.clock().advance(kKeepJudgement);
            EXPECT_EQ(witness->check(&why), *c.afterKeep);
            if (*c.afterKeep == Check::NotLooked) {
                EXPECT_EQ(why, c.then == Then::SpendDescriptors
                                   ? "its process could not be read (EMFILE) for 30 s"
                                   : "no look could run for 30 s (the looker " + (sandbox.root() / "no-looker-here").string() +
                                         " cannot be run: it is missing)");
            }
        }
        spent.reset();
        useLookerAt(CRVN_LOOKER);
    }
    useExecSource(kernel);
}

}  // namespace
}  // namespace platform::security
