// Serves the XPC tests' protocol from a process of its own:
//
//   platform_xpc_peer <root> <trusted uid> <service> [requirement]
//
// installs the runtime layout under <root> (trusting <trusted uid>), listens on <service> with a
// TestServer as every connection's exported object (pinning each to [requirement] when given), prints
// "ready <pid>" and serves until it is killed. Exits with 2 for bad arguments, 3 when it cannot listen.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/dispatch/queue.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/xpc/listener.hpp"
#include "test_protocol.hpp"

namespace {

class Delegate : public platform::xpc::ListenerDelegate {
public:
    explicit Delegate(std::string requirement) : requirement_(std::move(requirement)) {}

    bool shouldAcceptNewConnection(platform::xpc::Listener&, std::shared_ptr<platform::xpc::Connection> connection) override
    {
        connection->setExportedInterface(platform::xpc::Interface::of<platform::test::TestService>());
        connection->setExportedObject<platform::test::TestService>(server_);
        if (!requirement_.empty())
            connection->setCodeSigningRequirement(requirement_);
        connection->resume();
        return true;
    }

private:
    const std::string requirement_;
    const std::shared_ptr<platform::test::TestServer> server_ = std::make_shared<platform::test::TestServer>();
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    namespace runtime = platform::runtime;
    runtime::installLayout(std::make_shared<const runtime::Layout>(
        runtime::Layout::under(argv[1], static_cast<uid_t>(std::stoul(argv[2])))));
    auto delegate = std::make_shared<Delegate>(argc == 5 ? argv[4] : "");
    auto listener = platform::xpc::Listener::create(argv[3]);
    listener->setDelegate(delegate);
    listener->resume();
    if (!listener->isListening())
        return 3;
    std::printf("ready %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    platform::dispatch::main();
}
