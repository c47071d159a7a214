/*
 * Turns a profile that refers to separate key, certificate and credential files into one text that
 * carries them as inline blocks. from_file reads the profile and passes it to from_text, which
 * runs merge over its lines; merge copies ordinary lines through and gives each usable reference
 * to follow_reference, which appends the block. Failures in reading and merging end up in status_
 * and error_ instead of reaching the caller as exceptions. A refused reference is noted and the
 * scan goes on, while an overlong line or an exceeded size ends it. One running total covers the
 * profile and its files together.
 */
#include "core/corvane/config/profile_merge.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <exception>
#include <memory>

#include <sys/stat.h>

#include "core/corvane/config/file_path.hpp"
#include "core/corvane/foundation/file_read.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/split_lines.hpp"
#include "core/corvane/foundation/string_util.hpp"
#include "core/corvane/foundation/unicode.hpp"

namespace corvane {

namespace {

struct FileReference {
    std::string_view name;
    unsigned flags;
};

constexpr FileReference FILE_REFERENCES[] = {
    {"auth-user-pass", 0},
    {"ca", 0},
    {"cert", 0},
    {"crl-verify", 0},
    {"dh", 0},
    {"extra-certs", 0},
    {"http-proxy", ProfileMerge::F_HTTP_PROXY},
    {"key", 0},
    {"relay-extra-ca", 0},
    {"relay-tls-auth", ProfileMerge::F_KEY_DIRECTION},
    {"static-key", 0},
    {"tls-auth", ProfileMerge::F_KEY_DIRECTION},
    {"tls-crypt", 0},
    {"tls-crypt-v2", 0},
};

// "http-proxy" arguments in third place that are an authentication method, not a credentials file.
constexpr std::string_view PROXY_AUTH_METHODS[] = {"auto", "auto-nct", "basic", "digest", "ntlm", "none"};

// Longest reference and longest key direction, in characters.
constexpr std::size_t MAX_REF_NAME_LEN = 256;
constexpr std::size_t MAX_KEY_DIRECTION_LEN = 16;

// A UTF-8 byte-order mark, which the reader drops and the size limit therefore does not count.
constexpr std::uint64_t BOM_LEN = 3;

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return string::to_upper_copy(a) == string::to_upper_copy(b);
}

bool is_unsafe_name(std::string_view name) noexcept
{
    return name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos;
}

// realpath with a null buffer returns memory from malloc, which has to be released with free.
struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};
using RealPath = std::unique_ptr<char, FreeDeleter>;

// A symbolic link at `path` whose target is not below `dir` once both are resolved. A link that cannot
// be resolved counts as leaving, since where it leads cannot be told.
bool link_leaves_directory(const std::string& dir, const std::string& path)
{
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. A missing path or an ordinary
    // file returns false here and is left to the reader.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    // An empty directory stands for the current one, but realpath fails on an empty string.
    const RealPath real_dir(::realpath(dir.empty() ? "." : dir.c_str(), nullptr));
    const RealPath real_file(::realpath(path.c_str(), nullptr));
    if (!real_dir || !real_file)
        return true;
    std::string prefix(real_dir.get());
    // The closing '/' makes the comparison stop at a whole directory name: for /p/conf, a target
    // /p/conf2/key begins with "/p/conf" but not with "/p/conf/".
    string::add_trailing(prefix, '/');
    return !string::starts_with(real_file.get(), prefix);
}

