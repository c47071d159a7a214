#pragma once
// Turns a connection profile that names other files (certificates, keys, credential files) into one
// self-contained profile text: every line is copied through, and each directive that names a file is
// replaced by an inline block holding that file's text. The client API offers it to the application
// before the profile is parsed.
//
// How far references are followed is the caller's choice (Follow). With REFS_SAME_DIR only the base name
// of a reference counts and the file is read from the profile's own directory; a symbolic link there that
// resolves outside that directory is refused like an unsafe name. REFS_AS_WRITTEN uses each reference as
// written and checks nothing: it is for callers that trust the profile. One size limit bounds the profile
// and all its referenced files together; a file that would pass it is refused before its bytes are read.
//
// Nothing throws to the caller: the outcome is the record's status and error text. A merge keeps no
// state between calls and writes nothing; any thread may run one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/corvane/foundation/option.hpp"

namespace corvane {

class ProfileMerge {
public:
    enum Follow : std::int32_t {
        REFS_REJECT = 0,      // no referenced file is read; the first plain reference ends the merge
        REFS_SAME_DIR = 1,    // only the base name, read from the profile's directory
        REFS_AS_WRITTEN = 2,  // as written, relative to the profile's directory unless absolute
    };

    enum Status : std::int32_t {
        MERGE_UNDEFINED = 0,
        MERGE_SUCCESS = 1,
        MERGE_EXCEPTION = 2,          // the merge stopped at a failure
        MERGE_CRVN_EXT_FAIL = 3,      // the profile file lacks the required extension
        MERGE_CRVN_FILE_FAIL = 4,     // the profile file could not be read as text
        MERGE_REF_FAIL = 5,           // a reference had no name or an unsafe one; the merge went on
        MERGE_MULTIPLE_REF_FAIL = 6,  // two or more references were refused
    };

    // Flags of is_file_reference().
    enum : unsigned {
        F_KEY_DIRECTION = 1,  // a "key-direction" line goes ahead of the block
        F_HTTP_PROXY = 2,     // the credentials file is the third argument
    };

    // Each list keeps at most this many entries.
    static constexpr std::size_t MAX_FAILED_REFS = 16;
    static constexpr std::size_t MAX_REF_FILES = 16;

    // What the client API passes.
    static constexpr std::uint64_t DEFAULT_MAX_LINE_LEN = 512;
    static constexpr std::uint64_t DEFAULT_MAX_SIZE = 262144;

    // Loads and merges a profile file. The profile's directory is `dir_override` when not empty, else the
    // path's own. A non-empty `required_ext` must match the file's extension, ignoring ASCII case.
    static ProfileMerge from_file(const std::string& path, std::string_view required_ext,
                                  const std::string& dir_override, Follow follow,
                                  std::uint64_t max_line_len, std::uint64_t max_size);
    // Merges profile text whose references are relative to `dir`.
    static ProfileMerge from_text(std::string_view text, const std::string& dir, Follow follow,
                                  std::uint64_t max_line_len, std::uint64_t max_size);

    // The line loop behind both: merges `text` into this record. `size_counted` is what the limit was
    // already charged with (the profile's own length). May throw (option checks, breakout, unreadable
    // referenced files); the two loaders turn that into MERGE_EXCEPTION.
    void merge(std::string_view text, const std::string& dir, Follow follow, std::uint64_t max_line_len,
               std::uint64_t max_size, std::uint64_t size_counted);

    // True when `name` is a directive whose argument names a file; ORs its F_* flags into `flags`.
    static bool is_file_reference(std::string_view name, unsigned& flags) noexcept;
    // Throws option_error ERR_INVALID_CONFIG "multiline breakout detected" when a line of `text` (cut at
    // every CR or LF) begins with "</name>", which would close the inline block early.
    static void check_multiline_breakout(std::string_view text, std::string_view name);

    // "MERGE_UNDEFINED" ... "MERGE_MULTIPLE_REF_FAIL"; "MERGE_?" for any other value.
    static const char* status_string(Status status) noexcept;

    Status status() const noexcept { return status_; }
    const char* status_string() const noexcept { return status_string(status_); }
    // The merged text; after a failure that stopped the merge, as far as it got.
    const std::string& merged_text() const noexcept { return merged_text_; }
    // The profile file's name without its directory (file merges only).
    const std::string& basename() const noexcept { return basename_; }
    // The text of the last failure; empty on success.
    const std::string& error() const noexcept { return error_; }
    // Names of refused references, in order.
    const std::vector<std::string>& failed_refs() const noexcept { return failed_refs_; }
    // Paths of the files merged in, in order.
    const std::vector<std::string>& ref_files() const noexcept { return ref_files_; }

private:
    void fail(Status status, std::string error);
    void refuse_ref(const std::string& name, std::string error);
    // Follows one reference; false when the merge must stop.
    bool follow_reference(const Option& option, const std::string& name, const std::string& dir,
                          Follow follow, unsigned flags, std::uint64_t max_size, std::uint64_t& total);

    Status status_ = MERGE_UNDEFINED;
    std::string merged_text_;
    std::string basename_;
    std::string error_;
    std::vector<std::string> failed_refs_;
    std::vector<std::string> ref_files_;
};

}  // namespace corvane
