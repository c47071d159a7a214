#pragma once
// The report on profile options that nothing read. Every reader marks the options it looks at; once the
// client's configuration is built, what is left unmarked is sorted into headed categories by fixed name
// sets and logged. A category of options that this client must not silently drop (server-only options,
// options only a server may push, unknown options, ...) is fatal: the connect is refused with
// UNUSED_OPTIONS_ERROR and a text naming every non-empty category.
//
// Options holding secrets (credentials, keys, tokens) are logged by name only.

#include <map>
#include <string>
#include <vector>

#include "core/corvane/config/option_name_set.hpp"
#include "core/corvane/foundation/option_list.hpp"

namespace corvane {

// The name sets the report sorts by, filled on construction and never changed.
struct UnusedOptionNames {
    UnusedOptionNames();

    OptionNameSet unsupported;         // ignored with a note
    OptionNameSet server_only;         // fatal
    OptionNameSet not_implemented;     // ignored with a note
    OptionNameSet push_only;           // fatal: only a server may push them
    OptionNameSet script_plugin;       // ignored: no scripts or plugins here
    OptionNameSet command_line_ops;    // fatal: operations of a command-line client
    OptionNameSet removed_deprecated;  // fatal
    OptionNameSet silently_accepted;   // marked used without a note
};

// The filed options by heading, headings in byte order.
class UnusedReport {
public:
    // Files a copy of `option` under `heading`; a fatal category makes the whole report fatal.
    void add(const Option& option, const std::string& heading, bool fatal);

    // Logs each non-empty heading and its options (numbered from 0 under each heading) when a log
    // receiver is installed, then, when the report is fatal, throws ErrorCode UNUSED_OPTIONS_ERROR
    // (fatal) whose text has one line per heading: the heading, ": " and the option names joined by ','.
    // An option without a name, or with a name over 64 characters, throws option_error instead.
    void print_and_throw() const;

    const std::map<std::string, std::vector<Option>>& entries() const noexcept { return entries_; }
    bool fatal() const noexcept { return fatal_; }

private:
    std::map<std::string, std::vector<Option>> entries_;
    bool fatal_ = false;
};

// Runs the report on `profile`: marks harmless options used, files every option still unused under the
// first category that takes it (marking it used), logs the result and throws as print_and_throw() does.
// Returns without a log line when every option was used.
void report_unused_options(OptionList& profile, const UnusedOptionNames& names);

}  // namespace corvane