// The size of the regular file at `path`, or 0 when it is none (the reader then reports why).
std::uint64_t regular_file_size(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

const char* ProfileMerge::status_string(Status status) noexcept
{
    // Indexed by the status value, so the order must follow the enum. The assertion below catches
    // a changed count, not a changed order.
    static constexpr const char* NAMES[] = {
        "MERGE_UNDEFINED", "MERGE_SUCCESS",  "MERGE_EXCEPTION",         "MERGE_CRVN_EXT_FAIL",
        "MERGE_CRVN_FILE_FAIL", "MERGE_REF_FAIL", "MERGE_MULTIPLE_REF_FAIL",
    };
    static_assert(std::size(NAMES) == MERGE_MULTIPLE_REF_FAIL + 1);
    const auto i = static_cast<std::uint32_t>(status);
    return i < std::size(NAMES) ? NAMES[i] : "MERGE_?";
}

// Flags are OR-ed into the caller's value and stay untouched when nothing matches, so the caller
// has to initialise them. Names compare exactly, including case.
bool ProfileMerge::is_file_reference(std::string_view name, unsigned& flags) noexcept
{
    for (const FileReference& ref : FILE_REFERENCES) {
        if (ref.name == name) {
            flags |= ref.flags;
            return true;
        }
    }
    return false;
}

// A file with a line `</ca>` would close its own `<ca>` block early, and the lines after it would
// be read as directives of the profile. The test is on the start of the line, so `</ca>x` is
// refused as well.
void ProfileMerge::check_multiline_breakout(std::string_view text, std::string_view name)
{
    std::string close = "</";
    close += name;
    close += '>';
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further line break find_first_of gives npos, which min turns into the end of
        // the text. For "ab\n" the ends are 2 and then 3, after which start is 4 and the loop
        // stops.
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        if (string::starts_with(text.substr(start, end - start), close))
            throw option_error(ERR_INVALID_CONFIG, "multiline breakout detected");
        start = end + 1;
    }
}

ProfileMerge ProfileMerge::from_file(const std::string& path, std::string_view required_ext,
                                     const std::string& dir_override, Follow follow,
                                     std::uint64_t max_line_len, std::uint64_t max_size)
{
    ProfileMerge m;
    const std::string dir = dir_override.empty() ? file_dirname(path) : dir_override;
    m.basename_ = file_basename(path);
    // required_ext is written without its dot, since file_extension returns only what follows it;
    // an empty one skips the check. This runs before the file is opened.
    if (!required_ext.empty() && !equals_ignoring_case(file_extension(m.basename_), required_ext)) {
        m.fail(MERGE_CRVN_EXT_FAIL, "ERR_PROFILE_NO_CRVN_EXTENSION: " + m.basename_);
        return m;
    }

    std::string text;
    try {
        text = read_text_utf8(path, max_size);
    } catch (const file_is_binary& e) {
        m.fail(MERGE_CRVN_FILE_FAIL, std::string("ERR_PROFILE_FILE_IS_BINARY: ") + e.what());
        return m;
    } catch (const file_too_large& e) {
        m.fail(MERGE_CRVN_FILE_FAIL, std::string("ERR_PROFILE_FILE_TOO_LARGE: ") + e.what());
        return m;
    } catch (const std::exception& e) {
        m.fail(MERGE_CRVN_FILE_FAIL, std::string("ERR_PROFILE_GENERIC: ") + e.what());
        return m;
    }

    ProfileMerge merged = from_text(text, dir, follow, max_line_len, max_size);
    // from_text builds an object of its own that knows no file name, so the one taken from the
    // path is carried over.
    merged.basename_ = std::move(m.basename_);
    return merged;
}

ProfileMerge ProfileMerge::from_text(std::string_view text, const std::string& dir, Follow follow,
                                     std::uint64_t max_line_len, std::uint64_t max_size)
{
    ProfileMerge m;
    try {
        // The profile's own length opens the running total. When merge throws midway, the lines
        // merged so far remain in the result, so its text is complete only if the status says
        // success.
        m.merge(text, dir, follow, max_line_len, max_size, text.size());
    } catch (const std::exception& e) {
        m.fail(MERGE_EXCEPTION, std::string("ERR_PROFILE_GENERIC: ") + e.what());
    }
    return m;
}

void ProfileMerge::fail(Status status, std::string error)
{
    status_ = status;
    error_ = std::move(error);
}

