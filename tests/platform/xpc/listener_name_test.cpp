// A service's name goes to a new listener only when no live one holds it (so a program that may run
// once ends instead of taking another's socket), and finding that out never waits on the other
// listener: one that accepts nothing, its queue full, holds its name as well, and is said to at once.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/runtime/layout.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/listener.hpp"

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "test.xpc.once";

// A socket that listens at `path` and never accepts, its queue filled by connections that wait in it.
class NeverAccepting {
public:
    explicit NeverAccepting(const std::filesystem::path& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0)
            throw std::runtime_error("cannot listen at " + path.string());
        for (;;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                throw std::runtime_error("cannot make a socket");
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                const int error = errno;
                ::close(fd);
                if (error != EAGAIN)
                    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
                break;
            }
            queued_.push_back(fd);
        }
    }
    ~NeverAccepting()
    {
        stopListening();
        for (const int fd : queued_)
            ::close(fd);
    }
    NeverAccepting(const NeverAccepting&) = delete;
    NeverAccepting& operator=(const NeverAccepting&) = delete;

    // Closes the listening socket, which leaves its file behind; a connect that waits for room fails.
    void stopListening()
    {
        if (listener_ >= 0)
            ::close(std::exchange(listener_, -1));
    }

private:
    int listener_ = -1;
    std::vector<int> queued_;
};

TEST(ListenerName, AListenerThatAcceptsNothingKeepsItsNameAndIsFoundWithoutAWait)
{
    testing::Sandbox sandbox;
    const auto path = sandbox.layout().xpcSystemDirectory / (std::string(kName) + ".sock");
    std::filesystem::create_directories(path.parent_path());
    NeverAccepting holder(path);

    // On a thread of its own, so that a check that waits on the holder fails the test instead of
    // hanging it: the holder then stops listening, which ends such a wait.
    auto checked = std::async(std::launch::async, [] {
        auto second = Listener::create(kName);
        second->resume();
        return std::tuple(Listener::servedAt(kName), second->isListening(), second->nameTaken(), second->failure());
    });
    const bool prompt = checked.wait_for(30s) == std::future_status::ready;
    holder.stopListening();
    const auto [servedAt, listening, taken, failure] = checked.get();
    EXPECT_TRUE(prompt) << "the check waited on a listener that accepts nothing";
    EXPECT_EQ(servedAt, path);
    EXPECT_FALSE(listening);
    EXPECT_TRUE(taken) << failure;
    EXPECT_EQ(failure, "a live listener answers at " + path.string());

    // The socket file that nobody listens on any more is a dead listener's: it is replaced.
    EXPECT_EQ(Listener::servedAt(kName), std::nullopt);
    auto third = Listener::create(kName);
    third->resume();
    EXPECT_TRUE(third->isListening()) << third->failure();
}

}  // namespace
}  // namespace platform::xpc
