// The extension's requests with real peers. The real companiond dials a copy of ipc_test_peer that
// hosts the extension's service as the console user and makes the extension's agent requests on
// command (a user process cannot read the program of a root process, so the agent could not pin this
// root test program as the extension); another copy saves credentials through the agent as the
// application. A third copy, run as root, plays the privileged helper under the helper's identifier or
// another one, and this program makes the helper requests itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "extension/ipc/app_verify.hpp"
#include "extension/ipc/dpc_router.hpp"
#include "extension/ipc/helper_client.hpp"
#include "shared/user_agent_xpc.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/foundation/base64.hpp"
#include "platform/log/sink.hpp"
#include "platform/testing/capture_sink.hpp"
#include "shared/code_requirement.hpp"
#include "tests/extension/ipc/helper_test_support.hpp"
#include "tests/extension/ipc/ipc_test_support.hpp"
#include "tests/platform/support/run_command.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/signed_programs.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/tunnel_log_capture.hpp"

namespace {

using corvane::test::AgentHarness;
using corvane::test::data_path;
using Client = AgentHarness::Client;
using ipc_test::eventually;
using ipc_test::RecordingRouterDelegate;
// Drives separate processes by lines of text: a test sends a command to the extension copy, reads
// one line back and compares it, and looks for the agent's side in its standard error. The fixture
// builds the harness, the log capture and a thread for the main queue around each test, and takes
// them down in the opposite order. Agent tests begin with startExtensionWithAgent, which has to
// bring up the extension before the agent. Helper tests begin with startHelper and then use a
// DpcRouter inside this program.
constexpr uid_t U = AgentHarness::kUid;

// The stream is a temporary, so the file is written and closed before its owner changes. Earlier
// content is replaced. Only the file gets the new owner, not the directories created for it, and
// giving files to another user needs root.
void writeAs(uid_t uid, const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
}

// Goes through sh so that pipes and redirections work. A failing command is recorded without
// ending the test, and its output is still returned. For a pipe, the status is that of its last
// command.
std::string shell(const std::string& line)
{
    const auto result = platform::test::runCommand({"sh", "-c", line});
    EXPECT_EQ(result.status, 0) << line << "\n" << result.out;
    return result.out;
}

class AgentAndHelperProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp leaves out the test body, but TearDown still runs; it recognises this
        // case by the empty harness.
        if (const auto reason = AgentHarness::unavailable())
            GTEST_SKIP() << "skipped: " << *reason;
        harness.emplace(corvane::test::ourPrograms(CRVN_COMPANIOND, CRVN_IPC_PEER));
        harness->registerProgram(harness->agentCopy(), std::string(crvn_shared::kAgentIdentifier));
        // The former sink is kept, since the log sink belongs to the whole process and has to be
        // put back for later tests.
        previousSink = platform::log::installSink(capture);
        // The test body occupies its own thread, so work sent to the main queue needs this one to
        // run it.
        mainQueue = std::thread([] { platform::dispatch::runMainQueueUntilStopped(); });
    }
    void TearDown() override
    {
        if (!harness)
            return;
        // The helper process was started through the harness, so it ends while the harness still
        // exists. In the agent tests the pointer is null and this does nothing.
        helper.reset();
        // Stopping makes the thread's loop return; without it the join would wait forever. What is
        // still queued is discarded only after the join, when nothing runs it any more, so no
        // block reaches the next test.
        platform::dispatch::stopMainQueue();
        mainQueue.join();
        platform::dispatch::discardMainQueue();
        platform::log::installSink(previousSink);
        harness.reset();
    }

    // Starts the extension copy (as the console user), then the agent, and waits until the agent's link
    // to the copy stands; null when it does not.
    std::unique_ptr<AgentHarness::Peer> startExtensionWithAgent()
    {
        auto extension = harness->startInteractive(Client::Extension, {"extension"});
        // The agent dials this service, so it is started only once the extension copy reports that
        // it listens.
        if (extension->nextLine() != "listening")
            return nullptr;
        harness->startAgent(kAgentServiceName);
        extension->send("wait");
        if (extension->nextLine() != "agent") {
            ADD_FAILURE() << harness->agentStderr();
            return nullptr;
        }
        return extension;
    }
    bool agentLogged(const std::string& line)
    {
        // Another process writes the log, so a line can appear after the action that caused it;
        // hence the polling. The search covers all output since the agent started, so it says
        // nothing about the order of lines.
        return eventually([&] { return harness->agentStderr().find(line) != std::string::npos; });
    }

    // Starts the helper copy as root, listed under `identifier`.
    void startHelper(const std::string& identifier)
    {
        // The identity comes from this registration and not from the program, so the same copy can
        // appear as the right helper or as a stranger. It is registered before it starts.
        harness->registerProgram(harness->clientCopy(Client::Unsigned), identifier);
        std::filesystem::create_directories(harness->home(0));
        helper = harness->startClient(Client::Unsigned, {"helper"}, 0);
        ASSERT_TRUE(helper->waitFor("listening\n")) << helper->output();
    }

    std::optional<AgentHarness> harness;
    std::shared_ptr<platform::testing::CaptureSink> capture = std::make_shared<platform::testing::CaptureSink>();
    std::shared_ptr<platform::log::Sink> previousSink;
    std::thread mainQueue;
    std::unique_ptr<AgentHarness::Running> helper;
};

