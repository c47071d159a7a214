#include "tests/support/socat_echo.hpp"

#include <string>
#include <vector>

namespace corvane::test {

namespace {

std::vector<std::string> arguments(SocatEcho::Kind kind)
{
    // -d -d makes socat announce the address it listens on; PIPE writes back what it reads.
    const char* listen =
        kind == SocatEcho::Kind::UDP ? "UDP4-LISTEN:0,bind=127.0.0.1" : "TCP4-LISTEN:0,bind=127.0.0.1";
    return {"socat", "-d", "-d", listen, "PIPE"};
}

}  // namespace

SocatEcho::SocatEcho(Kind kind)
    : PeerProcess(arguments(kind), "listening on"),
      port_(std::stoi(ready_line().substr(ready_line().rfind(':') + 1)))
{
}

}  // namespace corvane::test
