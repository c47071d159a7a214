/*
 * Starts the server process with a built argument list, then takes the port out of the ready line
 * the process printed.
 */
#include "tests/support/s_server.hpp"

#include "tests/support/data_files.hpp"

namespace corvane::test {

namespace {

const std::string ready_text = "ACCEPT 127.0.0.1:";

std::vector<std::string> arguments(const std::vector<std::string>& extra, const std::string& cert)
{
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                      "-cert", data_path("pki/" + cert + ".crt"), "-key", data_path("pki/" + cert + ".key")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

SServer::SServer(const std::vector<std::string>& extra, const std::string& cert)
    : PeerProcess(arguments(extra, cert), ready_text),
      port_(std::stoi(ready_line().substr(ready_line().find(ready_text) + ready_text.size())))
{
}

}  // namespace corvane::test
