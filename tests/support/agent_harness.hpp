#pragma once
// Real processes for the agent's and the extension's end-to-end tests: the agent program and copies of
// one client program, run as unprivileged users at the production paths. The test program runs in a mount namespace of
// its own (in_own_agent_mountns.sh, set as its CROSSCOMPILING_EMULATOR); each harness then mounts fresh
// /run/corvane, /etc/corvane and /run/user, writes the code-identity registry (the client copies as the
// application and as the extension, a third copy unregistered), sets the console user, and starts the
// agent with a HOME of its own. A second user (kOtherUid) has folders too, for clients that run as
// somebody else than the console user. The destructor stops every process it started and unmounts.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

class AgentHarness {
public:
    // Why the harness cannot run here (not root, or not in the namespace its script makes); nullopt
    // when it can.
    static std::optional<std::string> unavailable();

    enum class Client { App, Extension, Unsigned, Agent };

    struct Programs {
        std::filesystem::path agent;
        std::filesystem::path client;
        std::string team;               // the signing team of the registry's entries
        std::string appIdentifier;
        std::string extensionIdentifier;
        std::string agentIdentifier = {};  // the Agent copy's; empty: that copy is not registered
    };

    // A client that keeps running: its output is read as it comes. The destructor kills it.
    class Running {
    public:
        Running(pid_t pid, int out) : pid_(pid), out_(out) {}
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

        pid_t pid() const { return pid_; }
        // Waits until the output holds `text` (false after the harness's deadline).
        bool waitFor(const std::string& text);
        // What it printed so far.
        std::string output();
        // Sends `signal` and reaps it.
        void kill(int signal);

    private:
        friend class AgentHarness;
        // Reads what is there, waiting at most `timeout`; false at the end of the output.
        bool read(std::chrono::milliseconds timeout);

        pid_t pid_;
        int out_;
        std::string text_;
    };

    explicit AgentHarness(Programs programs);
    ~AgentHarness();
    AgentHarness(const AgentHarness&) = delete;
    AgentHarness& operator=(const AgentHarness&) = delete;

    // The user the agent and the clients run as, and its home folder (it exists).
    uid_t uid() const { return kUid; }
    std::filesystem::path home(uid_t uid = kUid) const;
    std::filesystem::path userRuntimeDirectory(uid_t uid = kUid) const;

    // Starts the agent (`program`, by default agentCopy()) with `environment` ("NAME=value") added, and
    // waits until its service's socket exists (throws after a deadline).
    void startAgent(const std::string& serviceName, const std::vector<std::string>& environment = {},
                    const std::filesystem::path& program = {});
    // Starts the agent as startAgent does, without waiting for its service.
    void launchAgent(const std::vector<std::string>& environment = {}, const std::filesystem::path& program = {});
    // Waits until the agent's stderr holds `text`; false after the harness's deadline.
    bool waitForAgentLog(const std::string& text) const;
    pid_t agentPid() const { return agent_; }
    // Sends `signal` and waits for the agent to end; its exit status, or -1 when it did not exit.
    int stopAgent(int signal);
    // What the agent wrote to stderr so far.
    std::string agentStderr() const;

    struct Result {
        int status = -1;
        std::string out;
    };
    // Runs the client copy of `who` with `arguments` as `uid` (any uid: one without folders starts in
    // "/"), with `environment` ("NAME=value") added, under a deadline.
    Result runClient(Client who, const std::vector<std::string>& arguments, uid_t uid = kUid,
                     const std::vector<std::string>& environment = {}) const;
    // Starts the client copy of `who` as runClient would.
    std::unique_ptr<Running> startClient(Client who, const std::vector<std::string>& arguments, uid_t uid = kUid,
                                         const std::vector<std::string>& environment = {}) const;
    // The same for `program`, a copy of the client that lies elsewhere.
    Result runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments, uid_t uid = kUid,
                      const std::vector<std::string>& environment = {}) const;
    std::unique_ptr<Running> startProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                          uid_t uid = kUid, const std::vector<std::string>& environment = {}) const;

    // Sets the console user through the override file (nullopt: nobody).
    void setConsoleUser(std::optional<uid_t> uid) const;

    // A client copy that keeps running, as the user: lines go to its stdin, its stdout is read line
    // by line. Killed when dropped.
    class Peer {
    public:
        Peer(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
        ~Peer();
        Peer(const Peer&) = delete;
        Peer& operator=(const Peer&) = delete;
        void send(const std::string& line);
        // The next line it prints, or nullopt when none comes within `timeout`.
        std::optional<std::string> nextLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    private:
        pid_t pid_;
        int in_;
        int out_;
        std::string buffer_;
    };
    std::unique_ptr<Peer> startInteractive(Client who, const std::vector<std::string>& arguments) const;

    // Lists the client copy of `who` in the registry under `identifier` from now on.
    void registerClient(Client who, const std::string& identifier);
    // Lists `program` (any program, the test's own too) under `identifier` from now on, replacing what
    // an earlier call listed for it.
    void registerProgram(const std::filesystem::path& program, const std::string& identifier);
    // Lists the root service `service` under `identifier` from now on: a process that listens on it in
    // the root-owned system folder, as root, has that identity.
    void registerService(const std::string& service, const std::string& identifier);
    // Where the client copy of `who` lies.
    std::filesystem::path clientCopy(Client who) const;
    // Where the copy of the agent program lies, which startAgent runs unless told otherwise.
    std::filesystem::path agentCopy() const;

    static constexpr uid_t kUid = 4242;
    static constexpr uid_t kOtherUid = 4343;

private:
    void writeRegistry();

    Programs programs_;
    std::string appIdentifier_;
    std::string extensionIdentifier_;
    std::vector<std::pair<std::filesystem::path, std::string>> registeredPrograms_;
    std::vector<std::pair<std::string, std::string>> registeredServices_;
    std::vector<std::filesystem::path> mounts_;
    pid_t agent_ = -1;
};

}  // namespace corvane::test
