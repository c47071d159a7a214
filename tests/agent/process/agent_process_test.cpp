// The agent as a real program: companiond runs as an unprivileged user at the production paths and
// copies of one client call it as the application, as the extension, or unsigned.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/foundation/base64.hpp"
#include "platform/security/password_store.hpp"
#include "shared/code_requirement.hpp"
#include "shared/user_agent_xpc.hpp"
#include "agent_programs.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/platform/support/run_command.hpp"
#include "tests/support/data_files.hpp"

namespace {

using corvane::test::AgentHarness;
using corvane::test::data_path;
// A shell line of fixed tools (the openssl CLI on files the test wrote).
platform::test::CommandResult run_command(const std::string& line)
{
    // The line goes through a shell because callers need its pipes and redirections, so the paths
    // joined into it must hold no blanks or other characters the shell would interpret.
    return platform::test::runCommand({"sh", "-c", line});
}
using Client = AgentHarness::Client;

// Replaces the file's content and hands the file to `uid`. Folders it has to create keep the test
// process as their owner, since the chown touches the file alone. Giving files to another user
// needs a privileged test process. A failed ASSERT here returns from this helper, not from the
// test that called it.
void writeAs(uid_t uid, const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes have left
    // its buffer before the owner changes and before the agent looks at the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
}

// A file that cannot be opened reads as empty text, so a caller that must tell a missing file from
// an empty one checks for existence separately.
std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test runs against its own harness and a freshly started agent. The tests drive the agent
// through client runs and then look at what it left behind: files in its home, its socket, its
// standard error and its exit status.
class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp before the harness exists, and gtest then does not run the
        // test body. That is why the bodies may use `harness` without checking it.
        if (const auto reason = AgentHarness::unavailable())
            GTEST_SKIP() << "skipped: " << *reason;
        harness.emplace(agentPrograms());
        harness->startAgent(kAgentServiceName);
    }

    // Returns what the client printed, after checking that it exited with 0. Refused and failed
    // calls are expected to exit with 0 as well: the client reports them as text, so tests must
    // read the output to learn how the call went.
    std::string call(Client who, const std::vector<std::string>& args)
    {
        const auto result = harness->runClient(who, args);
        EXPECT_EQ(result.status, 0) << result.out;
        return result.out;
    }
    std::string app(const std::vector<std::string>& args) { return call(Client::App, args); }

    std::filesystem::path keychainFile() const { return harness->home() / "Library/Keychains/corvane-items.db"; }

    // Optional because it may be built only after SetUp has found that the harness can run here.
    std::optional<AgentHarness> harness;
};

TEST_F(AgentProcess, TheApplicationKeepsCredentialsInTheUsersKeychain)
{
    EXPECT_EQ(app({"save", "work", "user=alice", "pass=Sup3r-secret!"}), "ok\n");
    // The fields come back in name order, not in the order they were given to save: `pass`
    // precedes `user`.
    EXPECT_EQ(app({"load", "work"}), "result 0\nfield pass=Sup3r-secret!\nfield user=alice\nok\n");
    EXPECT_EQ(app({"has", "work"}), "found 1\nok\n");

    struct stat st {};
    ASSERT_EQ(::stat(keychainFile().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, AgentHarness::kUid);
    // The file is parsed directly, so this checks the stored form itself and not merely that the
    // agent can read back its own writing.
    const auto items = platform::security::detail::parsePasswordItems(fileText(keychainFile()));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().service, "corvane.connect.creds");
    EXPECT_EQ(items->front().account, "work");
    const std::string entry(platform::security::view(items->front().value));
    // `rfind(text, 0) == 0` is a prefix test. The value after `_savedAt` is not pinned, so the
    // start and the tail of the entry are checked apart.
    EXPECT_EQ(entry.rfind("{\"_savedAt\":", 0), 0u) << entry;
    EXPECT_NE(entry.find(",\"pass\":\"Sup3r-secret!\",\"user\":\"alice\"}"), std::string::npos) << entry;

    const std::string log = harness->agentStderr();
    // Neither the plain text nor its base64 form may show up in the agent's log.
    for (const std::string secret : {"Sup3r-secret!", "alice"}) {
        EXPECT_EQ(log.find(secret), std::string::npos);
        EXPECT_EQ(log.find(platform::foundation::base64Encode(secret)), std::string::npos);
    }
    // This line must be present, which also shows that the searches above did not pass on an empty
    // log.
    EXPECT_NE(log.find("[credscore] saved profile=work"), std::string::npos);

    EXPECT_EQ(app({"delete", "work"}), "ok\n");
    EXPECT_EQ(app({"has", "work"}), "found 0\nok\n");

    // An empty file with this name beside the keychain makes the agent report it as locked. It
    // comes last because nothing removes it again. The answer is `found 0` together with an error,
    // unlike the plain `found 0` for a deleted profile.
    writeAs(AgentHarness::kUid, keychainFile().string() + ".locked", "");
    EXPECT_EQ(app({"has", "work"}), "found 0\nerror corvane.client.app.companiond 2 has: keychain locked\n");
}

