/*
 * Cuts a path at its last separator and joins a directory to a name; the functions share no state,
 * and each returns a string of its own, so results outlive the views passed in.
 */
#include "core/corvane/config/file_path.hpp"

namespace corvane {

namespace {

constexpr std::string_view SEPARATORS = "/\\";

// Must accept the same characters as SEPARATORS, or splitting and joining would disagree.
bool is_separator(char c) noexcept
{
    return c == '/' || c == '\\';
}

}  // namespace

std::string file_dirname(std::string_view path)
{
    const std::size_t pos = path.find_last_of(SEPARATORS);
    if (pos == std::string_view::npos)
        return {};
    // Cutting at 0 would give an empty string, which means "no directory" to callers.
    if (pos == 0)
        return "/";
    return std::string(path.substr(0, pos));
}

std::string file_basename(std::string_view path)
{
    const std::size_t pos = path.find_last_of(SEPARATORS);
    if (pos == std::string_view::npos)
        return std::string(path);
    return std::string(path.substr(pos + 1));
}

std::string file_extension(std::string_view basename)
{
    const std::size_t pos = basename.rfind('.');
    if (pos == std::string_view::npos)
        return {};
    return std::string(basename.substr(pos + 1));
}

std::string join_file_path(std::string_view dir, std::string_view name)
{
    if (dir.empty() || (!name.empty() && is_separator(name.front())))
        return std::string(name);
    std::string path(dir);
    // Only '/' is tested, so `p\` and `a` join to `p\/a`.
    if (path.back() != '/')
        path += '/';
    path += name;
    return path;
}

}  // namespace corvane
