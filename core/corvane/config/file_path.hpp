#pragma once
// Splitting and joining file paths as profiles write them. Both '/' and '\' separate, since profiles
// are shared between systems; the text is not touched otherwise (no normalisation, no file system).

#include <string>
#include <string_view>

namespace corvane {

// The text before the last separator; "/" when that separator is the first character; empty without one.
std::string file_dirname(std::string_view path);
// The text after the last separator: the whole path without one, empty when the path ends with one.
std::string file_basename(std::string_view path);
// The text after the last '.' of `basename`; empty without a '.' or when it ends with one.
std::string file_extension(std::string_view basename);
// `name` alone when `dir` is empty or `name` begins with a separator; else `dir`, a '/' unless `dir`
// already ends with one, and `name`.
std::string join_file_path(std::string_view dir, std::string_view name);

}  // namespace corvane