TEST_F(AgentAndHelperProcess, CredentialsProfileTextAndTokenIdentityComeFromTheRealAgent)
{
    auto extension = startExtensionWithAgent();
    ASSERT_TRUE(extension);
    const auto saved = harness->runClient(Client::App, {"save", "work", "username=alice", "password=Sup3r-secret!"});
    ASSERT_EQ(saved.out, "ok\n");
    extension->send("creds work");
    // The fields are expected in the order of the answer, password first, although they were saved
    // with username first.
    EXPECT_EQ(extension->nextLine(), "creds 0 0 password=Sup3r-secret! username=alice");
    extension->send("creds other");
    // Nothing was saved under this profile: the first number turns to 1 and no fields follow.
    EXPECT_EQ(extension->nextLine(), "creds 1 0");

    const std::string profile = "client\nremote vpn.example.net 1194\n";
    writeAs(U, harness->home() / "Library/Group Containers/group.corvane.client.app/profiles/work.crvn", profile);
    extension->send("body work");
    // The profile has line breaks while an answer is a single line, so its text travels as base64.
    EXPECT_EQ(extension->nextLine(), "body 0 " + platform::foundation::base64Encode(profile));

    // A token identity: its certificate, and signatures that openssl verifies with its public key.
    writeAs(U, harness->userRuntimeDirectory() / "corvane/tokens/rsa.pem",
            corvane::test::read_data("pki/client.crt") + corvane::test::read_data("pki/client.key"));
    // The key is named by the SHA-1 of its RSA public key in DER form. openssl prints the digest
    // first and a file name after it, so the first 40 characters are kept: 20 bytes at two
    // hexadecimal digits each.
    const std::string keyId =
        shell("openssl rsa -in " + data_path("pki/client.key") + " -RSAPublicKey_out -outform DER 2>/dev/null | openssl sha1 -r")
            .substr(0, 40);
    extension->send("tokencert " + keyId);
    // An answer is the word text, the connection-failed flag, the result in base64 or a dash for
    // none, and an error message. Here the message is empty, which leaves the trailing space.
    EXPECT_EQ(extension->nextLine(),
              "text 0 " + platform::foundation::base64Encode(shell("openssl x509 -in " + data_path("pki/client.crt") +
                                                                   " -outform PEM")) +
                  " ");
    extension->send("keychaincert " + keyId);
    // A certificate that is not found is an answer from a working agent, so the flag stays 0 and
    // only the message tells of the failure.
    EXPECT_EQ(extension->nextLine(), "text 0 - keychain cert not found");

    const auto dir = harness->home(0);
    std::filesystem::create_directories(dir);
    shell("openssl pkey -in " + data_path("pki/client.key") + " -pubout -out " + (dir / "rsa.pub").string());
    const std::string message = "handshake transcript";
    writeAs(0, dir / "msg", message);
    // Each row pairs the names sent to the agent with the openssl options that check the result,
    // so both halves must change together. With rawin openssl hashes the message itself; for PSS
    // the salt is as long as the digest, 48 bytes for SHA384.
    const struct {
        const char* algorithm;
        const char* hash;
        std::string verify;
    } signatures[] = {
        {"RSA_PKCS1_PADDING", "SHA256", "-rawin -digest sha256"},
        {"RSA_PKCS1_PSS_PADDING", "SHA384",
         "-rawin -digest sha384 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest"},
    };
    for (const auto& s : signatures) {
        SCOPED_TRACE(s.algorithm);
        // The message contains a space, which would split the command, so it is sent as base64.
        extension->send("sign " + keyId + " " + platform::foundation::base64Encode(message) + " " + s.algorithm + " " +
                        s.hash);
        const auto line = extension->nextLine().value_or("");
        ASSERT_EQ(line.rfind("text 0 ", 0), 0u) << line;
        // The prefix is 7 characters long, so the field runs from 7 to the next space. In an
        // answer like "text 0 QUJD " that space is at 11, which gives a length of 4.
        const auto signatureB64 = platform::foundation::base64Decode(line.substr(7, line.find(' ', 7) - 7));
        ASSERT_TRUE(signatureB64);
        // Decoded a second time: the first pass undid the encoding of the answer line, and the
        // text inside is itself the signature in base64.
        const auto bytes = platform::foundation::base64Decode(signatureB64->view());
        ASSERT_TRUE(bytes);
        writeAs(0, dir / "sig", std::string(bytes->view()));
        // openssl exits with an error when the signature does not match, and shell turns that into
        // a test failure.
        shell("openssl pkeyutl -verify -pubin -inkey " + (dir / "rsa.pub").string() + " " + s.verify + " -in " +
              (dir / "msg").string() + " -sigfile " + (dir / "sig").string());
    }
    // Checked last, so it covers what the agent logged for all the requests above.
    EXPECT_EQ(harness->agentStderr().find("Sup3r-secret!"), std::string::npos);
}

