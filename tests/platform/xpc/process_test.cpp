// Connections between this test and a peer program serving the tests' protocol from another process.

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "../support/acting_as.hpp"
#include "../support/child_process.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/constants.hpp"
#include "xpc_test_support.hpp"

namespace platform::xpc {
namespace {

using test::await;
using test::ChildProcess;
using test::EventLog;
using test::Sample;
using test::TestService;

// Runs the peer program as a child process in a temporary sandbox, reaches it by service name and
// checks what crosses the process boundary: coded values, failures when the peer dies, the audit
// token and code signing requirements. The sandbox comes first in each test, because the peer is
// given its root, and the client dials only once startPeer has seen the peer's ready line. Replies
// and errors arrive through handlers, so a promise or an EventLog carries them back to the test's
// thread, where waits end at a deadline.
constexpr const char* kService = "test.xpc.peer";

// Starts the peer serving kService in the sandbox's layout and waits until it listens.
std::unique_ptr<ChildProcess> startPeer(const testing::Sandbox& sandbox)
{
    // Three arguments after the program path make argc 4 in the peer, so it pins its clients to no
    // requirement. The uid it is told to trust is this process's effective one.
    auto peer = std::make_unique<ChildProcess>(std::vector<std::string>{
        CRVN_XPC_PEER, sandbox.root().string(), std::to_string(::geteuid()), kService});
    // The peer prints its line only after its listener reports that it is listening, so a client
    // that dials after this read cannot come too early.
    const std::string line = peer->readLine();
    // A peer that exits with 2 or 3 never prints this line, so a failed start ends here instead of
    // as a timeout in a later call.
    if (line != "ready " + std::to_string(peer->pid()))
        throw std::runtime_error("the peer said: " + line);
    return peer;
}

// Makes three calls without waiting in between and compares replies with requests by index, so a
// reply that overtakes another fails the test just as a changed value does.
TEST(CrossProcess, ExchangesEveryCodecTypeInOrder)
{
    testing::Sandbox sandbox;
    auto peer = startPeer(sandbox);
    auto client = test::dialTestService(kService);
    // A failed call adds nothing to the received list, so the promise stays unset and the wait
    // below throws at its deadline; this handler records the cause.
    auto proxy = client->remoteObjectProxyWithErrorHandler<TestService>([](const foundation::Error& e) {
        ADD_FAILURE() << "call failed: " << e.code << " " << e.description;
    });

    // The members follow echoAll's parameters in order, so the rows below and the reply's
    // push_back can both use plain brace initialisation.
    struct Values {
        std::string s;
        std::optional<std::string> o;
        std::int64_t i;
        bool b;
        double d;
        foundation::Data data;
        foundation::Value v;
        std::optional<foundation::Error> e;
        std::shared_ptr<Sample> sample;
    };
    auto sample = std::make_shared<Sample>();
    sample->text = "über";
    sample->count = 42;
    sample->flag = true;
    sample->ratio = 0.5;
    sample->when = foundation::Date::fromSecondsSince1970(1.5e9);
    sample->speeds = foundation::Value(foundation::Array{foundation::Value(1), foundation::Value(2.25)});
    sample->child = std::make_shared<Sample>();
    // Puts a null inside an array and a date one second before 1970 inside a dictionary, so nested
    // values are covered too.
    foundation::Dictionary nested{{"list", foundation::Value(foundation::Array{foundation::Value("a"), foundation::Value(nullptr)})},
                                  {"date", foundation::Value(*foundation::Date::fromSecondsSince1970(-1.0))}};
    // The rows pair near neighbours that must stay distinct: an absent optional in the first and
    // an empty string in the second, a filled sample, a null one and a default one. The third adds
    // bulk, with a 70000 character string and 100000 bytes that are not valid UTF-8.
    const std::vector<Values> sent = {
        {"first", std::nullopt, -1, true, 1.25, foundation::Data::fromString(std::string(3, '\0')), foundation::Value(nested),
         foundation::Error{"corvane.test", -7, "described"}, sample},
        {"", std::string(), INT64_MAX, false, -0.0, foundation::Data(), foundation::Value(), std::nullopt, nullptr},
        {std::string(70000, 'x'), std::string("\n\t"), 0, true, 1e300, foundation::Data::fromString(std::string(100000, '\xff')),
         foundation::Value(std::string("plain")), std::nullopt, std::make_shared<Sample>()},
    };

    std::vector<Values> received;  // on the client's queue; read after the promise
    std::promise<void> all;
    for (const auto& v : sent)
        proxy->echoAll(v.s, v.o, v.i, v.b, v.d, v.data, v.v, v.e, v.sample,
                       [&](std::string s, std::optional<std::string> o, std::int64_t i, bool b, double d, foundation::Data data,
                           foundation::Value value, std::optional<foundation::Error> e, std::shared_ptr<Sample> smp) {
                           received.push_back({s, o, i, b, d, data, value, e, smp});
                           // Only the third reply fulfils the promise. That hands the vector over
                           // to the waiting thread, which is why it needs no lock.
                           if (received.size() == sent.size())
                               all.set_value();
                       });
    auto done = all.get_future();
    await(done);

    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& a = sent[k];
        const auto& r = received[k];
        EXPECT_EQ(r.s, a.s);
        EXPECT_EQ(r.o, a.o);
        EXPECT_EQ(r.i, a.i);
        EXPECT_EQ(r.b, a.b);
        EXPECT_EQ(r.d, a.d);
        EXPECT_EQ(r.data, a.data);
        EXPECT_EQ(r.v, a.v);
        EXPECT_EQ(r.e, a.e);
        // Stops the test when only one side is null, since the block below dereferences both.
        ASSERT_EQ(bool(r.sample), bool(a.sample));
        if (a.sample) {
            EXPECT_EQ(r.sample->text, a.sample->text);
            EXPECT_EQ(r.sample->count, a.sample->count);
            EXPECT_EQ(r.sample->flag, a.sample->flag);
            EXPECT_EQ(r.sample->ratio, a.sample->ratio);
            EXPECT_EQ(r.sample->when, a.sample->when);
            EXPECT_EQ(r.sample->speeds, a.sample->speeds);
            EXPECT_EQ(bool(r.sample->child), bool(a.sample->child));
        }
    }
    client->invalidate();
}

// One connection and one proxy are used throughout: the peer's death interrupts them but does not
// invalidate them, so the same proxy reaches the next process that serves the name.
TEST(CrossProcess, AKilledServerFailsPendingCallsThenInterruptsThenARestartedOneAnswers)
{
    testing::Sandbox sandbox;
    auto peer = startPeer(sandbox);
    auto events = std::make_shared<EventLog>();
    auto [client, proxy] = test::observedClient(kService, events);
    // The peer stores these reply blocks uncalled, so a logged "reply" would be an error and would
    // break the exact list expected below.
    for (int i = 0; i < 3; ++i)
        proxy->hold([events](bool) { events->add("reply"); });
    // Once the peer answers a later call, the three holds are with it.
    std::promise<std::int64_t> first;
    proxy->whoAreYou([&](std::int64_t pid) { first.set_value(pid); });
    auto firstPid = first.get_future();
    EXPECT_EQ(await(firstPid), peer->pid());

    peer->kill();
    // The comparison fixes the order as well as the number: the three pending calls fail first,
    // and the interruption is reported after them.
    EXPECT_EQ(events->waitFor(4), (std::vector<std::string>{"error 4097", "error 4097", "error 4097", "interrupted"}));

    // Uses the same sandbox and service name, so the new process listens where the client will
    // look, and it is ready before the next call is made.
    auto restarted = startPeer(sandbox);
    std::promise<std::int64_t> second;
    proxy->whoAreYou([&](std::int64_t pid) { second.set_value(pid); });
    auto secondPid = second.get_future();
    EXPECT_EQ(await(secondPid), restarted->pid());
    // Still four events, so the restart and the second call logged no further error or
    // interruption. This is checked before invalidate(), whose handler also writes to the log.
    EXPECT_EQ(events->events().size(), 4u);
    client->invalidate();
}

// The value of "Name:" in /proc/<pid>/status, split into its fields.
std::vector<std::string> statusFields(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) {
            // Skips the name and its colon, and the extraction then splits on whitespace: "Uid:",
            // tab, "0", tab, "0" and so on gives one string per number.
            std::istringstream fields(line.substr(name.size() + 1));
            std::vector<std::string> out;
            for (std::string f; fields >> f;)
                out.push_back(f);
            return out;
        }
    // Reached when the process is gone or has no such line. Callers check the size before they
    // index.
    return {};
}

