#pragma once
// The directives of one configuration, in the order they were read, with an index from name to positions.
//
// Readers look a directive up by name and always take its last occurrence, so a later line (or a key/value
// entry, which comes after the profile text) overrides an earlier one. Every lookup marks what it looked
// at: all occurrences become "looked at" and the last one "used" (see Option::touched), which lets the
// configuration layer report directives that nothing used.
//
// The list is filled by the profile parsers (profile_parser.hpp) under an `OptionList::Limits` budget,
// which bounds how much memory untrusted text can turn into options. The parsers append to the vector and
// leave the index stale: the caller runs update_map() when done.
//
// A list belongs to one thread at a time (its reference count is the thread-unsafe one).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/corvane/foundation/option.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/time.hpp"

namespace corvane {

class OptionList : public std::vector<Option>, public RCCopyable<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<OptionList>;
    using IndexList = std::vector<std::uint32_t>;
    // Looked up by string_view without building a string.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using IndexMap = std::unordered_map<std::string, IndexList, NameHash, std::equal_to<>>;

    // The budget of one parse. Whoever runs the parse owns it and passes it by pointer; every option and
    // every string a parser produces is charged, on top of the raw bytes, so that many tiny terms cost
    // memory-proportional bytes too. Each charge throws option_error ERR_INVALID_CONFIG with `err` as soon
    // as `bytes` reaches `max_bytes`.
    struct Limits {
        Limits(std::string err, std::uint64_t max_bytes, std::uint64_t extra_bytes_per_opt,
               std::uint64_t extra_bytes_per_term, std::uint64_t max_line_len, std::uint64_t max_directive_len)
            : max_bytes(max_bytes),
              extra_bytes_per_opt(extra_bytes_per_opt),
              extra_bytes_per_term(extra_bytes_per_term),
              max_line_len(max_line_len),
              max_directive_len(max_directive_len),
              err(std::move(err))
        {
        }

        void add_bytes(std::uint64_t n);
        void add_opt() { add_bytes(extra_bytes_per_opt); }
        void add_term() { add_bytes(extra_bytes_per_term); }
        // The directive name: at most `max_directive_len` characters and no line break.
        void validate_directive(const Option& option) const;

        std::uint64_t bytes = 0;             // running charge
        std::uint64_t max_bytes;             // the charge must stay below this
        std::uint64_t extra_bytes_per_opt;   // charged per option produced
        std::uint64_t extra_bytes_per_term;  // charged per string produced
        std::uint64_t max_line_len;          // longest input line in bytes, line feed included; 0 = none
        std::uint64_t max_directive_len;     // longest directive name in characters
        std::string err;
    };

    // One entry of key/value input from the embedding application (see profile_parser.hpp).
    class KeyValue : public RC<thread_unsafe_refcount> {
    public:
        using Ptr = RCPtr<KeyValue>;

        KeyValue(std::string key, std::string value, std::int32_t key_priority = 0)
            : key(std::move(key)), value(std::move(value)), key_priority(key_priority)
        {
        }

        // Moves a trailing ".<signed decimal>" of the key into key_priority; leaves the pair unchanged
        // when the suffix is not a number.
        void split_priority();
        // The option of this pair; `prefix` is the meta prefix with its underscore.
        Option split(std::string_view prefix, Limits* limits) const;
        // Resolves "\\" and "\n" in `value`; `multiline` tells whether a "\n" was seen.
        static std::string unescape(std::string_view value, bool& multiline);
        // Order: key bytewise, then key_priority ascending.
        static bool compare(const Ptr& a, const Ptr& b) noexcept;

        std::string key;
        std::string value;
        std::int32_t key_priority;
    };
    using KeyValueList = std::vector<KeyValue::Ptr>;

    // Decides, option by option, what a whole-list extend() takes over (pushed options pass one).
    class FilterBase : public RC<thread_unsafe_refcount> {
    public:
        using Ptr = RCPtr<FilterBase>;
        // True keeps the option, false drops it; may throw to refuse the whole list.
        virtual bool filter(const Option& option) const = 0;
    };

    OptionList() = default;

    // --- the model ---

    // Appends a copy (state and flags included) and indexes it; an option without strings is ignored.
    void add_item(const Option& option);
    // Rebuilds the index from the vector.
    void update_map();
    // Removes every option and empties the index.
    void clear();
    const IndexMap& map() const noexcept { return map_; }