TEST_F(AgentAndHelperProcess, TheFiveNoticesReachTheAgent)
{
    auto extension = startExtensionWithAgent();
    ASSERT_TRUE(extension);
    extension->send("notify");
    EXPECT_EQ(extension->nextLine(), "notified");
    // The answer "notified" comes from the extension copy, so each line is polled for in the
    // agent's log. The server and the URL are logged only as present, while the failure code
    // appears in full.
    for (const char* line : {"[svc] connectionEstablished from sysext (server=present)", "[svc] connectionEnded from sysext",
                             "[svc] connectionDisconnected from sysext",
                             "[svc] connectionFailed from sysext (code=AUTH_FAILED)",
                             "[svc] captivePortalDetected from sysext (url=present)"})
        EXPECT_TRUE(agentLogged(line)) << line << "\n" << harness->agentStderr();
}

TEST_F(AgentAndHelperProcess, AnAgentKilledMidRequestSetsTheConnectionFailedFlag)
{
    auto extension = startExtensionWithAgent();
    ASSERT_TRUE(extension);
    // A stopped agent keeps its connection open but answers nothing, which holds the next request
    // in flight for certain.
    ASSERT_EQ(::kill(harness->agentPid(), SIGSTOP), 0);
    // The agent is stopped once each of its threads has taken the stop (a thread still running could
    // answer); the agent is the test's child, whose stop waitpid reports only then.
    int status = 0;
    ASSERT_EQ(::waitpid(harness->agentPid(), &status, WUNTRACED), harness->agentPid());
    ASSERT_TRUE(WIFSTOPPED(status));
    extension->send("sign 00 ZA== ECDSA SHA256");
    // No line within 300 ms shows that the request is pending and was not refused at once.
    EXPECT_EQ(extension->nextLine(std::chrono::milliseconds(300)), std::nullopt);
    // SIGKILL ends even a stopped process, so the agent dies without ever answering the request.
    harness->stopAgent(SIGKILL);
    const auto line = extension->nextLine().value_or("");
    // The flag is now 1, unlike the 0 of a missing certificate. The wording after the prefix is
    // left open; the next check only asks that there is some.
    EXPECT_EQ(line.rfind("text 1 - ", 0), 0u) << line;
    EXPECT_GT(line.size(), std::string("text 1 - ").size()) << line;

    // Once the connection is gone: no agent connection.
    std::optional<std::string> later;
    // The extension notices the lost connection in its own time, so the request is repeated until
    // the answer settles. Each round sends one command and reads one line, which keeps answers
    // matched to their requests.
    EXPECT_TRUE(eventually([&] {
        extension->send("sign 00 ZA== ECDSA SHA256");
        later = extension->nextLine();
        return later == "text 1 - no agent connection";
    })) << later.value_or("(nothing)");
}