// The refusal has to precede the message: the save must leave neither a keychain file nor a trace
// of its payload in the log.
TEST_F(AgentProcess, OtherProgramsAreRefusedBeforeTheirFirstMessage)
{
    for (const auto who : {Client::Extension, Client::Unsigned}) {
        const std::string out = call(who, {"save", "work", "user=mallory"});
        // `callerror` marks a call that got no reply, as opposed to the `error` lines other tests
        // expect when the agent answers with a failure.
        EXPECT_EQ(out.rfind("callerror ", 0), 0u) << out;
    }
    EXPECT_FALSE(std::filesystem::exists(keychainFile()));
    const std::string log = harness->agentStderr();
    EXPECT_NE(log.find("SecCodeCheckValidity failed, OSStatus -67050"), std::string::npos) << log;
    EXPECT_NE(log.find("SecCodeCheckValidity failed, OSStatus -67062"), std::string::npos) << log;
    EXPECT_EQ(log.find("mallory"), std::string::npos);
}

// Puts an RSA identity in the token folder and an EC one in the keychain file, computes their key
// ids with openssl, and checks that the agent finds each in its own store and signs with the EC
// key.
TEST_F(AgentProcess, IdentitiesComeFromTheTokenFolderAndTheKeychainFile)
{
    // Certificate and private key are joined into one text, certificate first, as both stores are
    // given them here.
    const auto pem = [](const char* stem) {
        return corvane::test::read_data(std::string("pki/") + stem + ".crt") +
               corvane::test::read_data(std::string("pki/") + stem + ".key");
    };
    writeAs(AgentHarness::kUid, harness->userRuntimeDirectory() / "corvane/tokens/rsa.pem", pem("client"));
    writeAs(AgentHarness::kUid, harness->home() / "Library/Keychains/corvane.keychain-db", pem("client-ec"));

    // The key id of an RSA key is the SHA-1 of its public key in PKCS#1 DER form. With `-r` the
    // digest is printed first, and its 20 bytes make 40 hex digits, hence the cut at 40.
    const auto rsa = run_command("openssl rsa -in " + data_path("pki/client.key") +
                                 " -RSAPublicKey_out -outform DER 2>/dev/null | openssl sha1 -r")
                         .out.substr(0, 40);
    // For the EC key the hash covers just the uncompressed point, which ends the DER public key:
    // one prefix byte and two 32-byte coordinates make the 65 bytes taken by `tail`.
    const auto ec = run_command("openssl pkey -in " + data_path("pki/client-ec.key") +
                                " -pubout -outform DER | tail -c 65 | openssl sha1 -r")
                        .out.substr(0, 40);
    const auto openssl = [](const char* stem) {
        return run_command("openssl x509 -in " + data_path(std::string("pki/") + stem + ".crt") + " -outform PEM").out;
    };
    EXPECT_EQ(app({"cert", "token", rsa}), openssl("client") + "ok\n");
    EXPECT_EQ(app({"cert", "keychain", ec}), openssl("client-ec") + "ok\n");
    // The EC identity exists, but in the other store: a token lookup does not fall back to the
    // keychain.
    EXPECT_EQ(app({"cert", "token", ec}), "error corvane.client.app.companiond -1 token cert not found\n");

    const std::string message = "to be signed";
    const std::string signed_ = app({"sign", "keychain", ec, platform::foundation::base64Encode(message), "ECDSA", "SHA256"});
    ASSERT_EQ(signed_.rfind("signature ", 0), 0u) << signed_;
    // The prefix `signature ` is 10 characters long, so the base64 text runs from 10 to the line's
    // end. For `signature AB==` the newline is at 14 and 4 characters are taken.
    const std::string b64 = signed_.substr(10, signed_.find('\n') - 10);
    const auto signature = platform::foundation::base64Decode(b64);
    ASSERT_TRUE(signature);
    const auto dir = harness->home();
    writeAs(0, dir / "msg", message);
    writeAs(0, dir / "sig", std::string(signature->view()));
    run_command("openssl pkey -in " + data_path("pki/client-ec.key") + " -pubout -out " + (dir / "ec.pub").string());
    // `-rawin` makes openssl hash the message itself, so verification succeeds only if the agent
    // signed the SHA-256 of the decoded message and not of its base64 text.
    EXPECT_EQ(run_command("openssl pkeyutl -verify -pubin -inkey " + (dir / "ec.pub").string() +
                          " -rawin -digest sha256 -in " + (dir / "msg").string() + " -sigfile " + (dir / "sig").string())
                  .status,
              0);
}