// The low 32 bits of the inode of a process descriptor of `pid` (pidfs numbers every process anew).
std::uint32_t pidfsInode(pid_t pid)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    struct stat st {};
    const bool read = fd >= 0 && ::fstat(fd, &st) == 0;
    if (fd >= 0)
        ::close(fd);
    // Zero stands for failure. The cast keeps the low half of a wider inode number, so 0x100000005
    // becomes 5.
    return read ? static_cast<std::uint32_t>(st.st_ino) : 0;
}

TEST(CrossProcess, TheAuditTokenNamesThePeerProcess)
{
    testing::Sandbox sandbox;
    auto peer = startPeer(sandbox);
    auto client = test::dialTestService(kService);
    std::promise<std::int64_t> answered;
    // The answered call shows that the connection has reached the peer before its token is read.
    // The error handler does nothing, so a failed call shows up as a timeout in await.
    client->remoteObjectProxyWithErrorHandler<TestService>([](const foundation::Error&) {})->whoAreYou(
        [&](std::int64_t pid) { answered.set_value(pid); });
    auto pid = answered.get_future();
    await(pid);

    const AuditToken token = client->auditToken();
    EXPECT_EQ(token.pid(), peer->pid());
    const auto uids = statusFields(peer->pid(), "Uid");  // real, effective, saved, file system
    const auto gids = statusFields(peer->pid(), "Gid");
    ASSERT_EQ(uids.size(), 4u);
    ASSERT_EQ(gids.size(), 4u);
    EXPECT_EQ(std::to_string(token.ruid()), uids[0]);
    EXPECT_EQ(std::to_string(token.euid()), uids[1]);
    // The audit uid is expected to equal the effective uid, the second field, and not the real
    // one.
    EXPECT_EQ(std::to_string(token.auid()), uids[1]);
    EXPECT_EQ(std::to_string(token.rgid()), gids[0]);
    EXPECT_EQ(std::to_string(token.egid()), gids[1]);
    // The pid alone could be reused by a later process; this number tells the two apart.
    EXPECT_EQ(token.pidversion(), pidfsInode(peer->pid()));
    client->invalidate();
}