TEST_F(AgentAndHelperProcess, TheHelperGetsTheExactRequestsAndItsAnswersComeBack)
{
    startHelper(kHelperIdentifier);
    corvane::test::TunnelLogCapture log;
    const auto delegate = std::make_shared<RecordingRouterDelegate>();
    const auto router = DpcRouter::initWithDelegate(delegate);

    router->processDpc1Payload(R"({"dpc_request":{"correlation_id":"c-7","certificate":{"issuers":["CN=Corp CA"]},"ver":"1.0"}})");
    // The helper gets the keys in alphabetical order with a user_id added, while the correlation
    // id and the issuers arrive as they were given.
    EXPECT_TRUE(helper->waitFor(
        R"(json {"dpc_request":{"certificate":{"issuers":["CN=Corp CA"]},"correlation_id":"c-7","user_id":"4242","ver":"1.0"}})"
        "\n"))
        << helper->output();
    // The helper's answer comes back asynchronously, so both calls are awaited before their order
    // is compared: first the response, then the certificate check.
    ASSERT_TRUE(eventually([&] { return delegate->calls().size() == 2; })) << log.core_text();
    EXPECT_EQ(delegate->calls(), (std::vector<std::string>{
                                     R"(send dpc1 {"dpc_response":{"certificate":{"status":true},"errors":[],"posture":"ok"}})",
                                     "certcheck"}));

    std::string cert, chain, error;
    // The call names neither issuers nor a correlation id, yet the request below carries both.
    // They come from the payload processed above, which therefore has to go first.
    EXPECT_TRUE(router->processEpkiCert(&cert, &chain, &error)) << error;
    EXPECT_EQ(cert + " " + chain, "CERT CHAIN");
    EXPECT_TRUE(helper->waitFor(
        R"(json {"dpc_request":{"correlation_id":"c-7","epki_certificate":{"issuers":["CN=Corp CA"]},"timestamp":"-","user_id":"4242","ver":"1.0"}})"
        "\n"));
    // The salt length is passed as text and reaches the helper as the string "32", not as a
    // number.
    EXPECT_EQ(router->processEpkiSignDigestB64("ZGlnZXN0", "RSA_PKCS1_PSS_PADDING", "SHA256", "32", &error), "SIGNED");
    EXPECT_TRUE(helper->waitFor(
        R"(json {"dpc_request":{"correlation_id":"c-7","epki_signature":{"algorithm":"RSA_PKCS1_PSS_PADDING","data":"ZGlnZXN0","hashalg":"SHA256","issuers":["CN=Corp CA"],"saltlen":"32"},"timestamp":"-","user_id":"4242","ver":"1.0"}})"
        "\n"));

    // The installed applications feed the app-verification block.
    const std::string rules = "['mac']\nWord=^microsoft word$\nZoom=ZOOM\n";
    const std::string profile = "client\n# CRVN_PORTWAY_APP_VERIFY_START\n# " + platform::foundation::base64Encode(rules) +
                                "\n# CRVN_PORTWAY_APP_VERIFY_STOP";
    // The block stays in the profile and one setenv line is appended for each rule. The rule's
    // name becomes the end of the variable's name, so Word gives UV_APPVER_Word with the version
    // found for it.
    EXPECT_EQ(processAppVerifyBlock(profile),
              profile + "\nsetenv UV_APPVER_Word \"16.80\"\nsetenv UV_APPVER_Zoom \"5.17.11\"");
    EXPECT_TRUE(helper->waitFor("list\n"));
}

TEST_F(AgentAndHelperProcess, AHelperUnderAnotherIdentifierReceivesNothing)
{
    startHelper("corvane.client.app.other");
    corvane::test::TunnelLogCapture log;
    const auto delegate = std::make_shared<RecordingRouterDelegate>();
    const auto router = DpcRouter::initWithDelegate(delegate);
    router->processDpc1Payload(R"({"dpc_request":{"certificate":{"issuers":["X"]}}})");
    // The log is read without waiting, so the failure must be logged before processDpc1Payload
    // returns.
    EXPECT_NE(log.core_text().find("ERROR: Failed to communicate with helper service: helper XPC error: "),
              std::string::npos)
        << log.core_text();
    std::string error;
    EXPECT_FALSE(router->processEpkiCert(nullptr, nullptr, &error));
    EXPECT_EQ(error.rfind("helper XPC error: ", 0), 0u) << error;
    // That nothing arrives cannot be awaited, so a short pause gives a stray delivery time to show
    // up before the two checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(delegate->calls().empty());
    // The whole output is compared: the startup line alone means that neither the posture request
    // nor the certificate request reached this process.
    EXPECT_EQ(helper->output(), "listening\n");
}

}  // namespace