// What another user could have written is not used: token files that are not the user's alone, and a
// runtime folder others may write, in which the agent does not listen: it ends at once (status 3),
// saying why.
TEST_F(AgentProcess, WhatAnotherUserCouldWriteIsRefused)
{
    const auto tokens = harness->userRuntimeDirectory() / "corvane/tokens";
    const std::string pem = corvane::test::read_data("pki/client.crt") + corvane::test::read_data("pki/client.key");
    const auto rsa = run_command("openssl rsa -in " + data_path("pki/client.key") +
                                 " -RSAPublicKey_out -outform DER 2>/dev/null | openssl sha1 -r")
                         .out.substr(0, 40);
    const std::string notFound = "error corvane.client.app.companiond -1 token cert not found\n";
    writeAs(AgentHarness::kOtherUid, tokens / "theirs.pem", pem);
    EXPECT_EQ(app({"cert", "token", rsa}), notFound) << "a token file of another user";
    // Removed so that the next lookup depends on `shared.pem` alone.
    std::filesystem::remove(tokens / "theirs.pem");
    writeAs(AgentHarness::kUid, tokens / "shared.pem", pem);
    // An explicit chmod is needed because the umask may strip the write bits when a file is
    // created.
    ASSERT_EQ(::chmod((tokens / "shared.pem").c_str(), 0666), 0);
    EXPECT_EQ(app({"cert", "token", rsa}), notFound) << "a token file others may write";
    ASSERT_EQ(::chmod((tokens / "shared.pem").c_str(), 0600), 0);
    // Finding the identity now shows that the content and key id were good all along, so the
    // refusals above came from owner and mode.
    EXPECT_NE(app({"cert", "token", rsa}), notFound) << "the same file, the user's alone";

    ASSERT_EQ(harness->stopAgent(SIGTERM), 0);
    const auto runtime = harness->userRuntimeDirectory() / "corvane";
    ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
    // With no socket left over, the check below can only find one that the next agent made.
    std::filesystem::remove(runtime / "xpc" / (std::string(kAgentServiceName) + ".sock"));
    harness->launchAgent();
    // The mode was changed on the parent, yet the message names the `xpc` folder inside it: the
    // check covers the folders above the socket too.
    ASSERT_TRUE(harness->waitForAgentLog("companiond: cannot start: cannot serve " + std::string(kAgentServiceName) +
                                         ": the socket folder is not safe: " + (runtime / "xpc").string() + "\n"))
        << harness->agentStderr();
    EXPECT_EQ(harness->stopAgent(SIGTERM), 3);
    EXPECT_FALSE(std::filesystem::exists(runtime / "xpc" / (std::string(kAgentServiceName) + ".sock")));
    const std::string log = harness->agentStderr();
    // Only the first agent, in a safe folder, said it listened.
    EXPECT_EQ(log.find("listener resumed"), log.rfind("listener resumed")) << log;
}

TEST_F(AgentProcess, ProfileTextIsReadWholeWithinItsCap)
{
    const auto folder = harness->home() / "Library/Group Containers/group.corvane.client.app/profiles";
    writeAs(AgentHarness::kUid, folder / "empty.crvn", "");
    // 20971520 is 20 * 1024 * 1024. One file sits exactly on the cap and the next is one byte over
    // it, so a slip in the comparison shows.
    writeAs(AgentHarness::kUid, folder / "max.crvn", std::string(20971520, 'p'));
    writeAs(AgentHarness::kUid, folder / "over.crvn", std::string(20971521, 'p'));
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so the agent has to answer without waiting on it.
    ASSERT_EQ(::mkfifo((folder / "fifo.crvn").c_str(), 0644), 0);

    const std::string tooBig = "size 0\nerror corvane.client.app.companiond 2 profile body missing or oversized\n";
    EXPECT_EQ(app({"body", "max"}), "size 20971520\nok\n");
    EXPECT_EQ(app({"body", "empty"}), tooBig);
    EXPECT_EQ(app({"body", "over"}), tooBig);
    EXPECT_EQ(app({"body", "fifo"}), tooBig);
    EXPECT_EQ(app({"body", ".a"}), "size 0\nerror corvane.client.app.companiond 1 invalid profile id\n");
    // Only the start is compared, since the rest is the system's wording. Code 2 is ENOENT: a
    // missing file has its own error, apart from the empty and oversized ones.
    EXPECT_EQ(app({"body", "missing"}).rfind("size 0\nerror NSPOSIXErrorDomain 2 ", 0), 0u);
}