// The peer's pid when a client pinned to `requirement` reaches it, else the code its call failed with
// (as a negative number).
std::int64_t pinnedCall(const std::string& requirement)
{
    auto client = Connection::create(kService);
    client->setRemoteObjectInterface(Interface::of<TestService>());
    client->setCodeSigningRequirement(requirement);
    // Shared by both handlers, so the promise outlives this function if one of them runs after the
    // wait has timed out.
    auto answer = std::make_shared<std::promise<std::int64_t>>();
    client->remoteObjectProxyWithErrorHandler<TestService>([answer](const foundation::Error& e) {
        // Pids are positive, so the sign alone tells the outcomes apart: an error code of 4097
        // comes back as -4097.
        answer->set_value(-e.code);
    })->whoAreYou([answer](std::int64_t pid) { answer->set_value(pid); });
    client->resume();
    auto result = answer->get_future();
    const std::int64_t value = await(result);
    client->invalidate();
    return value;
}

// An ordinary user's client knows a root peer, whose program it may not read, by the service it dialled
// in the root-owned system folder; the same peer reached through a folder the user owns is unknown.
TEST(CrossProcess, ARootPeerIsKnownByItsServiceOnlyInTheSystemFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the peer runs as root and the client as another user";
    testing::Sandbox sandbox;
    const auto& layout = sandbox.layout();
    ::chmod(sandbox.root().c_str(), 0755);
    std::filesystem::create_directories(layout.codeIdentityRegistry.parent_path());
    // The team and identifier are the ones the requirement below asks for. The temporary stream
    // closes at the end of the statement, so the entry is on disk before the peer starts.
    std::ofstream(layout.codeIdentityRegistry) << kService << "\tTEAMID0001\tcorvane.test.peer\n";
    ::chmod(layout.codeIdentityRegistry.c_str(), 0644);
    const auto userFolder = layout.xpcUserDirectory(test::kNobody);
    std::filesystem::create_directories(userFolder);
    // Walks up from the user's folder and stops short of the runtime root, giving each level to
    // the user with mode 0700. It ends only because the folder lies beneath that root.
    for (auto folder = userFolder; folder != layout.userRuntimeRoot; folder = folder.parent_path())
        ASSERT_TRUE(::chown(folder.c_str(), test::kNobody, test::kNobody) == 0 && ::chmod(folder.c_str(), 0700) == 0);
    auto peer = startPeer(sandbox);
    const std::string pinned =
        R"(anchor apple generic and certificate leaf[subject.OU] = "TEAMID0001" and identifier "corvane.test.peer")";

    {
        // Lasts for this block only: the peer was started as root before it, and the rename after
        // it needs root again.
        test::ActingAs user(test::kNobody);
        EXPECT_EQ(pinnedCall(pinned), peer->pid());
    }

    // The user's folder holds a link to the same socket, which the system folder no longer shows.
    const auto socket = layout.xpcSystemDirectory / (std::string(kService) + ".sock");
    // Renaming a socket file leaves the listening socket bound to it, so the same peer still
    // serves under the new name.
    std::filesystem::rename(socket, layout.xpcSystemDirectory / "moved.sock");
    std::filesystem::create_symlink(layout.xpcSystemDirectory / "moved.sock", userFolder / (std::string(kService) + ".sock"));
    {
        test::ActingAs user(test::kNobody);
        // Neither the peer nor the requirement has changed, only the folder the service was found
        // in, so the refusal comes from the path.
        EXPECT_EQ(pinnedCall(pinned), -kConnectionCodeSigningRequirementFailure);
    }
    EXPECT_TRUE(sandbox.log().contains("does not satisfy the code signing requirement (OSStatus -67062)"));
}

}  // namespace
}  // namespace platform::xpc
