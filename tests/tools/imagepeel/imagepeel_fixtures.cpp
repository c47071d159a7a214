/*
 * Supplies the byte images, child processes and Python scripts that the tests work with.
 * buildImage lays out an image in memory, and runProgram forks a child, drains its two output
 * streams and reaps it. plistXml is built on runProgram: the value goes as JSON into a temporary
 * directory, a Python script there converts it, and the captured output is the result.
 * writeHdiutilFixture uses the same JSON step but runs nothing; it leaves a script and its
 * scenario behind for a later caller.
 */
#include "imagepeel_fixtures.hpp"

#include <json/writer.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace imagepeel::test {

namespace fs = std::filesystem;

// Copies byte for byte, so embedded zeros survive and a char such as '\xff' becomes 255.
Bytes toBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// With the default magic, what follows the profile is 4 + 1 + 11 + 512 = 528 bytes, the smallest
// image that the default layout can give.
Bytes buildImage(const ImageLayout& layout)
{
    Bytes image = layout.prefix;
    image.insert(image.end(), layout.profile.begin(), layout.profile.end());
    // A length set in the layout is stored as it is, so it can disagree with the profile's real
    // size.
    const std::uint32_t length = layout.length.value_or(static_cast<std::uint32_t>(layout.profile.size()));
    // Big-endian, highest byte first: a length of 23 is stored as 00 00 00 17.
    for (int shift = 24; shift >= 0; shift -= 8)
        image.push_back(static_cast<unsigned char>(length >> shift));
    image.push_back(layout.type);
    image.insert(image.end(), layout.magic.begin(), layout.magic.end());
    // The trailer stays 512 bytes whatever the signature, which overwrites its first bytes and so
    // must not be longer than that.
    Bytes trailer(512, 0);
    std::copy(layout.signature.begin(), layout.signature.end(), trailer.begin());
    image.insert(image.end(), trailer.begin(), trailer.end());
    return image;
}

// The stream's state is not checked: a file that cannot be opened reads as empty.
Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult runProgram(const std::vector<std::string>& argv, const fs::path& directory)
{
    int outFds[2];
    int errFds[2];
    if (::pipe(outFds) != 0 || ::pipe(errFds) != 0)
        throw std::runtime_error("pipe failed");
    // The pointers borrow from `argv`, and the list is built before the fork so that the child has
    // nothing to allocate. execv needs the closing null.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(outFds[1], STDOUT_FILENO);
        ::dup2(errFds[1], STDERR_FILENO);
        // Streams 1 and 2 now hold their own copies, so the program starts without the pipes'
        // original descriptors.
        for (const int fd : {outFds[0], outFds[1], errFds[0], errFds[1]})
            ::close(fd);
        // The directory changes first, so a relative argv[0] is looked up there. If either call
        // fails the child leaves with 127, by _exit so that it does not flush buffers inherited
        // from the test.
        if (::chdir(directory.c_str()) == 0)
            ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(outFds[1]);
    ::close(errFds[1]);
    RunResult result;
    // Both streams at once: a program that fills one pipe while the other is read would never end.
    pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    std::string* into[2] = {&result.output, &result.errors};
    // `open` counts the streams still to reach their end. That end comes only once no process
    // holds the write side, which is why the parent closed its own copies above.
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips a negative descriptor, which marks a finished stream. Any event counts,
            // since a hang-up can arrive without POLLIN and read must then report the end.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // One read takes at most 4096 bytes; whatever is left makes the next poll return
                // at once.
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Reaping comes after the draining, because a child blocked on a full pipe would never exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

std::string toJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Turns the JSON file given as its argument into an XML property list on standard output.
constexpr const char* kPlistWriter = R"(import json, plistlib, sys
with open(sys.argv[1], "rb") as f:
    sys.stdout.buffer.write(plistlib.dumps(json.load(f)))
)";

// The scenario is found beside the script, not in the working directory, so the script can be
// started from anywhere. Arguments other than the two known forms exit with 64.
constexpr const char* kHdiutilFixture = R"(#!/usr/bin/python3
import json, os, plistlib, sys
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenario.json"), "rb") as f:
    scenario = json.load(f)
args = sys.argv[1:]
if args == ["info"]:
    sys.stdout.buffer.write(scenario.get("info_text", "").encode())
    sys.exit(scenario.get("info_status", 0))
if args == ["info", "-plist"]:
    if "plist_text" in scenario:
        sys.stdout.buffer.write(scenario["plist_text"].encode())
    else:
        sys.stdout.buffer.write(plistlib.dumps(scenario["plist"]))
    sys.exit(scenario.get("plist_status", 0))
sys.exit(64)
)";

}  // namespace

std::string plistXml(const Json::Value& value)
{
    // The directory has to outlive the run, as both file names in the command are relative to it.
    // A value that plistlib cannot write, such as null, ends the script with an error and so
    // throws here.
    const TempDir dir;
    dir.write("value.json", toBytes(toJson(value)));
    dir.write("plist_writer.py", toBytes(kPlistWriter));
    const RunResult run = runProgram({"/usr/bin/python3", "plist_writer.py", "value.json"}, dir.path());
    if (run.exitStatus != 0)
        throw std::runtime_error("plistlib failed");
    return run.output;
}

void writeHdiutilFixture(const TempDir& directory, const Json::Value& scenario)
{
    directory.write("scenario.json", toBytes(toJson(scenario)));
    const fs::path script = directory.write("hdiutil", toBytes(kHdiutilFixture));
    // The execute bit lets the script be started directly through its first line.
    fs::permissions(script, fs::perms::owner_all);
}

}  // namespace imagepeel::test
