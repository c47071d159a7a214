// Each measured path names its raw ceiling in its label ("ceiling=<benchmark>"); scripts/bench prints
// the ratio of the two. All are measured in real time: a round trip is mostly waiting for the peer.
//
// One XPC call and its reply between two connections in this process (a client and the accepted end
// of a listener), against the same bytes sent and echoed over a bare socketpair between two threads:
// - a call with a short string and an integer, answered with both;
// - a call with 1 MiB of data, answered with the data.
// What an accepted end checks of its peer before each delivered batch (security/peer_witness.hpp), for
// a peer in another process: against the small call's round trip, which it would add to. And the look
// at a process that the check takes when its mappings may have changed (at most every 500 ms), in a
// child process as the check takes it, against the same look made here.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/data.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/peer_looks.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/xpc/listener.hpp"

using namespace platform;

namespace {

constexpr std::size_t kBulkBytes = 1 << 20;
const std::string kShortText = "hello, companion";

class EchoService {
public:
    virtual ~EchoService() = default;
    virtual void small(std::string text, std::int64_t number, std::function<void(std::string, std::int64_t)> reply) = 0;
    virtual void bulk(foundation::Data data, std::function<void(foundation::Data)> reply) = 0;
};
const xpc::Protocol& xpcProtocol(EchoService*);

class EchoProxy final : public xpc::Proxy<EchoService> {
public:
    using Proxy::Proxy;
    void small(std::string text, std::int64_t number, std::function<void(std::string, std::int64_t)> reply) override
    {
        call<&EchoService::small>(std::move(text), number, std::move(reply));
    }
    void bulk(foundation::Data data, std::function<void(foundation::Data)> reply) override
    {
        call<&EchoService::bulk>(std::move(data), std::move(reply));
    }
};

const xpc::Protocol& xpcProtocol(EchoService*)
{
    static const auto protocol = xpc::Protocol::make<EchoService, EchoProxy>({
        xpc::method<&EchoService::small>("small:number:reply:"),
        xpc::method<&EchoService::bulk>("bulk:reply:"),
    });
    return protocol;
}

class Echo : public EchoService, public xpc::ListenerDelegate {
public:
    void small(std::string text, std::int64_t number, std::function<void(std::string, std::int64_t)> reply) override
    {
        reply(std::move(text), number);
    }
    void bulk(foundation::Data data, std::function<void(foundation::Data)> reply) override { reply(std::move(data)); }

    bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override
    {
        c->setExportedInterface(xpc::Interface::of<EchoService>());
        c->setExportedObject<EchoService>(self.lock());
        c->resume();
        return true;
    }
    std::weak_ptr<Echo> self;
};

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "bench_platform_xpc_roundtrip: %s\n", what);
    std::exit(1);
}

// The link's runtime folder, removed as the process ends (by `die` too), by the process that made it.
std::string& linkRoot()
{
    static std::string root;
    return root;
}
pid_t linkRootOwner = 0;

void removeLinkRoot()
{
    if (linkRoot().empty() || ::getpid() != linkRootOwner)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(linkRoot(), ignored);
}

// A listener and a client in this process, under a runtime layout of their own.
struct Link {
    Link()
    {
        std::string root = (std::filesystem::temp_directory_path() / "crvn-bench-XXXXXX").string();
        if (::mkdtemp(root.data()) == nullptr)
            die("mkdtemp failed");
        linkRoot() = root;
        linkRootOwner = ::getpid();
        std::atexit(removeLinkRoot);
        runtime::installLayout(std::make_shared<const runtime::Layout>(runtime::Layout::under(root, ::geteuid())));
        echo = std::make_shared<Echo>();
        echo->self = echo;
        listener = xpc::Listener::create("bench.echo");
        listener->setDelegate(echo);
        listener->resume();
        if (!listener->isListening())
            die("cannot listen");
        client = xpc::Connection::create("bench.echo");
        client->setRemoteObjectInterface(xpc::Interface::of<EchoService>());
        client->resume();
        proxy = client->remoteObjectProxyWithErrorHandler<EchoService>([](const foundation::Error& e) {
            die(e.description.c_str());
        });
    }

    std::shared_ptr<Echo> echo;
    std::shared_ptr<xpc::Listener> listener;
    std::shared_ptr<xpc::Connection> client;
    std::shared_ptr<EchoService> proxy;
};

Link& link()
{
    static Link* const l = new Link;  // lives until the process ends: its queues may still run
    return *l;
}

void BM_XpcSmallCall(benchmark::State& state)
{
    state.SetLabel("ceiling=BM_RawSmallPingPong/real_time");
    auto& proxy = *link().proxy;
    std::binary_semaphore done(0);
    for (auto _ : state) {
        proxy.small(kShortText, 42, [&](std::string text, std::int64_t number) {
            if (text.size() != kShortText.size() || number != 42)
                die("the small call came back changed");
            done.release();
        });
        done.acquire();
    }
}