    // Last occurrence, marking (see the top of this file). Absent: option_error ERR_INVALID_CONFIG
    // "option '<name>' not found".
    const Option& get(std::string_view name);
    // Last occurrence with the same marking, or null when absent.
    const Option* get_ptr(std::string_view name);
    // Whether the name occurs, with the same marking.
    bool exists(std::string_view name) { return get_ptr(name) != nullptr; }
    // Positions of the name, unmarked; absent: the "not found" error / null.
    const IndexList& get_index(std::string_view name) const;
    const IndexList* get_index_ptr(std::string_view name) const;
    // Calls fn(const Option&) for every occurrence of the name, in list order, marking nothing.
    template <typename Fn>
    void for_each_occurrence(std::string_view name, Fn&& fn) const
    {
        const IndexList* idx = find(name);
        if (!idx)
            return;
        for (const std::uint32_t pos : *idx)
            if (pos < size())  // a stale index must not reach past the end
                fn((*this)[pos]);
    }
    // Argument i of the last occurrence (marked) after min_args(i + 1) and validate_arg(i, limit); an
    // empty string only when the name is absent.
    std::string get_optional(std::string_view name, std::size_t i, std::size_t limit);
    // Every occurrence's single argument, in order, each ending in one line feed; every occurrence must
    // have exactly one argument. Absent: empty text.
    std::string cat(std::string_view name);
    // Appends copies of every occurrence of `name` in `other` (this index left stale) and marks them used
    // there. Returns the number copied.
    std::size_t extend(OptionList& other, std::string_view name);
    // Appends copies of every option of `other` that `filter` keeps (all of them when it is null), in
    // order, marking each one taken as used in `other`; this index is left stale. An exception from the
    // filter ends the append with the options taken so far in place.
    void extend(OptionList& other, const FilterBase* filter);

    // --- the parsers (profile_parser.cpp); none of them updates the index ---

    // Profile text: directives and inline blocks, in text order.
    static void parse_from_config(OptionList& list, std::string_view text, Limits* limits);
    // Meta directives in "# <prefix>_..." comment lines, in text order.
    static void parse_meta_from_config(OptionList& list, std::string_view text, std::string_view prefix,
                                       Limits* limits);
    // One option per pair, in the sequence's order; a key that begins with `prefix` and an underscore
    // (added here, as for the meta comments) is a meta option. Entries must not be null (a null one
    // aborts the process: CRVN_CHECK).
    static void parse_from_key_value_list(OptionList& list, const KeyValueList& pairs, std::string_view prefix,
                                          Limits* limits);
    // Comma-separated option text as the server pushes it: the text is split at every comma outside
    // quotes (a backslash makes the next character literal for the quote state but does not protect a
    // comma), and each term is lexed like a key/value argument list; terms without words are dropped.
    // Unlike the parsers above it returns a list with its index built. With `limits` the whole text, each
    // term, each word and each option are charged, and option names must pass the budget's directive
    // check (option_error ERR_INVALID_CONFIG / ERR_INVALID_OPTION_VAL); without, nothing is limited.
    static OptionList parse_pushed_text(std::string_view text, Limits* limits);
    // Splits one profile line into `option`, comments included.
    static void lex_config_line(Option& option, std::string_view line, Limits* limits);
    // "setenv opt <directive> ..." becomes "<directive> ..." with warn_only_if_unknown set.
    static void unwrap_setenv_opt(OptionList& list);

    // Empty, white space only, or a comment ('#' or ';' first after white space).
    static bool is_comment_or_blank(std::string_view line) noexcept;
    // "<tag>": at least three characters, '<' first, not '/' second, '>' last.
    static bool is_open_tag(std::string_view s) noexcept;
    static bool is_close_tag(std::string_view line, std::string_view name) noexcept;
    static void untag_open_tag(std::string& s);
    static bool is_meta_close_tag(std::string_view meta_line, std::string_view prefix,
                                  std::string_view name) noexcept;
    static void strip_start_suffix(std::string& s);

    [[noreturn]] static void throw_line_too_long(std::size_t line_num);
    [[noreturn]] static void throw_extraneous_text(std::size_t line_num, std::string_view kind,
                                                   std::string_view option);
    [[noreturn]] static void throw_not_closed(std::string_view kind, std::string_view option);

private:
    const IndexList* find(std::string_view name) const;

    IndexMap map_;
};

// Reads a duration directive into `result` (ticks of 1/1024 s). With `allow_ms`, "<name>-ms" takes
// precedence and is read in milliseconds with `minimum`; otherwise "<name>" is read in seconds, with a
// minimum of 1 when milliseconds are allowed and `minimum` when not. Returns the option used, or null
// (result unchanged) when neither occurs.
const Option* parse_duration_option(OptionList& list, std::string_view name, std::uint32_t minimum,
                                    unsigned shift, bool allow_ms, Time& result);

// MTU-style readers: argument 1 of the last occurrence, the default when absent or without argument;
// the default is accepted as it is, any other value must lie in the range.
std::uint32_t parse_tun_mtu(OptionList& list, std::uint32_t default_value);      // "tun-mtu", 576-65535
std::uint32_t parse_tun_mtu_max(OptionList& list, std::uint32_t default_value);  // "tun-mtu-max", 576-65535
std::uint32_t parse_mssfix_ctrl(OptionList& list);                               // "mssfix-ctrl", 1280, 256-65535

}  // namespace corvane
