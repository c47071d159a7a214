// The driver that makes a fuzz target an ordinary program in the test build: it runs the target's
// LLVMFuzzerTestOneInput over every file it is given, and over every file inside each folder it is given
// (not recursing, in name order), each input in a heap block of exactly its size so that the
// sanitizers see a read past its end. LLVMFuzzerInitialize runs first when the target has one.
//
// A missing or unreadable path is an error (exit status 2), so a misspelt corpus folder cannot pass as
// an empty one. A target that crashes, or that a sanitizer stops, names the input it was running on
// standard error before the process dies.
//
// Targets keep what they set up for the whole run (sandboxes with temporary roots among it), so the
// temporary folder is one of the run's own (TMPDIR), removed when every input ran.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
#define CRVN_REPLAY_DEATH_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define CRVN_REPLAY_DEATH_CALLBACK 1
#endif
#endif
#ifdef CRVN_REPLAY_DEATH_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The input being run, for the last words of a dying process. Set before each input, never freed
// while it runs.
const char* volatile current = nullptr;

void writeString(const char* s)
{
    if (s != nullptr)
        (void)!::write(STDERR_FILENO, s, std::strlen(s));
}

void nameCurrentInput()
{
    if (current == nullptr)
        return;
    writeString("fuzz replay: failed on input ");
    writeString(current);
    writeString("\n");
}

extern "C" void onFatalSignal(int signo)
{
    nameCurrentInput();
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

bool readFile(const fs::path& path, std::vector<char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Appends the files `arg` names; false when it names nothing readable.
bool collect(const char* arg, std::vector<fs::path>& inputs)
{
    std::error_code ec;
    const fs::path path(arg);
    if (fs::is_regular_file(path, ec)) {
        inputs.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, ec))
        return false;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            files.push_back(it->path());
    if (ec)
        return false;
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            std::fprintf(stderr, "fuzz replay: cannot read %s\n", argv[i]);
            return 2;
        }
    }

    // A sanitizer's report ends in its death callback; it also handles the faults itself, so only an
    // abort (a target's own check) is caught here then.
#ifdef CRVN_REPLAY_DEATH_CALLBACK
    __sanitizer_set_death_callback(nameCurrentInput);
    std::signal(SIGABRT, onFatalSignal);
#else
    for (int signo : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(signo, onFatalSignal);
#endif

    std::error_code ec;
    std::string tmp = (fs::temp_directory_path(ec) / "fuzz-replay-XXXXXX").string();
    if (ec || ::mkdtemp(tmp.data()) == nullptr || ::setenv("TMPDIR", tmp.c_str(), 1) != 0) {
        std::fprintf(stderr, "fuzz replay: cannot make a temporary folder\n");
        return 2;
    }

    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);

    std::vector<char> bytes;
    for (const fs::path& input : inputs) {
        if (!readFile(input, bytes)) {
            std::fprintf(stderr, "fuzz replay: cannot read %s\n", input.c_str());
            fs::remove_all(tmp, ec);
            return 2;
        }
        // Exactly the input's size, on the heap: one byte read past the end is a sanitizer report.
        const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        const std::string name = input.string();
        current = name.c_str();
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
        current = nullptr;
    }
    fs::remove_all(tmp, ec);
    std::printf("fuzz replay: %zu inputs ran\n", inputs.size());
    return 0;
}