void BM_XpcBulkCall(benchmark::State& state)
{
    state.SetLabel("ceiling=BM_RawBulkPingPong/real_time");
    auto& proxy = *link().proxy;
    const foundation::Data data(std::vector<std::uint8_t>(kBulkBytes, 0x5a));
    std::binary_semaphore done(0);
    for (auto _ : state) {
        proxy.bulk(data, [&](foundation::Data back) {
            if (back.size() != kBulkBytes)
                die("the bulk call came back changed");
            done.release();
        });
        done.acquire();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkBytes));
}

// A process to look at: /bin/sleep, its exec done and its libraries mapped. It writes nowhere and ends
// with this program, however this one ends (a run that dies must not leave it holding ctest's pipe).
class Sleeper {
public:
    Sleeper()
    {
        struct stat program {};
        if (::stat("/bin/sleep", &program) != 0)
            die("no /bin/sleep");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3 && null >= 0; ++fd)
                ::dup2(null, fd);
            ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0)
            die("fork failed");
        // Until the exe link names /bin/sleep (the forked child maps this program's C library too,
        // before its exec), and then the loader has mapped sleep's.
        const std::string proc = "/proc/" + std::to_string(pid_);
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
            struct stat exe {};
            if (::stat((proc + "/exe").c_str(), &exe) == 0 && exe.st_dev == program.st_dev &&
                exe.st_ino == program.st_ino) {
                std::ifstream in(proc + "/maps");
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (text.find("libc.so") != std::string::npos)
                    break;
            }
            if (std::chrono::steady_clock::now() > until)
                die("the sleeper did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Sleeper()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    pid_t pid() const { return pid_; }
    xpc::AuditToken token() const
    {
        xpc::AuditToken token;
        token.val = {::getuid(), ::getuid(), ::getgid(), ::getuid(), ::getgid(), static_cast<std::uint32_t>(pid_), 0,
                     *xpc::processVersion(pid_)};
        return token;
    }

private:
    pid_t pid_ = -1;
};

void BM_DeliveryCheck(benchmark::State& state)
{
    state.SetLabel("ceiling=BM_XpcSmallCall/real_time");
    link();  // the runtime layout the looks judge by
    Sleeper peer;
    auto witness = security::PeerWitness::take(peer.token());
    if (!witness)
        die("no witness of the sleeper");
    witness->judged(security::lookAt(peer.token(), false));
    for (auto _ : state)
        if (witness->check() != security::PeerWitness::Check::Holds)
            die("the sleeper's witness does not hold");
}

void BM_LookHere(benchmark::State& state)
{
    link();
    Sleeper peer;
    const uid_t trusted = runtime::layout()->trustedUid;
    for (auto _ : state)
        if (security::lookHere(peer.pid(), trusted).outcome != security::ProcessLook::Outcome::Read)
            die("the look here failed");
}

// A look by the looker program, as an admission takes one; the counter is what it costs this process
// in all (every thread's CPU: the spawn, the watch of its end, the reading of its findings).
void BM_LookByTheLooker(benchmark::State& state)
{
    state.SetLabel("ceiling=BM_LookHere/real_time");
    link();
    Sleeper peer;
    const auto token = peer.token();
    const auto cpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const double before = cpu();
    for (auto _ : state)
        if (security::lookAt(token, true)->outcome != security::ProcessLook::Outcome::Read)
            die("the look by the looker failed");
    state.counters["process_cpu_us_per_look"] =
        benchmark::Counter((cpu() - before) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())));
}

bool sendAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool receiveAll(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// `bytes` to a thread that echoes them, and back, over a socketpair: the ceiling of a round trip.
void rawPingPong(benchmark::State& state, std::size_t bytes)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        die("socketpair failed");
    std::thread echo([fd = fds[1], bytes] {
        std::vector<std::uint8_t> buffer(bytes);
        while (receiveAll(fd, buffer.data(), bytes) && sendAll(fd, buffer.data(), bytes)) {
        }
    });
    std::vector<std::uint8_t> out(bytes, 0x5a), in(bytes);
    for (auto _ : state)
        if (!sendAll(fds[0], out.data(), bytes) || !receiveAll(fds[0], in.data(), bytes))
            die("the socketpair failed");
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

void BM_RawSmallPingPong(benchmark::State& state)
{
    rawPingPong(state, kShortText.size() + sizeof(std::int64_t));
}

void BM_RawBulkPingPong(benchmark::State& state)
{
    rawPingPong(state, kBulkBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkBytes));
}

}  // namespace

BENCHMARK(BM_RawSmallPingPong)->UseRealTime();
BENCHMARK(BM_XpcSmallCall)->UseRealTime();
BENCHMARK(BM_RawBulkPingPong)->UseRealTime();
BENCHMARK(BM_XpcBulkCall)->UseRealTime();
BENCHMARK(BM_DeliveryCheck)->UseRealTime();
BENCHMARK(BM_LookHere)->UseRealTime();
BENCHMARK(BM_LookByTheLooker)->UseRealTime();

BENCHMARK_MAIN();