void ProfileMerge::refuse_ref(const std::string& name, std::string error)
{
    fail(MERGE_REF_FAIL, std::move(error));
    // Past the cap the name is dropped, but the status and error are still set.
    if (failed_refs_.size() < MAX_FAILED_REFS)
        failed_refs_.push_back(name);
}

void ProfileMerge::merge(std::string_view text, const std::string& dir, Follow follow,
                         std::uint64_t max_line_len, std::uint64_t max_size, std::uint64_t size_counted)
{
    if (size_counted > max_size) {
        fail(MERGE_EXCEPTION, "ERR_PROFILE_FILE_TOO_LARGE: file too large");
        return;
    }
    // Success is assumed up front and never set again, so a failure recorded during the scan
    // survives to the end even though later lines are still merged.
    status_ = MERGE_SUCCESS;
    merged_text_.reserve(text.size());
    std::uint64_t total = size_counted;
    bool in_block = false;
    std::string block_tag;

    const auto copy = [this](std::string_view line) {
        merged_text_ += line;
        merged_text_ += '\n';
    };

    SplitLinesType lines(text, max_line_len);
    while (lines.next_line()) {
        if (lines.line_overflow()) {
            fail(MERGE_EXCEPTION, "ERR_PROFILE_LINE_TOO_LONG: line too long");
            return;
        }
        const std::string_view line = lines.line_ref();
        // Block contents are copied verbatim, so that a line inside which looks like `ca x.pem` is
        // not taken for a reference.
        if (in_block) {
            if (OptionList::is_close_tag(line, block_tag))
                in_block = false;
            copy(line);
            continue;
        }
        if (OptionList::is_comment_or_blank(line)) {
            copy(line);
            continue;
        }
        Option opt;
        OptionList::lex_config_line(opt, line, nullptr);
        unsigned flags = 0;
        if (opt.size() == 1 && OptionList::is_open_tag(opt.ref(0))) {
            in_block = true;
            block_tag = opt.ref(0);
            OptionList::untag_open_tag(block_tag);
            copy(line);
            continue;
        }
        // A directive without an argument names no file: a bare `auth-user-pass` is copied as it
        // is.
        if (opt.size() < 2 || !is_file_reference(opt.ref(0), flags)) {
            copy(line);
            continue;
        }

        if (flags & F_HTTP_PROXY) {
            if (opt.size() < 4) {
                copy(line);
                continue;
            }
            opt.validate_arg(3, MAX_REF_NAME_LEN);
            const std::string& third = opt.ref(3);
            if (std::find(std::begin(PROXY_AUTH_METHODS), std::end(PROXY_AUTH_METHODS), third) !=
                std::end(PROXY_AUTH_METHODS)) {
                copy(line);
                continue;
            }
            // The credentials file moves into an inline block of its own; the proxy line asks for any
            // authentication method instead.
            std::string file = third;
            // `third` refers to the argument overwritten here, which is why its text was copied
            // out first. `http-proxy h 8080 creds.txt` becomes the same line with "auto", and the
            // code below then treats creds.txt as the argument of http-proxy-user-pass.
            opt.ref(3) = "auto";
            copy(opt.escape(false));
            opt = Option("http-proxy-user-pass", std::move(file));
            flags = 0;
        }

        opt.min_args(2);
        opt.validate_arg(1, MAX_REF_NAME_LEN);
        const std::string& written = opt.ref(1);
        // Unless references are followed as written, only the last path component counts:
        // `/etc/keys/ca.pem` is looked for as `ca.pem` in `dir`. A reference ending in a separator
        // leaves nothing and is refused next.
        const std::string name = follow == REFS_AS_WRITTEN ? written : file_basename(written);
        if (name.empty()) {
            // There is no name to list, so this does not count towards the multiple-reference
            // failure.
            fail(MERGE_REF_FAIL, "ERR_PROFILE_NO_FILENAME: filename not provided");
            continue;
        }
        // A NUL byte would cut the path short of what the profile shows.
        if (name.find('\0') != std::string::npos) {
            const std::string shown = Unicode::utf8_printable(name, MAX_REF_NAME_LEN);
            refuse_ref(shown, "ERR_PROFILE_CANT_FOLLOW_LINK: " + shown);
            continue;
        }
        // file_basename has already removed the separators, so what can still match here is "." or
        // "..".
        if (follow != REFS_AS_WRITTEN && is_unsafe_name(name)) {
            refuse_ref(name, "ERR_PROFILE_CANT_FOLLOW_LINK: " + name);
            continue;
        }
        if (follow == REFS_REJECT) {
            fail(MERGE_EXCEPTION, "ERR_PROFILE_CANT_FOLLOW_LINK: " + name + ": cannot follow file reference");
            return;
        }
        // False means the size limit was passed and ends the merge. A link refused inside returns
        // true, and the scan continues.
        if (!follow_reference(opt, name, dir, follow, flags, max_size, total))
            return;
    }

    // One refused reference keeps its own status and message; from two on, the joined names
    // replace them.
    if (failed_refs_.size() >= 2)
        fail(MERGE_MULTIPLE_REF_FAIL, "ERR_PROFILE_GENERIC: " + string::join(failed_refs_, ", "));
}

