// The core's layers, each using only itself and those before it:
//   foundation -> openssl -> process initialisation (core/corvane/ itself) -> protocol
//   -> transport | tun -> config -> client
// Transport and tun stand side by side: neither includes the other. This test reads every source under
// core/corvane and fails on an include that points up the list, so the rule holds as the core grows.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view core_root = "core/corvane/";
// The folder that holds a file directly under core/corvane.
constexpr std::string_view process_layer = "(core/corvane)";

struct Layer {
    std::string_view name;
    int rank;  // position in the list; layers of one rank are siblings
};

constexpr Layer layers[] = {
    {"foundation", 0}, {"openssl", 1}, {process_layer, 2}, {"protocol", 3},
    {"transport", 4},  {"tun", 4},     {"config", 5},      {"client", 6},
};

std::optional<Layer> find_layer(std::string_view name)
{
    for (const Layer& l : layers)
        if (l.name == name)
            return l;
    return std::nullopt;
}

// The layer folder of a repository-rooted path under core/corvane ("core/corvane/openssl/ssl/x.hpp" ->
// "openssl"; a file directly under core/corvane -> process_layer); empty for any other path.
std::string layer_of(std::string_view path)
{
    if (path.substr(0, core_root.size()) != core_root)
        return {};
    path.remove_prefix(core_root.size());
    const auto slash = path.find('/');
    return slash == std::string_view::npos ? std::string(process_layer) : std::string(path.substr(0, slash));
}

// Why `file` (a repository-rooted path under core/corvane) may not include `target` (the text between
// the quotes of an #include "..."); empty when it may.
std::string include_fault(const std::string& file, const std::string& target)
{
    const std::string from = layer_of(file);
    const auto from_layer = find_layer(from);
    if (!from_layer)
        return "the folder " + from + " of " + file + " is not in the layer list";
    const std::string to = layer_of(target);
    if (to.empty())
        return "includes \"" + target + "\", which is not a core header rooted at the repository";
    const auto to_layer = find_layer(to);
    if (!to_layer)
        return "includes \"" + target + "\" from the folder " + to + ", which is not in the layer list";
    if (to == from || to_layer->rank < from_layer->rank)
        return {};
    return "includes \"" + target + "\": layer " + to + " is not below layer " + from;
}

// The name between the quotes of an `#include "..."` line; nothing for any other line.
std::optional<std::string> quoted_include(std::string_view line)
{
    const auto skip_blanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
    };
    skip_blanks();
    if (line.substr(0, 1) != "#")
        return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (line.substr(0, 7) != "include")
        return std::nullopt;
    line.remove_prefix(7);
    skip_blanks();
    if (line.substr(0, 1) != "\"")
        return std::nullopt;
    line.remove_prefix(1);
    const auto end = line.find('"');
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(line.substr(0, end));
}

TEST(Layering, IncludeRuleTable)
{
    struct Case {
        const char* file;
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"core/corvane/foundation/log.hpp", "core/corvane/foundation/log_receiver.hpp", true},
        {"core/corvane/openssl/bio/memq_stream.hpp", "core/corvane/foundation/frame.hpp", true},
        {"core/corvane/openssl/bio/memq_stream.hpp", "core/corvane/protocol/frame.hpp", false},
        {"core/corvane/foundation/log.hpp", "core/corvane/client/log_receiver.hpp", false},
        {"core/corvane/foundation/init_process.cpp", "core/corvane/openssl/ssl/ssl_session.hpp", false},
        {"core/corvane/init_process.cpp", "core/corvane/openssl/ssl/ssl_session.hpp", true},
        {"core/corvane/openssl/ssl/sslctx.cpp", "core/corvane/init_process.hpp", false},
        {"core/corvane/protocol/proto.cpp", "core/corvane/init_process.hpp", true},
        {"core/corvane/transport/udp.cpp", "core/corvane/tun/tun.hpp", false},
        {"core/corvane/tun/tun.cpp", "core/corvane/transport/udp.hpp", false},
        {"core/corvane/client/client.cpp", "core/corvane/config/profile.hpp", true},
        {"core/corvane/client/client.cpp", "core/corvane/tun/tun.hpp", true},
        {"core/corvane/foundation/buffer.cpp", "buffer.hpp", false},
        {"core/corvane/foundation/buffer.cpp", "platform/log/log.hpp", false},
        {"core/corvane/foundation/buffer.cpp", "core/corvane/newlayer/x.hpp", false},
        {"core/corvane/newlayer/x.cpp", "core/corvane/foundation/buffer.hpp", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " -> " + c.target);
        EXPECT_EQ(include_fault(c.file, c.target).empty(), c.allowed) << include_fault(c.file, c.target);
    }
}

TEST(Layering, NoCoreIncludePointsUp)
{
    const fs::path root(CRVN_SOURCE_DIR);
    std::vector<std::string> faults;
    std::size_t files = 0;
    std::size_t includes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / core_root)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp" && ext != ".h"))
            continue;
        ++files;
        const std::string rel = fs::relative(entry.path(), root).generic_string();
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            const auto target = quoted_include(line);
            if (!target)
                continue;
            ++includes;
            const std::string fault = include_fault(rel, *target);
            if (!fault.empty())
                faults.push_back(rel + ":" + std::to_string(n) + ": " + fault);
        }
    }
    EXPECT_GT(files, 50u) << "the scan found too few sources under " << (root / core_root);
    EXPECT_GT(includes, files) << "the scan found too few core includes";
    std::sort(faults.begin(), faults.end());
    for (const std::string& f : faults)
        ADD_FAILURE() << f;
}

}  // namespace
}  // namespace corvane
