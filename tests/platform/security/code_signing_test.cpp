// Requirements, and running code checked against them through the code-identity registry.

#include "platform/security/code_signing.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "../support/acting_as.hpp"
#include "../support/child_process.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/testing/sandbox.hpp"
#include "security_test_support.hpp"

namespace platform::security {
namespace {

using test::CF;

const std::string kTeam = "TEAMID0001";

std::string requirement(const std::string& team, const std::string& identifier)
{
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\" and identifier \"" + identifier + "\"";
}

OSStatus compile(const std::string& text, CF& out)
{
    CF string(foundation::CFStringCreateWithCString(foundation::kCFAllocatorDefault, text.c_str(), foundation::kCFStringEncodingUTF8));
    return SecRequirementCreateWithString(string.as<foundation::CFStringRef>(), kSecCSDefaultFlags,
                                          reinterpret_cast<SecRequirementRef*>(out.out()));
}

TEST(Requirements, OnlyTheOneFormCompiles)
{
    const struct {
        std::string text;
        bool compiles;
    } cases[] = {
        {requirement(kTeam, "corvane.client.app"), true},
        {"  anchor apple generic and\n certificate leaf[subject.OU]   =   \"T\" and identifier \"x.y\"\t", true},
        {"anchor apple generic and certificate leaf[subject.OU] = T and identifier \"x\"", false},
        {"anchor apple generic and certificate leaf[subject.OU] = \"T\" or identifier \"x\"", false},
        {"anchor apple generic and identifier \"x\"", false},
        {"identifier \"x\"", false},
        {requirement(kTeam, "x") + " and anchor trusted", false},
        {requirement("", "x"), false},
        {requirement(kTeam, "x\\\"y"), false},
        {"anchor apple generic and certificate leaf[subject.OU] = \"T\" and identifier \"unterminated", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CF compiled;
        EXPECT_EQ(compile(c.text, compiled), c.compiles ? errSecSuccess : errSecCSReqInvalid);
        EXPECT_EQ(compiled.get() != nullptr, c.compiles);
    }
}

// A running program whose identity the registry decides: /usr/bin/sleep, as its exe link names it.
class Registry : public ::testing::Test {
protected:
    Registry() : child_({program(), "60"}) {}

    static std::string program() { return std::filesystem::canonical("/usr/bin/sleep").string(); }

    void writeRegistry(const std::string& text, mode_t mode = 0644)
    {
        const auto& path = sandbox_.layout().codeIdentityRegistry;
        std::filesystem::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0755);
        test::writeFile(path, text);
        ::chmod(path.c_str(), mode);
    }

    xpc::AuditToken childToken() const { return tokenOf(child_.pid()); }
    static xpc::AuditToken tokenOf(pid_t pid)
    {
        xpc::AuditToken token;
        token.val = {::getuid(), ::getuid(), ::getgid(), ::getuid(), ::getgid(), static_cast<std::uint32_t>(pid), 0,
                     static_cast<std::uint32_t>(*xpc::processStartTime(pid))};
        return token;
    }

    // The statuses of finding the code of `token` and of checking it against `requirementText`.
    std::pair<OSStatus, OSStatus> check(const xpc::AuditToken& token, const std::string& requirementText)
    {
        const auto bytes = token.bytes();
        CF data(foundation::CFDataCreate(foundation::kCFAllocatorDefault, bytes.data(), static_cast<foundation::CFIndex>(bytes.size())));
        const void* keys[] = {kSecGuestAttributeAudit};
        const void* values[] = {data.get()};
        CF attributes(foundation::CFDictionaryCreate(foundation::kCFAllocatorDefault, keys, values, 1,
                                                     &foundation::kCFTypeDictionaryKeyCallBacks,
                                                     &foundation::kCFTypeDictionaryValueCallBacks));
        CF code;
        const OSStatus found = SecCodeCopyGuestWithAttributes(nullptr, attributes.as<foundation::CFDictionaryRef>(),
                                                              kSecCSDefaultFlags, reinterpret_cast<SecCodeRef*>(code.out()));
        if (found != errSecSuccess)
            return {found, found};
        CF compiled;
        EXPECT_EQ(compile(requirementText, compiled), errSecSuccess);
        return {found, SecCodeCheckValidity(code.as<SecCodeRef>(), kSecCSDefaultFlags, compiled.as<SecRequirementRef>())};
    }

    testing::Sandbox sandbox_;
    test::ChildProcess child_;
};

TEST_F(Registry, DecidesWhichSignedProgramAProcessRuns)
{
    const std::string listed = "# installed programs\n/usr/sbin/other\t" + kTeam + "\tother\n" + program() + "\t" + kTeam +
                               "\tcorvane.client.app.tunnelext\n";
    const struct {
        const char* name;
        std::string registry;
        mode_t mode;
        std::string requirement;
        OSStatus expected;
    } cases[] = {
        {"the registered identity", listed, 0644, requirement(kTeam, "corvane.client.app.tunnelext"), errSecSuccess},
        {"another identifier", listed, 0644, requirement(kTeam, "corvane.client.app"), errSecCSReqFailed},
        {"another team", listed, 0644, requirement("TEAMID0002", "corvane.client.app.tunnelext"), errSecCSReqFailed},
        {"an unregistered program", "/usr/sbin/other\t" + kTeam + "\tother\n", 0644, requirement(kTeam, "other"), errSecCSUnsigned},
        {"a group-writable registry", listed, 0664, requirement(kTeam, "corvane.client.app.tunnelext"), errSecCSReqFailed},
        {"a registry others can write", listed, 0646, requirement(kTeam, "corvane.client.app.tunnelext"), errSecCSReqFailed},
        {"a malformed line", listed + "relative/path\tT\tid\n", 0644, requirement(kTeam, "corvane.client.app.tunnelext"),
         errSecCSReqFailed},
        {"a line without an identifier", listed + "/x\tT\n", 0644, requirement(kTeam, "corvane.client.app.tunnelext"),
         errSecCSReqFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeRegistry(c.registry, c.mode);
        EXPECT_EQ(check(childToken(), c.requirement), std::make_pair(errSecSuccess, c.expected));
    }

    // The registry's folder must be as safe as the registry.
    writeRegistry(listed);
    ::chmod(sandbox_.layout().codeIdentityRegistry.parent_path().c_str(), 0777);
    EXPECT_EQ(check(childToken(), requirement(kTeam, "corvane.client.app.tunnelext")).second, errSecCSReqFailed);
    writeRegistry(listed);
    std::filesystem::remove(sandbox_.layout().codeIdentityRegistry);
    EXPECT_EQ(check(childToken(), requirement(kTeam, "corvane.client.app.tunnelext")).second, errSecCSReqFailed);
    if (::geteuid() == 0) {
        writeRegistry(listed);
        ASSERT_EQ(::chown(sandbox_.layout().codeIdentityRegistry.c_str(), 65534, 65534), 0);
        EXPECT_EQ(check(childToken(), requirement(kTeam, "corvane.client.app.tunnelext")).second, errSecCSReqFailed)
            << "a registry that is not root's";
    }
}

TEST_F(Registry, AnInterpreterIsNeverIdentified)
{
    // Interpreters running a script each; the registry lists them beside a program that is no
    // interpreter, which still counts.
    const struct {
        std::vector<std::string> argv;
    } interpreters[] = {
        {{"/bin/sh", "-c", "sleep 60; :"}},
        {{"/usr/bin/perl", "-e", "sleep 60"}},
    };
    for (const auto& c : interpreters) {
        SCOPED_TRACE(c.argv[0]);
        test::ChildProcess interpreter(c.argv);
        char exe[PATH_MAX] = {};
        ASSERT_GT(::readlink(("/proc/" + std::to_string(interpreter.pid()) + "/exe").c_str(), exe, sizeof exe - 1), 0);
        writeRegistry(std::string(exe) + "\t" + kTeam + "\tcorvane.client.app\n" + program() + "\t" + kTeam + "\tid\n");
        EXPECT_EQ(check(tokenOf(interpreter.pid()), requirement(kTeam, "corvane.client.app")),
                  std::make_pair(errSecSuccess, errSecCSUnsigned));
        EXPECT_EQ(check(childToken(), requirement(kTeam, "id")), std::make_pair(errSecSuccess, errSecSuccess));
    }
}

// An ordinary user may not read a root process's program; a root service it reached in the system
// folder is known by the service's name instead, and nothing else is.
TEST_F(Registry, ARootServiceIsKnownByItsNameOnlyWhereItsProgramIsHidden)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the peer runs as root and the checker as another user";
    const std::string service = "corvane.test.rootservice";
    const std::string wanted = requirement(kTeam, "corvane.client.app.tunnelext");
    const std::string serviceLine = service + "\t" + kTeam + "\tcorvane.client.app.tunnelext\n";
    // The checker, acting as another user, must get through the sandbox's root to the registry.
    ::chmod(sandbox_.root().c_str(), 0755);
    const auto checkAs = [&](std::optional<uid_t> checker, const xpc::AuditToken& token, std::string_view dialled) {
        CF compiled;
        EXPECT_EQ(compile(wanted, compiled), errSecSuccess);
        std::optional<test::ActingAs> acting;
        if (checker)
            acting.emplace(*checker);
        return checkAuditToken(token, compiled.as<SecRequirementRef>(), dialled);
    };
    auto notRoot = childToken();
    notRoot.val[1] = 4242;  // as the kernel reports a listener of another user
    auto stale = childToken();
    stale.val[7] += 1;

    const struct {
        const char* name;
        std::string registry;
        mode_t mode;
        std::optional<uid_t> checker;
        xpc::AuditToken token;
        std::string dialled;
        OSStatus expected;
    } cases[] = {
        {"dialled in the system folder", serviceLine, 0644, test::kNobody, childToken(), service, errSecSuccess},
        {"another identity for the service", service + "\t" + kTeam + "\tother\n", 0644, test::kNobody, childToken(), service,
         errSecCSReqFailed},
        {"reached some other way", serviceLine, 0644, test::kNobody, childToken(), "", errSecCSUnsigned},
        {"an unregistered service", "other.service\t" + kTeam + "\tcorvane.client.app.tunnelext\n", 0644, test::kNobody,
         childToken(), service, errSecCSUnsigned},
        {"a listener that is not root", serviceLine, 0644, test::kNobody, notRoot, service, errSecCSUnsigned},
        {"a stale token", serviceLine, 0644, test::kNobody, stale, service, errSecCSNoSuchCode},
        {"a registry others can write", serviceLine, 0646, test::kNobody, childToken(), service, errSecCSReqFailed},
        {"a malformed service name", serviceLine + "bad name\tT\tid\n", 0644, test::kNobody, childToken(), service,
         errSecCSReqFailed},
        // A checker that can read the program judges the program alone.
        {"a readable program", serviceLine, 0644, std::nullopt, childToken(), service, errSecCSUnsigned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeRegistry(c.registry, c.mode);
        EXPECT_EQ(checkAs(c.checker, c.token, c.dialled), c.expected);
    }

    writeRegistry(serviceLine);
    ASSERT_EQ(::chown(sandbox_.layout().codeIdentityRegistry.c_str(), 4242, 4242), 0);
    EXPECT_EQ(checkAs(test::kNobody, childToken(), service), errSecCSReqFailed) << "a registry that is not root's";
}

TEST_F(Registry, ATokenNamesOneProcessInstance)
{
    writeRegistry(program() + "\t" + kTeam + "\tid\n");
    auto forged = childToken();
    forged.val[7] += 1;
    EXPECT_EQ(check(forged, requirement(kTeam, "id")).first, errSecCSNoSuchCode) << "a forged pid version";

    const auto token = childToken();
    child_.kill();
    EXPECT_EQ(check(token, requirement(kTeam, "id")).first, errSecCSNoSuchCode) << "a process that is gone";
}

TEST_F(Registry, GuestAttributesMustBeOneAuditToken)
{
    CF code;
    CF shortToken(foundation::CFDataCreate(foundation::kCFAllocatorDefault, reinterpret_cast<const std::uint8_t*>("1234"), 4));
    const void* keys[] = {kSecGuestAttributeAudit, CRVN_CFSTR("pid")};
    const void* values[] = {shortToken.get(), shortToken.get()};
    const auto attributes = [&](foundation::CFIndex count) {
        return CF(foundation::CFDictionaryCreate(foundation::kCFAllocatorDefault, keys, values, count,
                                                 &foundation::kCFTypeDictionaryKeyCallBacks,
                                                 &foundation::kCFTypeDictionaryValueCallBacks));
    };
    EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, attributes(1).as<foundation::CFDictionaryRef>(), kSecCSDefaultFlags,
                                             reinterpret_cast<SecCodeRef*>(code.out())),
              errSecCSInvalidAttributeValues);
    EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, attributes(2).as<foundation::CFDictionaryRef>(), kSecCSDefaultFlags,
                                             reinterpret_cast<SecCodeRef*>(code.out())),
              errSecCSUnsupportedGuestAttributes);
    EXPECT_FALSE(code.get());
}

}  // namespace
}  // namespace platform::security