bool ProfileMerge::follow_reference(const Option& option, const std::string& name, const std::string& dir,
                                    Follow follow, unsigned flags, std::uint64_t max_size,
                                    std::uint64_t& total)
{
    const std::string path = join_file_path(dir, name);
    if (follow == REFS_SAME_DIR && link_leaves_directory(dir, path)) {
        refuse_ref(name, "ERR_PROFILE_CANT_FOLLOW_LINK: " + name);
        return true;
    }

    // Refuse a file that cannot fit in what is left before reading it; one over the maximum on its own
    // is left to the reader, whose text says so. The check after the read keeps the limit exact.
    const std::string too_large = "ERR_PROFILE_FILE_TOO_LARGE: " + name + ": file too large";
    const std::uint64_t size = regular_file_size(path);
    // With a maximum of 1000 and 900 counted, a file of 150 bytes is refused unread, since 900 +
    // 147 exceeds 1000. Requiring more than BOM_LEN keeps the unsigned subtraction from wrapping,
    // and a size of 0 passes on to the reader.
    if (size <= max_size && size > BOM_LEN && total + (size - BOM_LEN) > max_size) {
        fail(MERGE_EXCEPTION, too_large);
        return false;
    }
    // An exception from the reader is caught neither here nor in merge; from_text turns it into
    // MERGE_EXCEPTION, which ends the whole merge.
    const std::string file_text = read_text_utf8(path, max_size);
    total += file_text.size();
    if (total > max_size) {
        fail(MERGE_EXCEPTION, too_large);
        return false;
    }

    const std::string& directive = option.ref(0);
    check_multiline_breakout(file_text, directive);
    if (flags & F_KEY_DIRECTION) {
        // An inline block has no room for the direction argument, so it becomes a line of its own:
        // `tls-auth ta.key 1` gives `key-direction 1` ahead of the block, and without the argument
        // "bidirectional" is written.
        const std::string& direction =
            option.size() >= 3 ? option.get(2, MAX_KEY_DIRECTION_LEN) : std::string("bidirectional");
        merged_text_ += "key-direction " + direction + '\n';
    }
    merged_text_ += '<' + directive + ">\n";
    merged_text_ += file_text;
    // The closing tag must start a line of its own, or it would run on from the file's last line
    // and leave the block open.
    if (file_text.empty() || file_text.back() != '\n')
        merged_text_ += '\n';
    merged_text_ += "</" + directive + ">\n";
    // Only the record of paths is capped; files past the cap are still merged.
    if (ref_files_.size() < MAX_REF_FILES)
        ref_files_.push_back(path);
    return true;
}

}  // namespace corvane