TEST_F(AgentProcess, ServiceStateIsWrittenAndRemoved)
{
    const auto file = harness->home() / "Library/Application Support/Corvane Connect/service_state.json";
    EXPECT_EQ(app({"state", "{\"last_connection_state\":\"Connected\"}"}), "ok\n");
    EXPECT_EQ(fileText(file), "{\"last_connection_state\":\"Connected\"}");
    EXPECT_EQ(app({"state", "-"}), "ok\n");
    EXPECT_FALSE(std::filesystem::exists(file));
    // Removing a state file that is already gone still counts as success.
    EXPECT_EQ(app({"state", "-"}), "ok\n");
}

// SIGTERM and SIGINT end the agent with status 0: its socket goes, and what it was given before the
// signal is whole: the saved credentials, and every core log line, those sent just before it too.
TEST_F(AgentProcess, TerminationSignalsEndTheAgentWithItsFilesWhole)
{
    const auto socket = harness->userRuntimeDirectory() / "corvane/xpc" / (std::string(kAgentServiceName) + ".sock");
    const auto spool = harness->home() / "Library/Application Support/Corvane Connect/log/crvn.log";
    // Declared outside the loop because the restarted agent appends to the same log file: 400
    // lines are expected after the first pass and 800 after the second.
    std::string spooled;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ASSERT_TRUE(std::filesystem::exists(socket));
        const std::string profile = "signal" + std::to_string(signal);
        EXPECT_EQ(app({"save", profile, "user=alice"}), "ok\n");
        // Written on the spool's queue after the answer: the signal comes while they are on their way.
        std::vector<std::string> lines{"log"};
        // Each pass sends roughly 87 KB, enough to make it likely that writing is still going on
        // when the signal arrives.
        for (int i = 0; i < 400; ++i) {
            lines.push_back(profile + " line " + std::to_string(i) + " " + std::string(200, 'x'));
            spooled += lines.back() + "\n";
        }
        EXPECT_EQ(app(lines), "appended 1\nok\n");
        EXPECT_EQ(harness->stopAgent(signal), 0);

        EXPECT_FALSE(std::filesystem::exists(socket));
        EXPECT_EQ(fileText(spool), spooled);
        const auto items = platform::security::detail::parsePasswordItems(fileText(keychainFile()));
        ASSERT_TRUE(items);
        // Searches for the profile instead of comparing the whole list, because entries from the
        // earlier pass stay in the keychain.
        EXPECT_TRUE(std::any_of(items->begin(), items->end(), [&](const auto& item) { return item.account == profile; }));
        // Starts the agent for the next pass, and after the last pass for the check that follows
        // the loop.
        harness->startAgent(kAgentServiceName);
    }
    // SIGTERM is 15, so this profile was saved in the first pass and has outlived both restarts.
    EXPECT_EQ(app({"has", "signal15"}), "found 1\nok\n");
    const std::string log = harness->agentStderr();
    EXPECT_NE(log.find("[useragent] received signal 15"), std::string::npos) << log;
    EXPECT_NE(log.find("[useragent] received signal 2"), std::string::npos) << log;
}

// A second agent of the same user cannot serve: it ends at once with status 3 and says why, and the
// first one's socket, and the first one, go on.
TEST_F(AgentProcess, ASecondAgentOfTheUserEndsAtOnce)
{
    const auto socket = harness->userRuntimeDirectory() / "corvane/xpc" / (std::string(kAgentServiceName) + ".sock");
    // Its standard error with its output, where the harness reads.
    const auto second = harness->runProgram("/bin/sh", {"-c", "exec \"$0\" 2>&1", harness->agentCopy().string()});
    EXPECT_EQ(second.status, 3) << second.out;
    EXPECT_NE(second.out.find("companiond: cannot start: another companiond serves this user already (a live listener "
                              "answers at " + socket.string() + ")"),
              std::string::npos)
        << second.out;
    EXPECT_TRUE(std::filesystem::exists(socket));
    // A socket file alone could be a leftover; a save that succeeds shows the first agent still
    // answers on it.
    EXPECT_EQ(app({"save", "still", "user=alice"}), "ok\n");
}

}  // namespace
